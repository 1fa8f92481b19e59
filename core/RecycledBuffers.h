#pragma once
// Byte vectors kept for reuse by a reader that decodes blob after blob and lets each go soon
// after (the snapshot mount). A fresh vector of n bytes is zero-filled first, and a large one
// arrives as fresh pages that the system zeroes once more as they are touched: for a reader that
// only wants the blob's bytes read into it, that costs more than the read itself. A vector taken
// from here already has its pages and keeps whatever it held, so a read into it is the only
// pass over its memory.
//
// What waits here for reuse is bounded by a budget of bytes (the vectors' capacity): a vector
// that comes back when the budget is spent makes room by freeing those that have waited longest,
// since what came back last is most like what is asked for next. A vector is handed out only for
// a size of at least half its capacity, so the room a blob holds stays within twice what its
// size says (the caches that keep blobs count their size).
//
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "core/Bytes.h"

namespace brimlow {

class RecycledBuffers {
 public:
  explicit RecycledBuffers(uint64_t budget) : budget_(budget) {}
  RecycledBuffers(const RecycledBuffers&) = delete;
  RecycledBuffers& operator=(const RecycledBuffers&) = delete;

  // A vector of exactly `size` bytes; what they hold is unspecified.
  Bytes take(size_t size);
  // The same from `buffers` when there are any, else a fresh (zero-filled) vector.
  static Bytes take(RecycledBuffers* buffers, size_t size) {
    return buffers != nullptr ? buffers->take(size) : Bytes(size);
  }
  // Keeps `bytes` for a later take, unless that would pass the budget.
  void give(Bytes&& bytes);
  // `bytes`, shared; they come back to `buffers` when their last holder lets go.
  static std::shared_ptr<const Bytes> share(std::shared_ptr<RecycledBuffers> buffers,
                                            Bytes&& bytes);

  // The capacity of the vectors waiting for reuse.
  uint64_t keptBytes() const;

 private:
  const uint64_t budget_;
  mutable std::mutex mutex_;
  std::list<Bytes> byAge_;  // the newest first
  std::multimap<size_t, std::list<Bytes>::iterator> byCapacity_;
  uint64_t total_ = 0;
};

}  // namespace brimlow
