#include "backup/ParentTreePrefetch.h"

#include <chrono>
#include <exception>
#include <utility>

namespace brimlow {

using nlohmann::json;

namespace {

// Trees loaded ahead of the walk at most.
constexpr size_t kMaxTreesAhead = 32;

}  // namespace

ParentTreePrefetch::ParentTreePrefetch(ParentTreeCache& cache, const ParentTree* root,
                                       unsigned threads)
    : cache_(cache) {
  if (root == nullptr) return;
  queueSubtrees(*root);
  if (pending_.empty()) return;
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (const std::exception&) {
    // Fewer helpers (or none) only leave more loading to the scanner.
  }
}

ParentTreePrefetch::~ParentTreePrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ParentTreePrefetch::queueSubtrees(const ParentTree& tree) {
  const std::vector<ParentNode>& nodes = tree.nodes();
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    if (node->type != "dir" || node->subtree.empty()) continue;
    if (queued_.insert(node->subtree).second) pending_.push_back(node->subtree);
  }
}

void ParentTreePrefetch::run() noexcept {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty() || active_ == 0; });
      // Nothing queued and nobody loading who could queue more: every tree is there.
      if (stopping_ || pending_.empty()) return;
      // Far enough ahead of the walk: more trees now would only be held in memory longer. The
      // walk gives no signal when it takes a tree, so the lead is looked at again shortly.
      if (cache_.loadedAhead() >= kMaxTreesAhead) {
        wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stopping_; });
        continue;
      }
      const std::string id = std::move(pending_.back());
      pending_.pop_back();
      ++active_;
      lock.unlock();
      const ParentTree* tree = cache_.pin(id);
      lock.lock();
      --active_;
      if (tree != nullptr) {
        // Unpinned whatever way this ends: a pinned tree is never dropped.
        struct Unpin {
          ParentTreeCache& cache;
          const std::string& id;
          ~Unpin() { cache.unpin(id); }
        } unpin{cache_, id};
        queueSubtrees(*tree);
      }
      wake_.notify_all();
    }
  } catch (...) {
    // Out of memory or a damaged tree: the scanner meets the same tree itself and decides.
    // A helper that left here still counts as loading, so the others wait for the stop.
  }
}

}  // namespace brimlow
