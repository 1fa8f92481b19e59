#pragma once
// Backing long-lived buffers by the system's huge pages. The first touch of memory costs a page
// fault for every 4 KiB page, and under a hypervisor each fault costs about 10 us: the few
// dozen MiB of a backup's chunk buffers, touched once as the pool hands them out, came to
// several percent of the backup's processor time. A huge page is one fault for 2 MiB. It is
// resident whole, though, so only bytes that are certain to be used are worth one.
//
// While a HugePageScope lives on a thread, an allocation of at least kHugePageSize bytes that
// the thread makes through operator new (a byte vector's reserve, say) is a mapping of its own
// that starts on a huge-page boundary, and its first `hugeBytes`, in whole huge pages, are
// offered to the system for huge pages (madvise; a system that has none gives ordinary pages).
// It is deleted as any other, and unmapped then. Builds with a sanitizer keep the library's
// operator new and delete, and the scope does nothing there.
#include <cstddef>

namespace brimlow {

inline constexpr size_t kHugePageSize = 2097152;

class HugePageScope {
 public:
  explicit HugePageScope(size_t hugeBytes);
  ~HugePageScope();
  HugePageScope(const HugePageScope&) = delete;
  HugePageScope& operator=(const HugePageScope&) = delete;

 private:
  size_t previous_;
};

}  // namespace brimlow
