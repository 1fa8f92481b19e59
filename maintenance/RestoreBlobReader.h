#pragma once
// The blobs of one restore (file contents and trees), read the way a restore needs them.
//
// The repository's own loadBlob reads a whole pack into its pack cache for the first blob taken
// from it, and hands out a fresh copy of every plaintext. A restore whose workers write files
// from several packs at once would read each pack many times over and allocate hundreds of
// megabytes in large pieces (which the system hands out as fresh, zero-filled pages, at a cost
// that shows in the restore's time). So this reader takes only each blob's own bytes from its
// pack file and decodes them where they lie through core's one blob decoder
// (decodeBlobInPlace: authenticated, decrypted in place, a compressed blob decompressed, the
// plaintext proved by its id), all in buffers of one pool (readBufferBudget of the processors):
// a view holds its buffers until it is dropped, and a load waits while the pool has none left,
// so a restore's read buffers never take more than the pool's limit, however many workers read
// large blobs at once. A blob larger than the largest buffer (the tree of a folder of tens of
// thousands of entries) is read at once into memory of its own, counted against the same limit:
// the other loads wait for it once the limit is reached.
//
// A blob that the restore will need again (the walk counts the uses beforehand; see expectUses)
// is kept in a shared copy until its last use or until the budget is full, so that files sharing
// chunks do not load them twice. The blob's locations are walked as ResticRepository::loadBlob
// walks them (readFromLocations: the same order, log lines and checks of each location), so a
// blob that cannot be read fails with the error the repository's own load gives, and nothing is
// tried another way.
//
// Each pack file is opened once for the whole restore and kept open (core/OpenPackFiles.h).
//
// Thread-safe: one mutex guards the shared copies and one the open pack files; neither is held
// while reading or decoding. The repository must stay open for the reader's lifetime.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/BufferPool.h"
#include "core/Bytes.h"
#include "core/OpenPackFiles.h"
#include "core/RepositoryTypes.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;
struct RestoreTree;

// The plaintext of one blob. `data` stays valid while the view (its `shared` copy or its pooled
// `held` buffer) lives. A view holds pool buffers: drop it before loading the next blob.
struct RestoreBlobView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const Bytes> shared;
  PooledBuffer held;
};

// The number of threads a restore writes files with when its caller leaves the choice to it.
unsigned defaultRestoreWorkerCount();

// The read buffers of one restore whose `workers` threads load blobs at once: many small ones,
// some for blobs below the chunker's minimum, one per worker for the common chunk sizes, and a
// few for the largest chunks, more of the small ones on more processors. A compressed blob's
// plaintext buffer comes out of each size's reserve, so a worker holding a stored blob can
// always go on to decode it.
std::vector<BufferPool::SizeClass> readBufferBudget(unsigned processors, unsigned workers);

class RestoreBlobReader {
 public:
  static constexpr uint64_t kDefaultSharedBudget = 33554432;  // 32 MiB

  // `workers`: the threads that load blobs at once (0: defaultRestoreWorkerCount()).
  explicit RestoreBlobReader(const ResticRepository& repository,
                             uint64_t sharedBudget = kDefaultSharedBudget, unsigned workers = 0);
  // The same with a read buffer budget of the caller's (tests).
  RestoreBlobReader(const ResticRepository& repository, uint64_t sharedBudget,
                    std::vector<BufferPool::SizeClass> readBuffers);
  RestoreBlobReader(const RestoreBlobReader&) = delete;
  RestoreBlobReader& operator=(const RestoreBlobReader&) = delete;

  // How many times the restore will load each blob: blobs used more than once are kept between
  // their uses. Called before loads run on several threads (those that ran before may have run
  // concurrently among themselves).
  void expectUses(std::unordered_map<std::string, uint32_t> uses);

  // The plaintext of the data blob `blobId`, proved by its id.
  ResticResult<RestoreBlobView> load(const std::string& blobId);

  // The tree `treeId` in the restore's compact form (maintenance/RestoreTree.h), read from its
  // blob. Unlike ResticRepository::loadTreeObject it keeps no copy: the restore holds each tree
  // only while it uses it. A failure has the error readTreeText and the tree reader give.
  ResticResult<std::shared_ptr<const RestoreTree>> loadTree(const std::string& treeId);

  // Loads that found a shared copy (for tests).
  uint64_t sharedHits() const;
  // The pool of the read buffers (for tests).
  const BufferPool& readBuffers() const { return readBuffers_; }

 private:
  struct Shared {
    std::shared_ptr<const Bytes> bytes;  // null until loaded
    uint32_t remaining = 0;              // loads still to come
    bool copying = false;                // a thread is making the copy
  };
  // The blob decoded into the pool's buffers, locations of `preferredType` first.
  VoidResult readBlob(const std::string& blobId, const char* preferredType,
                      RestoreBlobView* view) const;
  // The same from one location.
  VoidResult readAt(const std::string& blobId, const BlobLocation& location,
                    RestoreBlobView* view) const;
  // Counts one use of a blob that was read; keeps a copy when more uses follow and the budget
  // allows.
  void keepIfNeeded(const std::string& blobId, RestoreBlobView* view);

  const ResticRepository& repository_;
  uint64_t budget_;
  mutable BufferPool readBuffers_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Shared> shared_;  // blobs used more than once
  // Fixed by expectUses and read without a lock afterwards.
  std::unordered_set<std::string> candidates_;
  uint64_t total_ = 0;
  uint64_t hits_ = 0;

  // At most this many pack files stay open; beyond, the least recently opened one is let go.
  static constexpr size_t kOpenPackLimit = 128;
  mutable OpenPackFiles packs_;
};

}  // namespace brimlow
