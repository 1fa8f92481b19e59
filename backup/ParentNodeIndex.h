#pragma once

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace brimlow {

// A stored node's name decoded from the node-name notation ("" when absent or not a string).
std::string storedNodeName(const nlohmann::json& node);

// The nodes of a parent tree by their decoded name (the first of equal names wins), so that a
// large folder does not cost a scan of its parent's node list per entry. Read-only once built;
// the tree must outlive it.
class ParentNodeIndex {
 public:
  explicit ParentNodeIndex(const nlohmann::json* tree);
  const nlohmann::json* find(const std::string& name) const;

 private:
  std::unordered_map<std::string, const nlohmann::json*> byName_;
};

}  // namespace brimlow
