#pragma once
// The parameter records of the factory-made work items (service/JobWork.h). The engine's own
// records (DirectBackupOptions, DirectPruneOptions, ForgetPolicy, RepositoryConfig) are used as
// they are. Plain values, copy freely.

#include <string>
#include <vector>

#include "backup/DirectBackupOptions.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"

namespace brimlow {

// One source backed up into one new snapshot.
struct BackupParams {
  std::string sourcePath;          // UTF-8 when the name is, bytes otherwise
  std::string snapshotRoot = "/";  // "/" puts the source's contents at the snapshot's root
  DirectBackupOptions options;     // `progress` is replaced by the work item's own
};

// 0 fast, 1 standard, 2 deep (kCheckMode*); the engine checks every pack the same way in each.
struct CheckParams {
  RepositoryCheckMode mode = kCheckModeFast;
};

struct RestoreParams {
  std::string snapshotId;
  std::string targetPath;  // created when absent
  // Snapshot paths to restore (empty: everything) and to leave out (they win over includes).
  std::vector<std::string> includeFilters;
  std::vector<std::string> excludeFilters;
  std::string overwrite = "overwrite";  // "overwrite", "if-newer" or "never"
  // The snapshot's single top-level folder whose contents go straight into the target.
  std::string rootFolder;
  // List the snapshot's files instead of restoring them.
  bool dryRun = false;
};

}  // namespace brimlow
