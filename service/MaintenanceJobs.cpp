#include "service/MaintenanceJobs.h"

namespace brimlow {

TaskWork forgetAndPruneWork(VaultPtr, RepositoryConfig, QString) { return {}; }
TaskWork refreshSearchIndexWork(std::shared_ptr<sqlite3>, VaultPtr, RepositoryConfig) { return {}; }
TaskWork initRepositoryWork(VaultPtr, RepositoryConfig) { return {}; }

}  // namespace brimlow
