#pragma once
// A budget of bytes for the large buffers of one operation (a backup's chunks, a restore's read
// buffers), and the buffers themselves, kept for reuse. The budget is a number of buffers in a
// few fixed sizes: a request gets a buffer of the smallest size that holds it, a free one when
// there is one, a new one while that size has not used up its count, and otherwise it waits
// until one comes back instead of allocating. A buffer is allocated once and kept until the
// pool goes, so an operation in its steady state allocates nothing and frees nothing, and the
// memory it uses is the pool's (never more than its limit) rather than whatever an allocator
// keeps back after blocks of many sizes were made and freed on many threads.
//
// Each size also has a reserve that only urgent requests may use (the one whose progress every
// other holder waits for, such as the chunks of the first file a backup has not finished
// reading), so the holders of ordinary buffers can never starve it.
//
// A request larger than the largest size (a folder's tree document of many megabytes, say) gets
// memory of its own at once and never waits: no buffer the pool holds could serve it, and the
// thread asking may itself hold the buffers it would wait for (the stored form of that very
// tree). Its bytes count against the budget while they are out: an ordinary request is then
// served only while what is handed out, its own size included, stays within the limit, so the
// pool as a whole goes beyond its limit by no more than the large requests in flight, each of
// which some thread needs to go on. Urgent requests keep their reserve as before. The memory of
// a large request is not kept.
//
// Thread-safe. A PooledBuffer is used by one thread at a time and may be handed between
// threads; it must be given back (destroyed or reset) before the pool is destroyed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Bytes.h"

namespace brimlow {

class BufferPool;

// One buffer of a pool. `bytes()` is a byte vector with room for the size asked for; its size
// on arrival is whatever its last holder left (resize or clear it before use), so that reusing
// a buffer does not pay for clearing it. Growing it beyond its capacity is allowed; the pool
// then lets it go when it comes back. Given back on destruction or reset().
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { reset(); }

  explicit operator bool() const { return pool_ != nullptr; }
  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  // Back to the pool now; the buffer is empty afterwards.
  void reset();

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, Bytes bytes, int sizeClass, uint64_t charged)
      : pool_(pool), bytes_(std::move(bytes)), class_(sizeClass), charged_(charged) {}

  BufferPool* pool_ = nullptr;
  Bytes bytes_;
  int class_ = -1;        // -1: a request larger than every size, not kept
  uint64_t charged_ = 0;  // what it counts against the budget
};

class BufferPool {
 public:
  // One size of buffer: `capacity` bytes each; at most `count` of them held by ordinary
  // requests and `reserve` more by urgent ones. The first `hugePageBytes` of each buffer, bytes
  // its holders are known to fill every time, are backed by huge pages (HugePageScope).
  struct SizeClass {
    uint64_t capacity = 0;
    uint32_t count = 0;
    uint32_t reserve = 0;
    uint64_t hugePageBytes = 0;
  };
  struct Stats {
    uint64_t inUse = 0;        // capacity of the buffers handed out
    uint64_t peakInUse = 0;
    uint64_t allocations = 0;  // buffers allocated (not served from the free lists)
    uint64_t waits = 0;        // requests that had to wait
  };

  // The sizes in any order; one whose count and reserve are both zero is left out.
  explicit BufferPool(std::vector<SizeClass> classes);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer with room for `size` bytes, waiting while its size has none left (or the budget
  // none, while larger requests are out); `urgent` lets it use the reserve. A request larger
  // than the largest size never waits. An empty buffer once the pool is closed or `cancelled` says so. Both
  // predicates are asked again whenever a buffer comes back or notifyWaiters is called, under
  // the pool's lock: they must only read state that needs no lock of its own (atomics).
  PooledBuffer acquire(size_t size, const std::function<bool()>& urgent = {},
                       const std::function<bool()>& cancelled = {});
  // The same without waiting: an empty buffer when none is to be had now.
  PooledBuffer tryAcquire(size_t size, bool urgent = false);
  // Called (without the pool's lock) by a request each time it is about to wait, after it is
  // counted as waiting: whoever holds buffers that are only waiting for a push (bytes queued
  // for a disk write, say) hands them on now. Set before the first acquire.
  void setStarvedHook(std::function<void()> hook) { starved_ = std::move(hook); }
  // True while some request waits for a buffer.
  bool hasWaiters() const;
  // Wakes every waiter to ask its predicates again (after the state they read changed).
  void notifyWaiters();
  // Frees the buffers no one holds (the budget stays: later requests allocate them again), for
  // a holder whose next steps need memory of another kind.
  void releaseIdle();
  // Ends every wait, and every later acquire, with an empty buffer. Buffers still held may be
  // given back as usual.
  void close();

  // The most the pool ever holds: every size's capacity times its count and reserve.
  uint64_t limit() const;
  // The largest size a request may have and still be served from the pool's own buffers.
  uint64_t largestCapacity() const;
  Stats stats() const;

 private:
  friend class PooledBuffer;
  struct Size {
    SizeClass shape;
    uint32_t held = 0;  // allocated: handed out or free
    uint32_t inUse = 0;
    uint32_t waiters = 0;  // requests of this size waiting
    std::vector<Bytes> free;
  };
  // Under mutex_: the size that serves a request of `size` bytes, or sizes_.size() for one
  // larger than every size.
  size_t sizeFor(size_t size) const;
  // Under mutex_: a buffer when the request can be served now.
  bool tryGrant(size_t size, bool urgent, PooledBuffer* out);
  void giveBack(Bytes bytes, int sizeClass, uint64_t charged);

  std::vector<Size> sizes_;  // by capacity
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::function<void()> starved_;
  uint64_t limit_ = 0;
  uint32_t waiters_ = 0;         // every waiting request
  uint32_t oversizeHeld_ = 0;    // requests larger than every size, handed out
  uint64_t wakes_ = 0;           // wake-ups of the waiters so far
  bool closed_ = false;
  Stats stats_;
};

}  // namespace brimlow
