/*
 * Turns off core dumps for the process, and maps private pages that it asks the kernel to leave
 * out of dumps; mapping and release round the size through the same helper, so they agree on the
 * length.
 */
#include "platform/UndumpedMemory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace brimlow::platform {
namespace {

size_t roundedToPages(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Zero bytes still take a page, because mmap refuses a length of zero. With 4096-byte pages,
  // 4097 gives 8192.
  return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

}  // namespace

bool stopCoreDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

void* mapUndumpedPages(size_t bytes) {
  const size_t size = roundedToPages(bytes);
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  // Kernels before 3.4 refuse the advice; the pages still serve, dumped like any others.
  ::madvise(pages, size, MADV_DONTDUMP);
  return pages;
}

void releaseUndumpedPages(void* pages, size_t bytes) {
  if (pages != nullptr) ::munmap(pages, roundedToPages(bytes));
}

}  // namespace brimlow::platform
