#include "core/HugePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace brimlow {
namespace {

// The leading bytes of the thread's next large allocation to back by huge pages; 0 outside a
// scope.
thread_local size_t hugeBytesWanted = 0;

}  // namespace

HugePageScope::HugePageScope(size_t hugeBytes) : previous_(hugeBytesWanted) {
  hugeBytesWanted = hugeBytes / kHugePageSize * kHugePageSize;
}

HugePageScope::~HugePageScope() { hugeBytesWanted = previous_; }

}  // namespace brimlow

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// The program's operator new and delete: the library's (malloc with the new-handler loop, then
// bad_alloc; free), except for an allocation made inside a HugePageScope. That one is a mapping
// of its own, aligned to a huge page and unmapped when it is deleted: placed inside the
// allocator's heap, the advice would outlive the buffer and bring huge pages to whatever the
// heap holds there later. Such blocks are few (a pool's buffers), so a list finds them; only a
// pointer on a huge-page boundary is looked for in it.
struct MappedBlock {
  void* start;
  size_t length;
};

std::mutex& mappedMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::vector<MappedBlock>& mappedBlocks() {
  static auto* blocks = new std::vector<MappedBlock>;
  return *blocks;
}

void* mapHugeAligned(size_t size, size_t hugeBytes) {
  constexpr size_t kHuge = brimlow::kHugePageSize;
  const size_t length = (size + kHuge - 1) / kHuge * kHuge;
  void* mapped = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = (base + kHuge - 1) / kHuge * kHuge;
  if (start > base) ::munmap(mapped, start - base);
  if (const size_t tail = base + length + kHuge - (start + length); tail != 0) {
    ::munmap(reinterpret_cast<void*>(start + length), tail);
  }
  void* block = reinterpret_cast<void*>(start);
  try {
    std::lock_guard<std::mutex> lock(mappedMutex());
    mappedBlocks().push_back(MappedBlock{block, length});
  } catch (...) {
    ::munmap(block, length);
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  ::madvise(block, hugeBytes < length ? hugeBytes : length, MADV_HUGEPAGE);
#endif
  return block;
}

bool unmapIfMapped(void* p) {
  if (reinterpret_cast<uintptr_t>(p) % brimlow::kHugePageSize != 0) return false;
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(mappedMutex());
    std::vector<MappedBlock>& blocks = mappedBlocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].start == p) {
        length = blocks[i].length;
        blocks[i] = blocks.back();
        blocks.pop_back();
        break;
      }
    }
  }
  if (length == 0) return false;
  ::munmap(p, length);
  return true;
}

}  // namespace

void* operator new(std::size_t size) {
  const size_t huge = brimlow::hugeBytesWanted;
  if (huge != 0 && size >= brimlow::kHugePageSize) {
    // Within the scope, so that the list's own growth is an ordinary allocation.
    brimlow::HugePageScope ordinary(0);
    if (void* p = mapHugeAligned(size, huge)) return p;
  }
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  if (p == nullptr || unmapIfMapped(p)) return;
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
