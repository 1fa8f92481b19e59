#pragma once
// The mount controller: presents one snapshot of a repository as a read-only folder served by
// our file-system runtime and takes it down again. The task service owns exactly one controller
// for its whole life and calls mount, unmount and isMounted on its GUI thread; a mount runs its
// whole sequence (runtime load, driver check, key unlock, index load, complete listing of the
// snapshot, file-system creation, dispatcher start) synchronously on the caller's thread.
//
// Only one snapshot is mounted at a time: a new mount first takes the current one down, even
// when the new one then fails. A failed mount leaves nothing behind (runtime unloaded,
// repository closed, no registry entry, the folder unmounted).
//
// Thread safety: every public member takes the controller's mutex for its whole run, so they
// may be called from any thread; the dispatcher threads never touch the controller. Not
// copyable or movable. The destructor behaves as unmount.

#include <memory>
#include <mutex>
#include <string>

#include "maintenance/RepositoryConfig.h"
#include "mount/MountEnvironment.h"

namespace brimlow {

class ResticCredentialVault;
class MountSession;

// What mount returns.
struct MountResult {
  // The snapshot is mounted.
  bool ok = false;
  // Empty on success; otherwise the reason, as the user is shown it (UTF-8).
  std::string errorText;
  // The mounted drive letter on success, 0 otherwise.
  char16_t driveLetter = 0;
  // The folder the drive letter stands for on this platform (UTF-8), empty on failure: the
  // window tells the user where to look.
  std::string mountFolder;
};

class SnapshotMount {
 public:
  // The real runtime search, loader, driver service and mount folders.
  SnapshotMount();
  // Everything the sequence reaches outside the process comes from `environment` (tests pass
  // fakes; the benchmark passes its own mount folder).
  explicit SnapshotMount(MountEnvironment environment);
  ~SnapshotMount();
  SnapshotMount(const SnapshotMount&) = delete;
  SnapshotMount& operator=(const SnapshotMount&) = delete;

  // Mounts `snapshotId` of the repository in `config` (the password is taken from `vault`
  // under the config's credential id, or its path when the id is empty) as `driveLetter`.
  // `subPath` is only recorded ("/" when empty): the drive shows the whole snapshot.
  // `volumeLabel` empty means "Brimlow".
  MountResult mount(const RepositoryConfig& config,
                    const std::shared_ptr<ResticCredentialVault>& vault,
                    const std::string& snapshotId, char16_t driveLetter,
                    const std::string& subPath, const std::u16string& volumeLabel);

  // Takes the active mount down, promptly, whatever files are still open on it; nothing
  // happens when none is active.
  void unmount();

  // A snapshot is mounted. A mount ended from outside (the folder unmounted by another
  // program) is taken down here and answers false.
  bool isMounted();

 private:
  // Takes `current_` down; the caller holds `mutex_`.
  void stopCurrent();

  MountEnvironment environment_;
  std::mutex mutex_;
  std::unique_ptr<MountSession> current_;
};

}  // namespace brimlow
