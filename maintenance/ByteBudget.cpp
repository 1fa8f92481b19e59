/*
 * Counts granted bytes against a limit under one mutex: acquire blocks until its request fits, and
 * a Grant's reset or destructor returns the bytes through release, which wakes the waiters.
 */
#include "maintenance/ByteBudget.h"

#include <algorithm>
#include <utility>

namespace brimlow {

ByteBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Grant& ByteBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Grant::reset() {
  // Both fields are cleared as they are read, so a destructor running after a reset gives nothing
  // back twice.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(std::exchange(bytes_, 0));
}

ByteBudget::Grant ByteBudget::acquire(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An oversized grant can push inFlight_ past limit_; the min keeps the subtraction from
  // wrapping: with limit 100 and 150 out, 0 is left.
  const auto fits = [&] { return inFlight_ == 0 || bytes <= limit_ - std::min(limit_, inFlight_); };
  if (!fits()) {
    ++waiters_;
    released_.wait(lock, fits);
    --waiters_;
  }
  inFlight_ += bytes;
  peak_ = std::max(peak_, inFlight_);
  return Grant(this, bytes);
}

void ByteBudget::release(uint64_t bytes) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ -= bytes;
    wake = waiters_ != 0;
  }
  // Waiters want different amounts, so all wake and test their own.
  if (wake) released_.notify_all();
}

uint64_t ByteBudget::inFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_;
}

uint64_t ByteBudget::peakInFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

}  // namespace brimlow
