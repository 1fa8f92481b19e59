#pragma once
// Keeping passwords out of core dumps. A core dump of a program that holds a repository
// password gives the password to whoever reads the dump (a crash reporter, a support upload);
// the window program therefore asks the system not to dump it at all, and the buffers that keep
// a password for the life of the process live in pages that are left out of any dump. All
// functions are safe to call from any thread.

#include <cstddef>
#include <new>

namespace brimlow::platform {

// Asks the system not to write core dumps of this process (prctl(PR_SET_DUMPABLE, 0), which
// also keeps other processes of the same user from attaching to it). False when it refused.
bool stopCoreDumps();

// `bytes` rounded up to whole pages of private memory, marked to be left out of core dumps
// (madvise MADV_DONTDUMP; a kernel without it gives ordinary pages). Null when the memory
// cannot be had. Released with releaseUndumpedPages and the same size.
void* mapUndumpedPages(size_t bytes);
void releaseUndumpedPages(void* pages, size_t bytes);

// An allocator over those pages, for the containers that hold a password. Every allocation
// takes at least a page: meant for a handful of small buffers, not for bulk data.
template <typename T>
struct UndumpedAllocator {
  using value_type = T;
  UndumpedAllocator() = default;
  template <typename U>
  UndumpedAllocator(const UndumpedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = mapUndumpedPages(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { releaseUndumpedPages(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const UndumpedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace brimlow::platform
