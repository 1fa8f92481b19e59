/*
 * Hashes a parent tree's nodes once by decoded name, then answers lookups with pointers into the
 * caller's JSON.
 */
#include "backup/ParentNodeIndex.h"

#include "core/NodeName.h"

namespace brimlow {

using nlohmann::json;

std::string storedNodeName(const json& node) {
  auto name = node.find("name");
  if (name == node.end() || !name->is_string()) return {};
  return unescapeNodeName(name->get_ref<const std::string&>());
}

ParentNodeIndex::ParentNodeIndex(const json* tree) {
  // A null or malformed tree leaves the map empty, so lookups return null rather than fail.
  if (tree == nullptr || !tree->is_object()) return;
  auto nodes = tree->find("nodes");
  if (nodes == tree->end() || !nodes->is_array()) return;
  byName_.reserve(nodes->size());
  for (const json& node : *nodes) {
    // emplace keeps an existing key; nodes without a string name share "".
    if (node.is_object()) byName_.emplace(storedNodeName(node), &node);
  }
}

const json* ParentNodeIndex::find(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

}  // namespace brimlow
