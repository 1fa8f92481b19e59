// The snapshot walk: the snapshot documents are read one after the other on the caller's
// thread, which hands each root tree to the workers; the workers then take trees from one
// shared stack until no tree is left and none is being read. A tree goes on the stack only the
// first time it is reached (the set of trees reached decides), so each is loaded once.
//
// The index is looked up once per tree for everything that tree refers to, under the index
// mutex; the tree itself is loaded and decoded with no lock held.

#include "maintenance/SnapshotWalk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/BlobTypes.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/ResticRepository.h"
#include "maintenance/ByteBudget.h"
#include "maintenance/TreeReferences.h"

namespace brimlow {
namespace {

using Kind = SnapshotWalkProblem::Kind;

// An id's 64 hex digits in a caller's buffer, for index lookups that would otherwise allocate
// a text per id.
std::string_view hexOf(const RawBlobId& id, char (&out)[64]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0x0f];
  }
  return std::string_view(out, sizeof(out));
}

// Under a view of the index. What loading the tree holds at its largest (its stored form and its
// text), or 0 when the index lists the id as no tree. A location without a type counts as
// either kind, as prune counts it.
uint64_t indexedTreeCost(const BlobIndex& index, std::string_view id) {
  auto it = index.find(id);
  if (it == index.end()) return 0;
  for (const BlobLocation& location : it->second) {
    if (!location.type.empty() && location.type != kBlobTypeTree) continue;
    const uint64_t text =
        location.uncompressedLength != 0 ? location.uncompressedLength : location.length;
    return std::max<uint64_t>(1, location.length + text);
  }
  return 0;
}

bool indexedAsData(const BlobIndex& index, std::string_view id) {
  auto it = index.find(id);
  if (it == index.end()) return false;
  for (const BlobLocation& location : it->second) {
    if (location.type.empty() || location.type == kBlobTypeData) return true;
  }
  return false;
}

// A tree waiting to be loaded: which snapshot reached it first, and where.
struct PendingTree {
  RawBlobId id;
  uint64_t cost = 0;
  uint32_t snapshot = 0;
  std::string path;
};

class Walker {
 public:
  Walker(const ResticRepository& repository, const SnapshotWalkOptions& options,
         std::vector<std::string> snapshotIds)
      : repository_(repository),
        options_(options),
        snapshotIds_(std::move(snapshotIds)),
        budget_(options.bytesInFlight) {}

  SnapshotWalk run() {
    {
      // Declared after the state they use: an exception while starting them still waits for
      // the started ones (a std::async future blocks in its destructor).
      std::vector<std::future<void>> workers;
      for (unsigned i = 0; i < std::max(1u, options_.workers); ++i) {
        workers.push_back(std::async(std::launch::async, &Walker::work, this));
      }
      try {
        readSnapshots();
      } catch (...) {
        finish(true);
        throw;
      }
      finish(false);
      for (std::future<void>& worker : workers) worker.get();
    }
    SnapshotWalk walk;
    walk.problems = std::move(problems_);
    std::sort(walk.problems.begin(), walk.problems.end(),
              [](const SnapshotWalkProblem& a, const SnapshotWalkProblem& b) {
                return std::tie(a.snapshotId, a.path, a.kind, a.blobId) <
                       std::tie(b.snapshotId, b.path, b.kind, b.blobId);
              });
    walk.trees = std::move(seen_);
    walk.data = std::move(data_);
    walk.snapshots = snapshotIds_.size();
    walk.treesLoaded = treesLoaded_.load();
    walk.cancelled = cancelled_.load();
    return walk;
  }

 private:
  bool cancelRequested() {
    if (cancelled_.load()) return true;
    if (options_.cancel && options_.cancel()) cancelled_.store(true);
    return cancelled_.load();
  }

  void problem(Kind kind, uint32_t snapshot, std::string path, std::string blobId,
               ResticError error, std::vector<SnapshotWalkProblem>* out) {
    SnapshotWalkProblem found;
    found.kind = kind;
    found.snapshotId = snapshotIds_[snapshot];
    found.path = std::move(path);
    found.blobId = std::move(blobId);
    found.error = std::move(error);
    out->push_back(std::move(found));
  }

  // Each snapshot's document and root tree; the roots go to the workers as they are found.
  void readSnapshots() {
    for (uint32_t i = 0; i < snapshotIds_.size(); ++i) {
      if (cancelRequested() || stopped()) return;
      std::vector<SnapshotWalkProblem> found;
      std::vector<PendingTree> roots;
      ResticResult<nlohmann::json> document = repository_.loadSnapshotObject(snapshotIds_[i]);
      std::string root;
      if (!document.ok) {
        problem(Kind::UnreadableSnapshot, i, {}, {}, document.error, &found);
      } else {
        auto tree = document.value.find("tree");
        if (tree != document.value.end() && tree->is_string()) root = tree->get<std::string>();
        if (root.empty()) {
          problem(Kind::UnreadableSnapshot, i, {}, {},
                  makeCorruptError("Snapshot missing root tree", snapshotIds_[i]), &found);
        } else {
          referTree(root, i, "/", &roots, &found);
        }
      }
      if (options_.snapshotRead) options_.snapshotRead(snapshotIds_[i], root);

      enqueue(std::move(roots), std::move(found));
    }
  }

  // A reference to tree `id` met at `path`: a problem when the index lists no such tree, else
  // a tree to load (when no one reached it before; enqueue decides).
  void referTree(const std::string& id, uint32_t snapshot, std::string path,
                 std::vector<PendingTree>* pending, std::vector<SnapshotWalkProblem>* found) {
    PendingTree tree;
    if (isObjectId(id) && fromHex(id, tree.id.data(), tree.id.size())) {
      tree.cost = indexedTreeCost(*repository_.viewIndex(), id);
    }
    if (tree.cost == 0) {
      problem(Kind::TreeMissingFromIndex, snapshot, std::move(path), id, ResticError(), found);
      return;
    }
    tree.snapshot = snapshot;
    tree.path = std::move(path);
    pending->push_back(std::move(tree));
  }

  // Hands the trees to the workers, those not reached before, with the problems found.
  void enqueue(std::vector<PendingTree> trees, std::vector<SnapshotWalkProblem> found) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (SnapshotWalkProblem& p : found) problems_.push_back(std::move(p));
    bool added = false;
    for (PendingTree& tree : trees) {
      if (!seen_.insert(tree.id)) continue;
      stack_.push_back(std::move(tree));
      added = true;
    }
    if (added) wake_.notify_all();
  }

  // A worker failed: the walk ends with its exception.
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // No more roots will come; with `failed`, the workers stop at once.
  void finish(bool failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    rootsDone_ = true;
    stop_ = stop_ || failed;
    wake_.notify_all();
  }

  void work() {
    try {
      for (;;) {
        PendingTree tree;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [&] { return stop_ || !stack_.empty() || (rootsDone_ && busy_ == 0); });
          if (stop_ || stack_.empty()) {
            stop_ = true;
            wake_.notify_all();
            return;
          }
          tree = std::move(stack_.back());
          stack_.pop_back();
          ++busy_;
        }
        std::vector<PendingTree> below;
        std::vector<SnapshotWalkProblem> found;
        TreeReferences references;
        if (!cancelRequested()) visit(tree, &references, &below, &found);
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        if (cancelled_.load()) stop_ = true;
        for (SnapshotWalkProblem& p : found) problems_.push_back(std::move(p));
        if (options_.collectData) {
          for (const TreeReferences::Reference& data : references.data) data_.insert(data.id);
        }
        for (PendingTree& next : below) {
          if (seen_.insert(next.id)) stack_.push_back(std::move(next));
        }
        wake_.notify_all();
      }
    } catch (...) {
      // The walk fails with this exception; the other workers need not finish.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_all();
      throw;
    }
  }

  // Loads one tree and looks up everything it refers to.
  void visit(const PendingTree& tree, TreeReferences* out, std::vector<PendingTree>* below,
             std::vector<SnapshotWalkProblem>* found) {
    char hex[64];
    const std::string treeId(hexOf(tree.id, hex));
    TreeReferences& references = *out;
    {
      ByteBudget::Grant grant = budget_.acquire(tree.cost);
      ResticResult<Bytes> text = repository_.readTreeText(treeId);
      VoidResult read =
          text.ok ? readTreeReferences(text.value.data(), text.value.size(), treeId, &references)
                  : VoidResult(text.error);
      if (!read.ok) {
        references.clear();
        problem(Kind::UndecodableTree, tree.snapshot, tree.path, treeId, read.error, found);
        return;
      }
    }
    treesLoaded_.fetch_add(1);

    std::vector<uint64_t> subtreeCosts(references.subtrees.size(), 0);
    std::vector<bool> dataMissing(references.data.size(), false);
    {
      const ResticRepository::IndexView index = repository_.viewIndex();
      for (size_t i = 0; i < references.subtrees.size(); ++i) {
        subtreeCosts[i] = indexedTreeCost(*index, hexOf(references.subtrees[i].id, hex));
      }
      for (size_t i = 0; i < references.data.size(); ++i) {
        dataMissing[i] = !indexedAsData(*index, hexOf(references.data[i].id, hex));
      }
    }
    auto pathOf = [&](uint32_t node) { return joinSnapshotPath(tree.path, references.name(node)); };
    for (size_t i = 0; i < references.subtrees.size(); ++i) {
      const TreeReferences::Reference& subtree = references.subtrees[i];
      if (subtreeCosts[i] == 0) {
        problem(Kind::TreeMissingFromIndex, tree.snapshot, pathOf(subtree.node),
                std::string(hexOf(subtree.id, hex)), ResticError(), found);
        continue;
      }
      below->push_back(
          PendingTree{subtree.id, subtreeCosts[i], tree.snapshot, pathOf(subtree.node)});
    }
    for (size_t i = 0; i < references.data.size(); ++i) {
      if (!dataMissing[i]) continue;
      const TreeReferences::Reference& data = references.data[i];
      problem(Kind::DataMissingFromIndex, tree.snapshot, pathOf(data.node),
              std::string(hexOf(data.id, hex)), ResticError(), found);
    }
  }

  const ResticRepository& repository_;
  const SnapshotWalkOptions& options_;
  const std::vector<std::string> snapshotIds_;
  ByteBudget budget_;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint64_t> treesLoaded_{0};

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::vector<PendingTree> stack_;
  BlobIdSet seen_;
  BlobIdSet data_;  // with collectData
  std::vector<SnapshotWalkProblem> problems_;
  unsigned busy_ = 0;       // workers visiting a tree
  bool rootsDone_ = false;  // every snapshot has been read
  bool stop_ = false;
};

// The snapshot files' names (object ids only, as every listing of the folder), sorted.
ResticResult<std::vector<std::string>> listSnapshotIds(const ResticRepository& repository) {
  ResticResult<std::vector<platform::FolderEntry>> listed = listFolder(
      repository.snapshotsDir, "Failed to list snapshots", &repository.files(), Links::Follow);
  if (!listed.ok) return listed.error;
  std::vector<std::string> ids;
  for (platform::FolderEntry& entry : listed.value) {
    if (isObjectId(entry.name) && entry.type == platform::FileType::Regular) {
      ids.push_back(std::move(entry.name));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

ResticResult<SnapshotWalk> walkSnapshots(const ResticRepository& repository,
                                         const SnapshotWalkOptions& options) {
  ResticResult<std::vector<std::string>> ids = listSnapshotIds(repository);
  if (!ids.ok) return ids.error;
  Walker walker(repository, options, std::move(ids.value));
  return walker.run();
}

}  // namespace brimlow
