// The backup facade lives in its own unit: programs that only read or restore do not pull the
// backup engine in with it.

#include <exception>
#include <utility>

#include "backup/DirectBackup.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "maintenance/ResticRepositoryAccessorSupport.h"

namespace brimlow {

ResticResult<DirectBackupResult> ResticRepositoryAccessor::backupDirect(
    const RepositoryConfig& config, const std::string& sourcePath, const std::string& snapshotRoot,
    DirectBackupOptions options) const {
  using Result = ResticResult<DirectBackupResult>;
  try {
    ResticResult<ResticRepository> repository =
        openRepository(config, ResticRepository::OpenPurpose::Write,
                       unlockMemoryForBackup(config.repositoryPath));
    if (!repository.ok) return forwardError<DirectBackupResult>(repository);
    const DirectBackupOptions handedOn = std::move(options);
    return repository.value.backupDirect(sourcePath, snapshotRoot, handedOn);
  } catch (const std::exception& e) {
    return Result(boundaryError(e, "backupDirect", sourcePath));
  }
}

}  // namespace brimlow
