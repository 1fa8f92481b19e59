#pragma once
// Parent reuse: the parent snapshot's trees kept for one backup, node look-up by name, the
// unchanged test, and whether a file may keep its parent's content without being read. Shared
// by the walk and the direct backup of a single file or link.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/NodeText.h"
#include "backup/ParentTree.h"
#include "backup/ParentTreeReader.h"

namespace brimlow {

class ResticRepository;

// The trees of the parent snapshot loaded during one backup, each in the compact form of
// ParentTree. A tree is loaded once and kept while anyone holds it: each load() is one hold,
// given back with release(); a tree no one holds any more, and that the prefetch does not have
// pinned, is dropped, so that a backup keeps the parent trees of the folders it is walking
// rather than of the whole snapshot. A tree asked for again after it was dropped (two folders
// with the same content share a tree) is loaded again; a failed load is not remembered either.
// Trees are read through a ParentTreeReader: the subtrees of each tree loaded are the trees the
// walk will read soon, and those of a tree dropped are the ones it will no longer read.
// Thread-safe: a caller asking for a tree another thread is loading waits for that load instead
// of repeating it. A tree handed out stays valid until its hold (or pin) is given back, or as
// long as the cache for a hold never given back.
class ParentTreeCache {
 public:
  explicit ParentTreeCache(const ResticRepository& repository) : reader_(repository) {}
  ParentTreeCache(const ParentTreeCache&) = delete;
  ParentTreeCache& operator=(const ParentTreeCache&) = delete;

  // The tree `treeId`, held for the caller, or nullptr for an empty id or a tree that does not
  // load (the error is dropped: a missing parent only means less reuse; nothing is held then).
  const ParentTree* load(const std::string& treeId);
  // Gives back one hold of load(); the tree goes once no hold and no pin is left.
  void release(const std::string& treeId);

  // The prefetch's load ahead of the walk: the tree is pinned (kept, not held) until unpin, so
  // it is there when the walk gets to it. nullptr, without loading, for a tree the walk has
  // already held and given back: its folder is done.
  const ParentTree* pin(const std::string& treeId);
  void unpin(const std::string& treeId);
  // How many trees are loaded that the walk has not held yet: how far the prefetch is ahead.
  size_t loadedAhead();

  // The walk is done reading the parent: the pack files are closed and what was read ahead is
  // dropped (the trees held stay; a later load reads again).
  void finishReads() { reader_.close(); }

 private:
  struct Entry {
    ParentTree tree;
    int holders = 0;
    bool pinned = false;
    bool held = false;  // load() handed it out at least once
  };
  // The entry of `treeId`, loaded by this thread when no other is loading it. Under `lock`.
  Entry* find(const std::string& treeId, std::unique_lock<std::mutex>& lock);
  // Drops the entry when no one holds or pins it and the walk has had it. Under the lock.
  void dropIfUnused(std::map<std::string, Entry>::iterator it);

  ParentTreeReader reader_;
  std::mutex mutex_;
  std::condition_variable loaded_;  // signalled whenever a load ends, well or not
  std::map<std::string, Entry> trees_;
  std::set<std::string> loading_;  // ids some thread is loading right now
  std::set<std::string> done_;     // ids held and given back: the prefetch leaves them alone
};

// The first node of `tree`'s "nodes" whose name is `name` (the file name's raw bytes; a stored
// name is decoded from the node-name notation first, an absent or non-string name counts as
// ""). nullptr when there is none, or when `tree` is not an object with a "nodes" array;
// elements that are not objects are passed over.
const nlohmann::json* findParentNode(const nlohmann::json& tree, const std::string& name);

// True when the two nodes are equal as JSON values once "content" and "subtree" are left out
// of both: a key on one side only makes them differ, numbers compare by value, strings byte by
// byte. The walker compares a new node (raw name) with a parent node found by findParentNode,
// whose names already matched, so it leaves "name" out as well (the stored notation may differ
// from ours for a name written by another client).
bool sameNodeMetadata(const nlohmann::json& a, const nlohmann::json& b);

// The parent node's content ids when a file whose new node is `node` may reuse them without
// being read: the parent node is a "file" whose "content" is an array of ids, its metadata
// equals the new node's, and every content id is a data blob in the repository's index (so
// content lost with a pack is read again and stored anew). nullptr otherwise.
const std::vector<std::string>* reusableContent(const ResticRepository& repository,
                                                const nlohmann::json& node,
                                                const ParentNode* parentNode);
// The same for a new node's text.
const std::vector<std::string>* reusableContent(const ResticRepository& repository,
                                                const NodeText& node,
                                                const ParentNode* parentNode);

// The walk's unchanged test of a new node against the parent node of the same name (found by
// findParentNode): sameNodeMetadata with "name" left out too.
bool sameNodeMetadataByName(const nlohmann::json& node, const nlohmann::json& parentNode);

}  // namespace brimlow
