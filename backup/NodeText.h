#pragma once
// A tree node written straight to its stored text. Each member's value is kept as the compact
// JSON text of the value, and the members are joined in key order: byte for byte what the JSON
// library's dump writes for the same object, whose keys it keeps sorted. The walk builds every
// node this way; building the parsed object (a tree of map nodes) only to dump it once for the
// unchanged test and again for the tree cost more than reading the entry's metadata.
// Plain value; one thread at a time.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimlow {

// The members that change detection leaves out of a node: what the node holds ("content",
// "subtree"), which the walk compares on its own terms, and its "name", by which the parent's
// node was found.
bool changeDetectionIgnores(std::string_view key);

// The digest the unchanged test compares: SHA-256 of the node's compact serialisation without
// the members changeDetectionIgnores (so two nodes compare equal exactly when their dumps do:
// the same keys, and values equal as the JSON library writes them).
using NodeMetadataDigest = std::array<uint8_t, 32>;
NodeMetadataDigest nodeMetadataDigest(const nlohmann::json& node);
// The digest of the text nodeMetadataDigest writes (the caller wrote it).
NodeMetadataDigest metadataTextDigest(std::string_view text);

// Appends `value` as a JSON string, exactly as the JSON library writes it (compact, non-ASCII
// kept as it is). Throws the library's exception for text that is not UTF-8, as its dump does.
void appendJsonString(std::string& out, std::string_view value);

class NodeText {
 public:
  // Each key is added at most once. Keys are printable ASCII without quotes or backslashes
  // (every key a node has), written as they are.
  void addString(std::string_view key, std::string_view value);
  void addUnsigned(std::string_view key, uint64_t value);
  void addSigned(std::string_view key, int64_t value);
  // `text`: the compact JSON text of the value, objects with their keys sorted.
  void addJson(std::string_view key, std::string_view text);
  // An array of strings.
  void addStrings(std::string_view key, const std::vector<std::string>& values);

  // Gives a member added before a new value (the file's size once its content is read).
  void replaceUnsigned(std::string_view key, uint64_t value);

  bool has(std::string_view key) const;
  // The JSON text of the value of `key` as added; empty when there is no such member.
  std::string_view valueText(std::string_view key) const;

  // The object's text: what dump() of the parsed object writes.
  std::string text() const;
  // nodeMetadataDigest of the parsed object: the digest of the text without the members
  // changeDetectionIgnores.
  NodeMetadataDigest metadataDigest() const;
  // The same with the values of the members `keys` (those the node has) replaced by the JSON
  // text `replacement`: the digest of the node as it would have been written with another value.
  NodeMetadataDigest metadataDigestReplacing(std::initializer_list<std::string_view> keys,
                                             std::string_view replacement) const;
  // The parsed object (for the callers that still work on documents).
  nlohmann::json parsed() const;

 private:
  struct Member {
    std::string_view key;  // a literal or a key of the caller's that outlives the builder
    uint32_t begin = 0;    // the value's text in values_
    uint32_t end = 0;
  };
  // Where the next value's text starts in values_ (room is made for a whole node at first).
  size_t beginValue();
  void endMember(std::string_view key, size_t begin);
  // The object's text (only its metadata members when asked) into `text`, replacing it; the
  // members named in `replaced` with the text `replacement` for their values.
  void joinInto(std::string& text, bool metadataOnly,
                std::initializer_list<std::string_view> replaced = {},
                std::string_view replacement = {}) const;

  std::string values_;
  std::vector<Member> members_;
};

}  // namespace brimlow
