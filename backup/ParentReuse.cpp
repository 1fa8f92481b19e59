#include "backup/ParentReuse.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/NodeName.h"
#include "core/ResticRepository.h"

namespace brimlow {

using nlohmann::json;

namespace {

// A stored node's name decoded from the node-name notation ("" when absent or not a string).
std::string storedNodeName(const json& node) {
  auto name = node.find("name");
  if (name == node.end() || !name->is_string()) return {};
  return unescapeNodeName(name->get_ref<const std::string&>());
}

// Equality of two nodes with some keys left out, without copying either.
bool equalExcept(const json& a, const json& b, bool skipName) {
  if (!a.is_object() || !b.is_object()) return a == b;
  auto skipped = [skipName](const std::string& key) {
    return changeDetectionIgnores(key) && (skipName || key != "name");
  };
  size_t compared = 0;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (skipped(it.key())) continue;
    auto other = b.find(it.key());
    if (other == b.end() || !(*other == it.value())) return false;
    ++compared;
  }
  size_t inB = 0;
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (!skipped(it.key())) ++inB;
  }
  return compared == inB;
}

// Whether every content id of the parent node is a data blob in the repository's index.
const std::vector<std::string>* indexedContent(const ResticRepository& repository,
                                               const ParentNode* parentNode) {
  if (!repository.hasIndex()) return nullptr;
  if (!repository.areBlobsIndexed(parentNode->content, kBlobTypeData)) return nullptr;
  return &parentNode->content;
}

// The ids of the tree's folders' subtrees.
std::vector<std::string> subtreesOf(const ParentTree& tree) {
  std::vector<std::string> ids;
  for (const ParentNode& node : tree.nodes()) {
    if (node.type == "dir" && !node.subtree.empty()) ids.push_back(node.subtree);
  }
  return ids;
}

bool reusableFile(const ParentNode* parentNode) {
  return parentNode != nullptr && parentNode->type == "file" && parentNode->hasContent;
}

}  // namespace

const ParentTree* ParentTreeCache::load(const std::string& treeId) {
  if (treeId.empty()) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  Entry* entry = find(treeId, lock);
  if (entry == nullptr) return nullptr;
  ++entry->holders;
  entry->held = true;
  return &entry->tree;
}

void ParentTreeCache::release(const std::string& treeId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = trees_.find(treeId);
  if (it == trees_.end() || it->second.holders == 0) return;
  --it->second.holders;
  dropIfUnused(it);
}

const ParentTree* ParentTreeCache::pin(const std::string& treeId) {
  if (treeId.empty()) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  if (done_.count(treeId) != 0) return nullptr;
  Entry* entry = find(treeId, lock);
  if (entry == nullptr) return nullptr;
  entry->pinned = true;
  return &entry->tree;
}

void ParentTreeCache::unpin(const std::string& treeId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = trees_.find(treeId);
  if (it == trees_.end()) return;
  it->second.pinned = false;
  dropIfUnused(it);
}

size_t ParentTreeCache::loadedAhead() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(trees_.begin(), trees_.end(),
                                           [](const auto& entry) { return !entry.second.held; }));
}

void ParentTreeCache::dropIfUnused(std::map<std::string, Entry>::iterator it) {
  const Entry& entry = it->second;
  if (entry.holders > 0 || entry.pinned || !entry.held) return;
  // The walk is done with the folder: a subtree it has not read by now it never reads.
  reader_.forget(subtreesOf(entry.tree));
  done_.insert(it->first);
  trees_.erase(it);
}

ParentTreeCache::Entry* ParentTreeCache::find(const std::string& treeId,
                                              std::unique_lock<std::mutex>& lock) {
  for (;;) {
    auto it = trees_.find(treeId);
    if (it != trees_.end()) return &it->second;
    // Not loaded and nobody loading it (any more: a failed load ends too): this thread loads.
    if (loading_.count(treeId) == 0) break;
    loaded_.wait(lock);
  }
  loading_.insert(treeId);
  // Whatever way the load ends, waiters must learn of it.
  struct EndLoad {
    ParentTreeCache& cache;
    const std::string& id;
    std::unique_lock<std::mutex>& lock;
    ~EndLoad() {
      if (!lock.owns_lock()) lock.lock();
      cache.loading_.erase(id);
      cache.loaded_.notify_all();
    }
  } endLoad{*this, treeId, lock};
  lock.unlock();
  // The document is reduced to the compact form as it is parsed, outside the lock.
  std::optional<ParentTree> compact;
  {
    ResticResult<Bytes> text = reader_.readText(treeId);
    if (text.ok) compact = ParentTree::fromText(text.value);
  }
  // The walk reads the folders' trees next: a read of one can take the others along.
  if (compact) reader_.expect(subtreesOf(*compact));
  lock.lock();
  if (!compact) return nullptr;
  Entry& entry = trees_[treeId];
  entry.tree = std::move(*compact);
  return &entry;
}

const json* findParentNode(const json& tree, const std::string& name) {
  if (!tree.is_object()) return nullptr;
  auto nodes = tree.find("nodes");
  if (nodes == tree.end() || !nodes->is_array()) return nullptr;
  for (const json& node : *nodes) {
    if (node.is_object() && storedNodeName(node) == name) return &node;
  }
  return nullptr;
}

bool sameNodeMetadata(const json& a, const json& b) { return equalExcept(a, b, false); }

bool sameNodeMetadataByName(const json& node, const json& parentNode) {
  return equalExcept(node, parentNode, true);
}

const std::vector<std::string>* reusableContent(const ResticRepository& repository,
                                                const json& node, const ParentNode* parentNode) {
  if (!reusableFile(parentNode) || !sameMetadata(node, *parentNode)) return nullptr;
  return indexedContent(repository, parentNode);
}

const std::vector<std::string>* reusableContent(const ResticRepository& repository,
                                                const NodeText& node,
                                                const ParentNode* parentNode) {
  if (!reusableFile(parentNode) || !sameMetadata(node, *parentNode)) return nullptr;
  return indexedContent(repository, parentNode);
}

}  // namespace brimlow
