#include "core/BufferPool.h"

#include <algorithm>
#include <cassert>

namespace brimlow {

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      bytes_(std::move(other.bytes_)),
      class_(std::exchange(other.class_, -1)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::exchange(other.pool_, nullptr);
    bytes_ = std::move(other.bytes_);
    class_ = std::exchange(other.class_, -1);
  }
  return *this;
}

void PooledBuffer::reset() {
  if (pool_ == nullptr) return;
  BufferPool* pool = std::exchange(pool_, nullptr);
  pool->giveBack(std::move(bytes_), std::exchange(class_, -1));
  bytes_ = Bytes();
}

BufferPool::BufferPool(std::vector<SizeClass> classes) {
  std::sort(classes.begin(), classes.end(),
            [](const SizeClass& a, const SizeClass& b) { return a.capacity < b.capacity; });
  for (const SizeClass& shape : classes) {
    Size size;
    size.shape = shape;
    sizes_.push_back(std::move(size));
  }
}

BufferPool::~BufferPool() {
  // Every buffer must be back: a holder outliving its pool would give back into freed memory.
  assert(stats_.inUse == 0);
}

uint64_t BufferPool::limit() const {
  uint64_t total = 0;
  for (const Size& size : sizes_) {
    total += size.shape.capacity * (uint64_t{size.shape.count} + size.shape.reserve);
  }
  return total;
}

uint64_t BufferPool::largestCapacity() const {
  return sizes_.empty() ? 0 : sizes_.back().shape.capacity;
}

size_t BufferPool::sizeFor(size_t size) const {
  auto fits = std::find_if(sizes_.begin(), sizes_.end(),
                           [&](const Size& s) { return s.shape.capacity >= size; });
  return static_cast<size_t>(fits - sizes_.begin());
}

bool BufferPool::tryGrant(size_t size, bool urgent, PooledBuffer* out) {
  const auto fits = sizes_.begin() + static_cast<std::ptrdiff_t>(sizeFor(size));
  if (fits == sizes_.end()) {
    // Larger than every size: served alone, once the largest size is not in use either, so
    // that such a request adds at most its own size to what the pool holds.
    if (oversizeHeld_ || (!sizes_.empty() && sizes_.back().inUse != 0)) return false;
    Bytes bytes;
    bytes.reserve(size);
    oversizeHeld_ = true;
    oversizeCharged_ = size;
    ++stats_.allocations;
    stats_.inUse += size;
    stats_.peakInUse = std::max(stats_.peakInUse, stats_.inUse);
    *out = PooledBuffer(this, std::move(bytes), -1);
    return true;
  }
  Size& s = *fits;
  const uint32_t allowed = s.shape.count + (urgent ? s.shape.reserve : 0);
  if (s.inUse >= allowed) return false;
  Bytes bytes;
  if (!s.free.empty()) {
    bytes = std::move(s.free.back());
    s.free.pop_back();
  } else {
    bytes.reserve(static_cast<size_t>(s.shape.capacity));
    ++s.held;
    ++stats_.allocations;
  }
  ++s.inUse;
  stats_.inUse += s.shape.capacity;
  stats_.peakInUse = std::max(stats_.peakInUse, stats_.inUse);
  *out = PooledBuffer(this, std::move(bytes), static_cast<int>(fits - sizes_.begin()));
  return true;
}

PooledBuffer BufferPool::acquire(size_t size, const std::function<bool()>& urgent,
                                 const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(mutex_);
  PooledBuffer granted;
  bool waited = false;
  const size_t index = sizeFor(size);
  uint32_t& sizeWaiters = index < sizes_.size() ? sizes_[index].waiters : oversizeWaiters_;
  for (;;) {
    if (closed_ || (cancelled && cancelled())) break;
    if (tryGrant(size, urgent && urgent(), &granted)) break;
    if (!waited) ++stats_.waits;
    waited = true;
    ++waiters_;
    ++sizeWaiters;
    bool sleep = true;
    if (starved_) {
      // Counted as waiting first: a holder that looks for waiters after this sees this one,
      // and one that looked before has already queued what the hook now pushes on.
      const uint64_t seen = wakes_;
      lock.unlock();
      starved_();
      lock.lock();
      // What came back (or was signalled) meanwhile would not wake this request any more.
      sleep = wakes_ == seen;
    }
    if (sleep) returned_.wait(lock);
    --waiters_;
    --sizeWaiters;
  }
  return granted;
}

bool BufferPool::hasWaiters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_ != 0;
}

PooledBuffer BufferPool::tryAcquire(size_t size, bool urgent) {
  std::lock_guard<std::mutex> lock(mutex_);
  PooledBuffer granted;
  if (!closed_) tryGrant(size, urgent, &granted);
  return granted;
}

void BufferPool::giveBack(Bytes bytes, int sizeClass) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sizeClass < 0) {
      stats_.inUse -= oversizeCharged_;
      oversizeHeld_ = false;
      wake = oversizeWaiters_ != 0;
      if (wake) ++wakes_;
    } else {
      Size& s = sizes_[static_cast<size_t>(sizeClass)];
      --s.inUse;
      // Only a request of this size can use it, or one larger than every size once the
      // largest size is all back.
      const bool largest = static_cast<size_t>(sizeClass) + 1 == sizes_.size();
      wake = s.waiters != 0 || (largest && s.inUse == 0 && oversizeWaiters_ != 0);
      if (wake) ++wakes_;
      stats_.inUse -= s.shape.capacity;
      // A buffer that grew beyond its size is let go rather than kept under a wrong count.
      if (bytes.capacity() == s.shape.capacity && !closed_) {
        s.free.push_back(std::move(bytes));
      } else {
        --s.held;
      }
    }
  }
  // Waking the others would only send them back to sleep.
  if (wake) returned_.notify_all();
}

void BufferPool::notifyWaiters() {
  // Taking the lock orders this wake-up after any waiter's check of its predicates.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakes_;
  }
  returned_.notify_all();
}

void BufferPool::releaseIdle() {
  std::vector<Bytes> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Size& size : sizes_) {
      size.held -= static_cast<uint32_t>(size.free.size());
      for (Bytes& bytes : size.free) idle.push_back(std::move(bytes));
      size.free.clear();
    }
  }
  // Freed outside the lock: giving back megabytes to the system takes a while.
}

void BufferPool::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ++wakes_;
    for (Size& size : sizes_) {
      size.held -= static_cast<uint32_t>(size.free.size());
      size.free.clear();
    }
  }
  returned_.notify_all();
}

BufferPool::Stats BufferPool::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

}  // namespace brimlow
