#include "core/ResticRepository.h"

namespace brimlow {

// Finishing or cleaning up an interrupted write needs the repository writers; until they exist
// there is nothing that could have been interrupted.
VoidResult ResticRepository::recoverInterruptedWriteIfNeeded() { return VoidResult::success(); }

}  // namespace brimlow
