#include "backup/NodeText.h"

#include <algorithm>
#include <charconv>

#include "core/Encoding.h"

namespace brimlow {

using nlohmann::json;

namespace {

// Written by the library as itself between quotes: printable ASCII but the quote and the
// backslash. Nearly every value of a node is.
bool plainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

constexpr size_t kTypicalMembers = 16;
// A file's node text is a few hundred bytes: one allocation for its values, not one per doubling.
constexpr size_t kTypicalValueBytes = 512;

template <typename Number>
void appendNumber(std::string& out, Number value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

bool changeDetectionIgnores(std::string_view key) {
  return key == "content" || key == "name" || key == "subtree";
}

void appendJsonString(std::string& out, std::string_view value) {
  if (plainText(value)) {
    out += '"';
    out += value;
    out += '"';
    return;
  }
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            json::error_handler_t::strict);
  writer.dump(json(std::string(value)), false, false, 0);
}

NodeMetadataDigest nodeMetadataDigest(const json& node) {
  // The object's members in the library's order (sorted by key), as its own dump writes them,
  // through one serializer: the walk digests every node of the source and of its parent, and a
  // serializer per member (each looking up the locale) cost more than the hashing.
  std::string text;
  text.reserve(256);
  nlohmann::detail::serializer<json> out(nlohmann::detail::output_adapter<char>(text), ' ',
                                         json::error_handler_t::strict);
  if (node.is_object()) {
    text += '{';
    bool first = true;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string& key = it.key();
      if (changeDetectionIgnores(key)) continue;
      if (!first) text += ',';
      first = false;
      appendJsonString(text, key);
      text += ':';
      out.dump(it.value(), false, false, 0);
    }
    text += '}';
  } else {
    out.dump(node, false, false, 0);
  }
  return metadataTextDigest(text);
}

NodeMetadataDigest metadataTextDigest(std::string_view text) {
  NodeMetadataDigest digest{};
  const ByteSpan whole(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!sha256Into(std::span<const ByteSpan>(&whole, 1), digest.data())) digest.fill(0);
  return digest;
}

size_t NodeText::beginValue() {
  if (values_.capacity() < kTypicalValueBytes) values_.reserve(kTypicalValueBytes);
  return values_.size();
}

void NodeText::endMember(std::string_view key, size_t begin) {
  // A node has a dozen members or so: one allocation for them, not one per doubling.
  if (members_.empty()) members_.reserve(kTypicalMembers);
  members_.push_back(Member{key, static_cast<uint32_t>(begin),
                            static_cast<uint32_t>(values_.size())});
}

void NodeText::addString(std::string_view key, std::string_view value) {
  const size_t begin = beginValue();
  appendJsonString(values_, value);
  endMember(key, begin);
}

void NodeText::addUnsigned(std::string_view key, uint64_t value) {
  const size_t begin = beginValue();
  appendNumber(values_, value);
  endMember(key, begin);
}

void NodeText::addSigned(std::string_view key, int64_t value) {
  const size_t begin = beginValue();
  appendNumber(values_, value);
  endMember(key, begin);
}

void NodeText::addJson(std::string_view key, std::string_view text) {
  const size_t begin = beginValue();
  values_ += text;
  endMember(key, begin);
}

void NodeText::addStrings(std::string_view key, const std::vector<std::string>& values) {
  const size_t begin = beginValue();
  values_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) values_ += ',';
    appendJsonString(values_, values[i]);
  }
  values_ += ']';
  endMember(key, begin);
}

void NodeText::replaceUnsigned(std::string_view key, uint64_t value) {
  for (Member& member : members_) {
    if (member.key != key) continue;
    // The old text stays where it is, unused: members point at their values, so the new one
    // only has to go after the rest.
    member.begin = static_cast<uint32_t>(values_.size());
    appendNumber(values_, value);
    member.end = static_cast<uint32_t>(values_.size());
    return;
  }
  addUnsigned(key, value);
}

bool NodeText::has(std::string_view key) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const Member& member) { return member.key == key; });
}

std::string_view NodeText::valueText(std::string_view key) const {
  for (const Member& member : members_) {
    if (member.key == key) {
      return std::string_view(values_).substr(member.begin, member.end - member.begin);
    }
  }
  return {};
}

void NodeText::joinInto(std::string& text, bool metadataOnly,
                        std::initializer_list<std::string_view> replaced,
                        std::string_view replacement) const {
  // A node has a dozen members or so: sorting pointers to them beats any map.
  const Member* order[32];
  std::vector<const Member*> many;
  const Member** sorted = order;
  if (members_.size() > std::size(order)) {
    many.resize(members_.size());
    sorted = many.data();
  }
  size_t count = 0;
  size_t length = 2;
  for (const Member& member : members_) {
    if (metadataOnly && changeDetectionIgnores(member.key)) continue;
    sorted[count++] = &member;
    length += member.key.size() + 4 + (member.end - member.begin);
  }
  std::sort(sorted, sorted + count,
            [](const Member* a, const Member* b) { return a->key < b->key; });
  text.clear();
  text.reserve(length);
  text += '{';
  for (size_t i = 0; i < count; ++i) {
    const Member& member = *sorted[i];
    if (i != 0) text += ',';
    text += '"';
    text += member.key;
    text += "\":";
    if (replaced.size() != 0 &&
        std::find(replaced.begin(), replaced.end(), member.key) != replaced.end()) {
      text += replacement;
    } else {
      text.append(values_, member.begin, member.end - member.begin);
    }
  }
  text += '}';
}

std::string NodeText::text() const {
  std::string text;
  joinInto(text, false);
  return text;
}

NodeMetadataDigest NodeText::metadataDigest() const {
  // Only hashed: the text goes into the thread's own room rather than a string of its own.
  thread_local std::string scratch;
  joinInto(scratch, true);
  return metadataTextDigest(scratch);
}

NodeMetadataDigest NodeText::metadataDigestReplacing(std::initializer_list<std::string_view> keys,
                                                    std::string_view replacement) const {
  thread_local std::string scratch;
  joinInto(scratch, true, keys, replacement);
  return metadataTextDigest(scratch);
}

json NodeText::parsed() const { return json::parse(text()); }

}  // namespace brimlow
