#include "service/JobWork.h"

namespace brimlow {

TaskWork makeBackupWork(VaultPtr, RepositoryConfig, BackupParams) { return {}; }
TaskWork makeCheckWork(VaultPtr, RepositoryConfig, CheckParams) { return {}; }
TaskWork makeRestoreWork(VaultPtr, RepositoryConfig, RestoreParams) { return {}; }
TaskWork makePruneWork(VaultPtr, RepositoryConfig, DirectPruneOptions) { return {}; }
TaskWork makeUnlockWork(VaultPtr, RepositoryConfig) { return {}; }
std::string statusSizeText(uint64_t) { return {}; }

}  // namespace brimlow
