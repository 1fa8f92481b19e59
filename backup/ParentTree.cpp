#include "backup/ParentTree.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "backup/NodeText.h"
#include "core/Encoding.h"
#include "core/NodeName.h"
#include "core/TreeDocumentReader.h"

namespace brimlow {

using nlohmann::json;

namespace {

// The node's times, which the unchanged test also compares as older snapshots wrote them.
const std::initializer_list<std::string_view> kTimeKeys = {"atime", "ctime", "mtime"};

// A node time of nine fraction digits (JSON text or plain) as it was written before nanoseconds
// were kept: seven digits, the last two cut off. nullopt for a time of any other form.
std::optional<std::string> sevenDigitTime(std::string_view time) {
  const size_t dot = time.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  size_t end = dot + 1;
  while (end < time.size() && time[end] >= '0' && time[end] <= '9') ++end;
  if (end - dot - 1 != 9) return std::nullopt;
  std::string seven(time);
  seven.erase(dot + 8, 2);
  return seven;
}

std::string stringMember(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A reader of tree documents in the exact form this program writes them, {"nodes":[...]} as the
// JSON library dumps it: no white space, every object's keys in ascending order, integers
// only, strings without escapes but \" and \\. A node in that form is its own canonical text, so
// its metadata digest is taken from its members' text as it lies, and nothing is parsed into a
// document. Anything else (another writer's trees, any white space, fractions, other escapes,
// text that is not UTF-8) is left to the JSON library, whose verdict and digests stand.
class CanonicalTreeReader {
 public:
  explicit CanonicalTreeReader(const Bytes& text)
      : text_(reinterpret_cast<const char*>(text.data()), text.size()) {}

  // False as soon as the text leaves that form; `nodes` is then of no use.
  bool read(std::vector<ParentNode>* nodes) {
    if (!take("{\"nodes\":[")) return false;
    if (!take(']')) {
      do {
        if (!node(&nodes->emplace_back())) return false;
      } while (take(','));
      if (!take(']')) return false;
    }
    if (!take('}')) return false;
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    return pos_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 32;

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

  // A string; its value into `decoded` when given.
  bool string(std::string* decoded) {
    if (!take('"')) return false;
    const size_t begin = pos_;
    bool escaped = false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        if (pos_ + 1 >= text_.size() || (text_[pos_ + 1] != '"' && text_[pos_ + 1] != '\\')) {
          return false;
        }
        escaped = true;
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
    if (pos_ >= text_.size()) return false;
    const std::string_view raw = text_.substr(begin, pos_ - begin);
    ++pos_;
    if (decoded != nullptr) {
      decoded->clear();
      if (!escaped) {
        decoded->assign(raw);
      } else {
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\') ++i;
          *decoded += raw[i];
        }
      }
    }
    return true;
  }

  // An integer as the library writes it: no "-0", and small enough to stay an integer. A
  // fraction or an exponent after it is no ',' or closing bracket, which ends the form.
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

  bool strings(std::vector<std::string>* values, bool* allStrings) {
    const size_t begin = pos_;
    *allStrings = false;
    if (!take('[')) return value(2);
    *allStrings = true;
    if (take(']')) return true;
    do {
      if (pos_ < text_.size() && text_[pos_] == '"') {
        if (!string(&values->emplace_back())) return false;
      } else {
        *allStrings = false;
        if (!value(3)) return false;
      }
    } while (take(','));
    if (!*allStrings) {
      values->clear();
      pos_ = begin;
      return value(2);
    }
    return take(']');
  }

  bool node(ParentNode* parent) {
    std::string metadata = "{";
    auto member = [&](const std::string& key, size_t keyBegin) {
      const bool isString = pos_ < text_.size() && text_[pos_] == '"';
      if (key == "name") return isString ? string(&parent->name) : value(2);
      if (key == "subtree") return isString ? string(&parent->subtree) : value(2);
      if (key == "content") return strings(&parent->content, &parent->hasContent);
      if (!(key == "type" && isString ? string(&parent->type) : value(2))) return false;
      if (metadata.size() > 1) metadata += ',';
      metadata.append(text_, keyBegin, pos_ - keyBegin);
      return true;
    };
    if (!object(member)) return false;
    metadata += '}';
    parent->name = unescapeNodeName(parent->name);
    parent->metadata = metadataTextDigest(metadata);
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

void ParentTree::add(const json& node) {
  if (!node.is_object()) return;
  ParentNode& parent = nodes_.emplace_back();
  auto name = node.find("name");
  if (name != node.end() && name->is_string()) {
    parent.name = unescapeNodeName(name->get_ref<const std::string&>());
  }
  parent.type = stringMember(node, "type");
  parent.subtree = stringMember(node, "subtree");
  auto content = node.find("content");
  if (content != node.end() && content->is_array() &&
      std::all_of(content->begin(), content->end(), [](const json& id) { return id.is_string(); })) {
    parent.hasContent = true;
    parent.content.reserve(content->size());
    for (const json& id : *content) parent.content.push_back(id.get<std::string>());
  }
  parent.metadata = nodeMetadataDigest(node);
}

void ParentTree::index() {
  // Only a list that grew far beyond its nodes is moved into a smaller one: moving costs a
  // second list's worth of fresh memory, and unused room at the end of a large list is never
  // touched, so it holds no memory.
  if (nodes_.capacity() - nodes_.size() > nodes_.size() / 4 + 16) nodes_.shrink_to_fit();
  byName_.resize(nodes_.size());
  for (uint32_t i = 0; i < byName_.size(); ++i) byName_[i] = i;
  std::stable_sort(byName_.begin(), byName_.end(),
                   [&](uint32_t a, uint32_t b) { return nodes_[a].name < nodes_[b].name; });
}

ParentTree ParentTree::fromDocument(const json& document) {
  ParentTree tree;
  if (!document.is_object()) return tree;
  auto nodes = document.find("nodes");
  if (nodes == document.end() || !nodes->is_array()) return tree;
  tree.nodes_.reserve(nodes->size());
  for (const json& node : *nodes) tree.add(node);
  tree.index();
  return tree;
}

namespace {

// About as many nodes as the text holds, to reserve their room at once: a folder of 200,000
// entries otherwise grows its node list eighteen times, each time into fresh memory that the
// system must map page by page, and moves every node so far. Each node has one "name" key; a
// string value cannot hold that sequence unescaped, and only the rare nested object with a key
// of that name (an extended attribute) makes the count a little high.
size_t estimatedNodeCount(const Bytes& text) {
  constexpr std::string_view kNameKey = "\"name\":";
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  size_t count = 0;
  for (size_t at = view.find(kNameKey); at != std::string_view::npos;
       at = view.find(kNameKey, at + kNameKey.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::optional<ParentTree> ParentTree::fromText(const Bytes& text) {
  ParentTree tree;
  tree.nodes_.reserve(estimatedNodeCount(text));
  if (CanonicalTreeReader(text).read(&tree.nodes_)) {
    tree.index();
    return tree;
  }
  // Another form: the nodes are taken from the library's parse, one at a time.
  tree.nodes_.clear();
  auto restart = [&] { tree.nodes_.clear(); };
  auto take = [&](const json& node) { tree.add(node); };
  try {
    if (!readTreeDocumentNodes(text.data(), text.size(), restart, take).ok()) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  tree.index();
  return tree;
}

const ParentNode* ParentTree::find(const std::string& name) const {
  auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                             [&](uint32_t index, const std::string& wanted) {
                               return nodes_[index].name < wanted;
                             });
  if (it == byName_.end() || nodes_[*it].name != name) return nullptr;
  return &nodes_[*it];
}

bool sameMetadata(const json& node, const ParentNode& parent) {
  if (nodeMetadataDigest(node) == parent.metadata) return true;
  if (!node.is_object()) return false;
  auto mtime = node.find("mtime");
  if (mtime == node.end() || !mtime->is_string()) return false;
  const std::optional<std::string> seven = sevenDigitTime(mtime->get_ref<const std::string&>());
  if (!seven) return false;
  json older = node;
  for (std::string_view key : kTimeKeys) {
    auto time = older.find(key);
    if (time != older.end() && *time == *mtime) *time = *seven;
  }
  return nodeMetadataDigest(older) == parent.metadata;
}

bool sameMetadata(const NodeText& node, const ParentNode& parent) {
  if (node.metadataDigest() == parent.metadata) return true;
  // The walk writes the one last-write time into all three keys.
  const std::optional<std::string> seven = sevenDigitTime(node.valueText("mtime"));
  return seven && node.metadataDigestReplacing(kTimeKeys, *seven) == parent.metadata;
}

bool sameContent(const ParentNode& parent, const json& content) {
  if (!parent.hasContent || !content.is_array() || content.size() != parent.content.size()) {
    return false;
  }
  for (size_t i = 0; i < parent.content.size(); ++i) {
    const json& id = content[i];
    if (!id.is_string() || id.get_ref<const std::string&>() != parent.content[i]) return false;
  }
  return true;
}

}  // namespace brimlow
