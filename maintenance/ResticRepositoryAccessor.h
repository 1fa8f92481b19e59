#pragma once
// The door through which the task service's jobs and data requests and the setup wizard reach
// the engine. Every method takes a RepositoryConfig, opens the repository afresh with the
// password that the shared credential vault holds for the configuration's credential id, runs
// one engine operation on that object, returns its result unchanged and drops the object (its
// index and caches go with it). Creating a repository is the one call that does not open.
//
// The accessor holds only the vault and caches nothing, so its methods may run on several
// threads at once; each call works on its own repository object. Password copies it makes
// (UTF-16 from the vault, UTF-8 for the engine) are wiped once used. No exception leaves a
// method. Log lines use the category "RepoAccessor".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackupOptions.h"
#include "core/RepositoryTypes.h"
#include "core/ResticCredentialVault.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"
#include "core/SnapshotInfo.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/RepositoryConfig.h"
#include "maintenance/Restore.h"

namespace brimlow {

class ResticRepositoryAccessor {
 public:
  explicit ResticRepositoryAccessor(std::shared_ptr<const ResticCredentialVault> vault);

  // An opened repository, moved into the result. Errors: code 1 "Repository path is empty",
  // the vault's code 2 "Password not found for credential", and the open error unchanged.
  // The listings, the statistics, check and restore open for reading (ResticRepository::open);
  // restore unlocks with ample memory (UnlockMemory).
  ResticResult<ResticRepository> openRepository(
      const RepositoryConfig& config,
      ResticRepository::OpenPurpose purpose = ResticRepository::OpenPurpose::Write,
      UnlockMemory unlockMemory = UnlockMemory::Compact) const;

  // ResticRepository::backupDirect on a freshly opened repository; `options` is a copy handed
  // on, progress callback included.
  ResticResult<DirectBackupResult> backupDirect(const RepositoryConfig& config,
                                                const std::string& sourcePath,
                                                const std::string& snapshotRoot,
                                                DirectBackupOptions options) const;

  // ResticRepository::initRepository with the configuration's path and the vault's password;
  // nothing is opened. Code 1 "Repository path is empty" before the vault is asked.
  VoidResult initRepository(const RepositoryConfig& config) const;

  ResticResult<std::vector<SnapshotFileInfo>> listSnapshotFiles(
      const RepositoryConfig& config, const std::string& snapshotId,
      const std::function<bool()>& cancel, std::function<void(int64_t, uint64_t)> progress) const;

  ResticResult<std::vector<SnapshotInfo>> listSnapshots(const RepositoryConfig& config) const;

  // Restores a snapshot into `target` (maintenance/Restore.h has the whole contract). `dryRun`
  // is not read: a dry run is served by listing the snapshot's files instead.
  VoidResult restoreSnapshot(const RepositoryConfig& config, const std::string& snapshotId,
                             const std::string& target,
                             const std::vector<std::string>& includeFilters,
                             const std::vector<std::string>& excludeFilters,
                             const RestoreOverwriteMode& overwrite,
                             std::function<void(const std::string&)> progress,
                             std::function<bool()> cancel, bool dryRun,
                             const std::string& rootFolder) const;

  // The statistics and maintenance operations, each on a freshly opened repository
  // (ResticRepositoryAccessorMaintenance.cpp). The callbacks are copies handed on.
  ResticResult<RepositoryStats> getRepositoryStats(const RepositoryConfig& config) const;
  ResticResult<nlohmann::json> checkRepository(const RepositoryConfig& config,
                                               RepositoryCheckMode mode,
                                               std::function<void(int64_t, int64_t)> progress,
                                               std::function<bool()> cancel) const;
  ResticResult<nlohmann::json> pruneOrphanPacks(const RepositoryConfig& config,
                                                const DirectPruneOptions& options) const;
  // The number of snapshots deleted.
  ResticResult<int32_t> forgetSnapshots(const RepositoryConfig& config, const ForgetPolicy& policy,
                                        const std::string& protectTag) const;
  // Removes only the stale lock files (backup/RepoLock.h has the rules), never a live one; the
  // number removed.
  ResticResult<int32_t> removeStaleLocks(const RepositoryConfig& config) const;
  // The snapshot gets a new id, stored in `newSnapshotId` (when given) once the new snapshot
  // file is written.
  VoidResult tagSnapshot(const RepositoryConfig& config, const std::string& snapshotId,
                         const std::vector<std::string>& tags,
                         std::string* newSnapshotId = nullptr) const;

 private:
  std::shared_ptr<const ResticCredentialVault> vault_;
};

// The strict UTF-16 to UTF-8 conversion: empty for an empty text and for any text that is not
// valid UTF-16 (an unpaired surrogate), instead of replacement characters. The lenient
// wideToUtf8 (core/Encoding.h) is the one used for passwords.
std::string wideToUtf8Strict(const std::u16string& text);

}  // namespace brimlow
