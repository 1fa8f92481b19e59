#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/ParentReuse.h"
#include "backup/ParentTree.h"

namespace brimlow {

// Loads the parent snapshot's trees below the walk's root on helper threads, roughly in walk
// order, so that the scanner finds them in the cache instead of decrypting, decompressing and
// parsing each one when it reaches its folder. Only the moment a tree enters the cache changes:
// every document is the one the scanner would have loaded itself, and a tree that fails to load
// here is simply loaded (or not) by the scanner as before. The helpers stop when the object is
// destroyed; the cache and the repository must outlive it.
class ParentTreePrefetch {
 public:
  ParentTreePrefetch(ParentTreeCache& cache, const ParentTree* root, unsigned threads);
  ~ParentTreePrefetch();
  ParentTreePrefetch(const ParentTreePrefetch&) = delete;
  ParentTreePrefetch& operator=(const ParentTreePrefetch&) = delete;

 private:
  // Pushes the subtrees of `tree`'s folders, the first one on top. Called with the lock held
  // (or before any helper runs).
  void queueSubtrees(const ParentTree& tree);

  void run() noexcept;

  ParentTreeCache& cache_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> pending_;        // a stack: the next tree the walk needs is on top
  std::unordered_set<std::string> queued_;  // every id ever queued: shared subtrees load once
  unsigned active_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brimlow
