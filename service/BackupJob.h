#pragma once
// The backup job: every configured source into its own new snapshot, one after the other,
// each through a makeBackupWork item with the patterns of the source's own exclude preset.

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "service/AppSettings.h"
#include "service/JobWork.h"

namespace brimlow {

// The job's work item. `config` is the caller's copy of the shared configuration; the item
// points it at the settings' repository ("tray:" + path as the credential id) and stores the
// settings' password in `vault` under that id before the first source. Throws the first failing
// source's "Backup failed: " error; the sources after it are not attempted. Sources whose
// snapshots left entries out make it end with BackupIncomplete, counting all of them, after
// the last source.
TaskWork backupAllSourcesWork(std::shared_ptr<ResticCredentialVault> vault,
                              RepositoryConfig config, AppSettings settings);

// The patterns of an exclude preset ("None", "Standard", "Temp only", "Developer", "Media"),
// matched only against the entries below a source. An empty name is "Standard"; an unknown name
// gives nullopt.
std::optional<std::vector<std::string>> excludePresetPatterns(const QString& presetName);

}  // namespace brimlow
