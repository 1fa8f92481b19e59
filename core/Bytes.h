#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace brimlow {
// Raw bytes: file contents, keys, ciphertexts, blobs.
using Bytes = std::vector<uint8_t>;
// A read-only view of bytes held elsewhere.
using ByteSpan = std::span<const uint8_t>;

// An allocator whose containers leave the room they grow by uninitialised.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Room for output that a library writes, such as a compressor's frame: sized to the most the
// output can take, of which a frame usually fills a fraction. Growing Bytes would clear all of
// it first, and the memory it touched would count for the process from then on; this only
// reserves it, and the pages the output never reaches are never touched.
using FrameBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;
}  // namespace brimlow
