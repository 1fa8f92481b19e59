// The fast path of the tree document reader (core/TreeDocumentReader.h): a scanner of the one
// form this program writes, which refuses at the first byte outside it and leaves that text to
// the full parser.

#include <string_view>

#include "core/NodeName.h"
#include "core/TreeDocumentReader.h"

namespace brimlow {
namespace {

// Deeper values are left to the full parser, which reads them without recursion.
constexpr int kMaxDepth = 32;
// The depth of a node's members: the root object, the "nodes" array, the node.
constexpr int kMemberDepth = 2;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class CanonicalScanner {
 public:
  CanonicalScanner(std::string_view text, CanonicalTreeSink& sink) : text_(text), sink_(sink) {}

  bool document() {
    if (!take("{\"nodes\":[")) return false;
    if (!take(']')) {
      do {
        if (!node()) return false;
      } while (take(','));
      if (!take(']')) return false;
    }
    if (!take('}')) return false;
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    return pos_ == text_.size();
  }

 private:
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string in the form; its value into `decoded` when given.
  bool string(std::string* decoded) {
    const size_t begin = pos_;
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        if (pos_ + 1 >= text_.size() || (text_[pos_ + 1] != '"' && text_[pos_ + 1] != '\\')) {
          return false;
        }
        pos_ += 2;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++pos_;
      } else {
        const size_t length = utf8SequenceLength(text_, pos_);
        if (length == 0) return false;
        pos_ += length;
      }
    }
    if (!take('"')) return false;
    return decoded == nullptr || canonicalString(text_.substr(begin, pos_ - begin), decoded);
  }

  // An integer as the library writes it: no "-0", no leading zero, and small enough to stay an
  // integer. A fraction or an exponent after it is no ',' or closing bracket, which ends the
  // form.
  bool number() {
    const size_t begin = pos_;
    take('-');
    const size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const size_t count = pos_ - digits;
    return count != 0 && count <= 18 && (text_[digits] != '0' || (count == 1 && digits == begin));
  }

  bool value(int depth) {
    if (pos_ >= text_.size() || depth > kMaxDepth) return false;
    switch (text_[pos_]) {
      case '"':
        return string(nullptr);
      case '{':
        return object([&](const std::string&, size_t) { return value(depth + 1); });
      case '[': {
        ++pos_;
        if (take(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (take(','));
        return take(']');
      }
      case 't':
        return take("true");
      case 'f':
        return take("false");
      case 'n':
        return take("null");
      default:
        return number();
    }
  }

  // An object whose keys ascend strictly; `onMember` is called with each key and the position
  // of its opening quote, and reads the member's value.
  template <typename OnMember>
  bool object(OnMember&& onMember) {
    if (!take('{')) return false;
    if (take('}')) return true;
    std::string previous;
    std::string key;
    bool first = true;
    do {
      const size_t keyBegin = pos_;
      if (!string(&key) || (!first && !(previous < key)) || !take(':')) return false;
      if (!onMember(key, keyBegin)) return false;
      previous.swap(key);
      first = false;
    } while (take(','));
    return take('}');
  }

  bool node() {
    if (pos_ >= text_.size() || text_[pos_] != '{') return false;
    sink_.beginNode();
    const bool read = object([&](const std::string& key, size_t keyBegin) {
      const size_t valueBegin = pos_;
      if (!value(kMemberDepth)) return false;
      sink_.member(key, text_.substr(keyBegin, pos_ - keyBegin),
                   text_.substr(valueBegin, pos_ - valueBegin));
      return true;
    });
    if (read) sink_.endNode();
    return read;
  }

  std::string_view text_;
  CanonicalTreeSink& sink_;
  size_t pos_ = 0;
};

}  // namespace

bool readCanonicalTreeDocument(const uint8_t* text, size_t size, CanonicalTreeSink& sink) {
  CanonicalScanner scanner(std::string_view(reinterpret_cast<const char*>(text), size), sink);
  return scanner.document();
}

bool canonicalString(std::string_view value, std::string* out) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  const std::string_view raw = value.substr(1, value.size() - 2);
  out->clear();
  if (raw.find('\\') == std::string_view::npos) {
    out->assign(raw);
    return true;
  }
  out->reserve(raw.size());
  // The only escapes of the form are \" and \\: the character after a backslash stands for
  // itself.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') ++i;
    if (i < raw.size()) *out += raw[i];
  }
  return true;
}

bool canonicalStrings(std::string_view value, std::vector<std::string>* out) {
  out->clear();
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return false;
  size_t pos = 1;
  while (pos < value.size() - 1) {
    // Each element is a string ("...", its quotes escaped inside) followed by ',' or the end.
    if (value[pos] != '"') {
      out->clear();
      return false;
    }
    size_t end = pos + 1;
    while (end < value.size() && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
    if (end >= value.size()) {
      out->clear();
      return false;
    }
    canonicalString(value.substr(pos, end + 1 - pos), &out->emplace_back());
    pos = end + 1;
    if (pos < value.size() - 1 && value[pos++] != ',') {
      out->clear();
      return false;
    }
  }
  return true;
}

TreeDocumentResult readTreeDocumentFast(const uint8_t* text, size_t size,
                                        CanonicalTreeSink& fast,
                                        const std::function<void()>& onRestart,
                                        const std::function<void(nlohmann::json&)>& onNode) {
  if (readCanonicalTreeDocument(text, size, fast)) return TreeDocumentResult{};
  // The nodes the fast path handed over before it refused go; the full parser reads them all.
  if (onRestart) onRestart();
  return readTreeDocumentNodes(text, size, onRestart, onNode);
}

}  // namespace brimlow
