#include "service/BackupJob.h"

namespace brimlow {

TaskWork backupAllSourcesWork(std::shared_ptr<ResticCredentialVault>, RepositoryConfig,
                              AppSettings) {
  return {};
}
std::optional<std::vector<std::string>> excludePresetPatterns(const QString&) { return {}; }

}  // namespace brimlow
