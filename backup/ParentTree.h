#pragma once
// A parent snapshot's tree as a backup's walk uses it, kept in a compact form: for each node its
// decoded name, its type, its subtree, its content ids and a digest of the rest of its
// metadata, which is all that parent reuse looks at. A parsed tree document costs many times
// its stored size (a large folder's parent tree ran to tens of megabytes), and a backup holds
// the parent trees of every folder it is walking or has read ahead; this form holds a few
// dozen bytes per node besides the ids. Immutable once built; safe to read from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/NodeText.h"
#include "core/Bytes.h"

namespace brimlow {

struct ParentNode {
  std::string name;     // decoded from the node-name notation
  std::string type;     // as stored ("" when absent or not a string)
  std::string subtree;  // "" when absent or not a string
  bool hasContent = false;           // "content" is an array of strings
  std::vector<std::string> content;  // its ids, when it is
  NodeMetadataDigest metadata{};
};

class ParentTree {
 public:
  ParentTree() = default;
  // The nodes of a tree document ({"nodes": [...]}); entries that are not objects are passed
  // over, and anything but an object with a "nodes" array is a tree without nodes.
  static ParentTree fromDocument(const nlohmann::json& document);
  // The same from the document's text, parsed one node at a time (the whole document is never
  // held parsed). nullopt for text a tree reader refuses: not strict JSON, not an object, or
  // "nodes" present and neither an array nor null (absent or null: no nodes).
  static std::optional<ParentTree> fromText(const Bytes& text);

  // The first node whose name is `name` (the raw bytes), or nullptr.
  const ParentNode* find(const std::string& name) const;
  const std::vector<ParentNode>& nodes() const { return nodes_; }

 private:
  void add(const nlohmann::json& node);
  void index();

  std::vector<ParentNode> nodes_;    // in stored order
  std::vector<uint32_t> byName_;     // indexes into nodes_, by name, equal names in stored order
};

// The walk's unchanged test of a new node (its metadata as nodeMetadataDigest takes it) against
// the parent node of the same name. Node times carry nine fraction digits, and snapshots
// written before carry seven: a node whose times, cut to seven digits, make it the parent node
// (the same instant to 100 ns, everything else equal) is unchanged too, so the first backup
// after the change does not read every file again.
bool sameMetadata(const nlohmann::json& node, const ParentNode& parent);
bool sameMetadata(const NodeText& node, const ParentNode& parent);
// Whether the parent node's content is the list `content` (a JSON array of ids); a parent node
// without content never is.
bool sameContent(const ParentNode& parent, const nlohmann::json& content);

}  // namespace brimlow
