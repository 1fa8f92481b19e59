#pragma once
// A budget of bytes in flight, shared by the threads of one operation that each hold a few
// large buffers at a time (the check's blobs and trees): before a thread reads something of n
// bytes it takes a grant of n, and waits while the grants out and its own would pass the
// limit. A request larger than the whole limit is granted once nothing else is out, so it
// never waits for ever, and while it is out everyone else waits: memory then goes beyond the
// limit by that one request only.
//
// A grant is given back when it is destroyed; a thread holds at most one while it waits for
// none, so every wait ends when some holder finishes its one piece of work (or fails, since the
// grant goes with its scope).
//
// Thread-safe. Grants must be given back before the budget is destroyed.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brimlow {

class ByteBudget {
 public:
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() { reset(); }

    // Back to the budget now.
    void reset();

   private:
    friend class ByteBudget;
    Grant(ByteBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `bytes` fit (see above), then hands out the grant.
  Grant acquire(uint64_t bytes);

  uint64_t limit() const { return limit_; }
  // The bytes granted and not yet given back, and the most that ever were.
  uint64_t inFlight() const;
  uint64_t peakInFlight() const;

 private:
  void release(uint64_t bytes);

  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  uint64_t inFlight_ = 0;
  uint64_t peak_ = 0;
  uint32_t waiters_ = 0;
};

}  // namespace brimlow
