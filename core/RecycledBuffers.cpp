#include "core/RecycledBuffers.h"

#include <utility>
#include <vector>

namespace brimlow {

namespace {

struct GiveBack {
  std::shared_ptr<RecycledBuffers> to;
  void operator()(Bytes* bytes) const {
    to->give(std::move(*bytes));
    delete bytes;
  }
};

}  // namespace

Bytes RecycledBuffers::take(size_t size) {
  Bytes bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto fit = byCapacity_.lower_bound(size);
    if (fit != byCapacity_.end() && fit->first / 2 <= size) {
      bytes = std::move(*fit->second);
      byAge_.erase(fit->second);
      total_ -= fit->first;
      byCapacity_.erase(fit);
    }
  }
  // A kept vector still has the size of the blob it last held: shrinking it touches nothing,
  // and growing it fills only the part beyond that size.
  bytes.resize(size);
  return bytes;
}

void RecycledBuffers::give(Bytes&& bytes) {
  const size_t capacity = bytes.capacity();
  if (capacity == 0) return;
  // Freed after the lock is let go.
  std::vector<Bytes> freed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (capacity > budget_) {
    freed.push_back(std::move(bytes));
    return;
  }
  while (total_ + capacity > budget_) {
    const auto oldest = std::prev(byAge_.end());
    auto [first, last] = byCapacity_.equal_range(oldest->capacity());
    while (first->second != oldest) ++first;
    total_ -= first->first;
    byCapacity_.erase(first);
    freed.push_back(std::move(*oldest));
    byAge_.erase(oldest);
  }
  byAge_.push_front(std::move(bytes));
  byCapacity_.emplace(capacity, byAge_.begin());
  total_ += capacity;
}

std::shared_ptr<const Bytes> RecycledBuffers::share(std::shared_ptr<RecycledBuffers> buffers,
                                                    Bytes&& bytes) {
  return std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), GiveBack{std::move(buffers)});
}

uint64_t RecycledBuffers::keptBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace brimlow
