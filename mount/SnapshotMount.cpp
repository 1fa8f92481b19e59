#include "mount/SnapshotMount.h"

#include "core/ResticCredentialVault.h"

namespace brimlow {

// Placeholder until the mount sequence lands: the controller exists and answers, but refuses
// every mount with a clear reason.
class MountSession {};

SnapshotMount::SnapshotMount() : SnapshotMount(MountEnvironment{}) {}

SnapshotMount::SnapshotMount(MountEnvironment environment)
    : environment_(std::move(environment)) {}

SnapshotMount::~SnapshotMount() { unmount(); }

MountResult SnapshotMount::mount(const RepositoryConfig&,
                                 const std::shared_ptr<ResticCredentialVault>&,
                                 const std::string&, char16_t, const std::string&,
                                 const std::u16string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopCurrent();
  MountResult result;
  result.errorText = "Snapshot mount is not available in this build";
  return result;
}

void SnapshotMount::unmount() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopCurrent();
}

bool SnapshotMount::isMounted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ != nullptr;
}

void SnapshotMount::stopCurrent() { current_.reset(); }

}  // namespace brimlow
