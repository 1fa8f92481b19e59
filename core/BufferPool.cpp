#include "core/BufferPool.h"

#include <algorithm>
#include <cassert>

#include "core/HugePages.h"

namespace brimlow {

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      bytes_(std::move(other.bytes_)),
      class_(std::exchange(other.class_, -1)),
      charged_(std::exchange(other.charged_, 0)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::exchange(other.pool_, nullptr);
    bytes_ = std::move(other.bytes_);
    class_ = std::exchange(other.class_, -1);
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

void PooledBuffer::reset() {
  if (pool_ == nullptr) return;
  BufferPool* pool = std::exchange(pool_, nullptr);
  pool->giveBack(std::move(bytes_), std::exchange(class_, -1), std::exchange(charged_, 0));
  bytes_ = Bytes();
}

BufferPool::BufferPool(std::vector<SizeClass> classes) {
  std::sort(classes.begin(), classes.end(),
            [](const SizeClass& a, const SizeClass& b) { return a.capacity < b.capacity; });
  for (const SizeClass& shape : classes) {
    // A size that may hand out nothing would leave its requests waiting for ever; they go to
    // the next size up instead (or, above the largest, get memory of their own).
    if (shape.count == 0 && shape.reserve == 0) continue;
    Size size;
    size.shape = shape;
    sizes_.push_back(std::move(size));
    limit_ += shape.capacity * (uint64_t{shape.count} + shape.reserve);
  }
}

BufferPool::~BufferPool() {
  // Every buffer must be back: a holder outliving its pool would give back into freed memory.
  assert(stats_.inUse == 0);
}

uint64_t BufferPool::limit() const { return limit_; }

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
    // Larger than every size: its own memory, at once. Waiting for room would wait for
    // buffers that this very thread may hold, or a thread that waits for it.
    Bytes bytes;
    bytes.reserve(size);
    ++oversizeHeld_;
    ++stats_.allocations;
    stats_.inUse += size;
    stats_.peakInUse = std::max(stats_.peakInUse, stats_.inUse);
    *out = PooledBuffer(this, std::move(bytes), -1, size);
    return true;
  }
  Size& s = *fits;
  const uint32_t allowed = s.shape.count + (urgent ? s.shape.reserve : 0);
  if (s.inUse >= allowed) return false;
  // The counts alone keep what is handed out within the limit; only the bytes of large
  // requests can take it beyond, and an ordinary request then waits until they are back.
  if (!urgent && stats_.inUse + s.shape.capacity > limit_) return false;
  Bytes bytes;
  if (!s.free.empty()) {
    bytes = std::move(s.free.back());
    s.free.pop_back();
  } else {
    HugePageScope huge(static_cast<size_t>(s.shape.hugePageBytes));
    bytes.reserve(static_cast<size_t>(s.shape.capacity));
    ++s.held;
    ++stats_.allocations;
  }
  ++s.inUse;
  stats_.inUse += s.shape.capacity;
  stats_.peakInUse = std::max(stats_.peakInUse, stats_.inUse);
  *out = PooledBuffer(this, std::move(bytes), static_cast<int>(fits - sizes_.begin()),
                      s.shape.capacity);
  return true;
}

PooledBuffer BufferPool::acquire(size_t size, const std::function<bool()>& urgent,
                                 const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(mutex_);
  PooledBuffer granted;
  bool waited = false;
  const size_t index = sizeFor(size);
  // A request larger than every size is served at once and never counts as waiting here.
  uint32_t none = 0;
  uint32_t& sizeWaiters = index < sizes_.size() ? sizes_[index].waiters : none;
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

void BufferPool::giveBack(Bytes bytes, int sizeClass, uint64_t charged) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While large requests are out, a waiter of any size may be waiting for room in the budget
    // rather than for a buffer of its size.
    const bool budgetShort = oversizeHeld_ != 0;
    stats_.inUse -= charged;
    if (sizeClass < 0) {
      --oversizeHeld_;
      wake = waiters_ != 0;
    } else {
      Size& s = sizes_[static_cast<size_t>(sizeClass)];
      --s.inUse;
      // Otherwise only a request of this size can use it.
      wake = s.waiters != 0 || (budgetShort && waiters_ != 0);
      // A buffer that grew beyond its size is let go rather than kept under a wrong count.
      if (bytes.capacity() == s.shape.capacity && !closed_) {
        s.free.push_back(std::move(bytes));
      } else {
        --s.held;
      }
    }
    if (wake) ++wakes_;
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
