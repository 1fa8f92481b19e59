#include "service/BackupJob.h"

#include <stdexcept>

#include "core/Logger.h"
#include "service/FileNames.h"
#include "service/RepositoryCredential.h"

namespace brimlow {

std::optional<std::vector<std::string>> excludePresetPatterns(const QString& presetName) {
  // Each pattern is matched against whole names below the source, never a part of one
  // (backup/ExcludeFilter.h): "Thumbs.db" leaves "Thumbs.db.txt" alone and ".gradle" leaves
  // "build.gradle". Patterns with "/" name folders by their place below the source.
  static const std::vector<std::string> kStandard = {
      // Thumbnail caches and folder settings of the desktops and file managers.
      "Thumbs.db", "ehthumbs.db", "desktop.ini", ".DS_Store", "._*", ".thumbnails",
      ".cache/thumbnails", ".directory",
      // Trash folders: the home folder's and those on other volumes.
      ".local/share/Trash", ".Trash-*", ".Trashes", "$RECYCLE.BIN",
  };
  static const std::vector<std::string> kTempOnly = {
      "*.tmp", "*.temp", "*.swp", "*.swo", "*~", "~$*", ".~lock.*#", "*.part",
  };
  static const std::vector<std::string> kDeveloper = {
      "node_modules", "__pycache__", "*.pyc", "*.o", "*.obj", ".gradle", ".tox", ".venv",
      "build/*", "*/build/*", "target/*", "*/target/*", "cmake-build-*",
  };
  static const std::vector<std::string> kMedia = {
      "*.mp3", "*.flac", "*.wav", "*.aac", "*.ogg", "*.opus", "*.m4a", "*.wma",
      "*.mp4", "*.mkv", "*.avi", "*.mov", "*.wmv", "*.webm", "*.m4v", "*.mpg", "*.mpeg",
  };
  if (presetName.isEmpty() || presetName == QLatin1String("Standard")) return kStandard;
  if (presetName == QLatin1String("None")) return std::vector<std::string>();
  if (presetName == QLatin1String("Temp only")) return kTempOnly;
  if (presetName == QLatin1String("Developer")) return kDeveloper;
  if (presetName == QLatin1String("Media")) return kMedia;
  return std::nullopt;
}

TaskWork backupAllSourcesWork(std::shared_ptr<ResticCredentialVault> vault,
                              RepositoryConfig config, AppSettings settings) {
  return [vault = std::move(vault), config = std::move(config), settings = std::move(settings)](
             std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) mutable {
    // A job never runs on the repository of an earlier configuration.
    if (settings.repoPath.isEmpty()) {
      throw std::runtime_error("Backup failed: No repository configured");
    }
    config = storeRepositoryPassword(*vault, settings.repoPath, settings.password);
    const VaultPtr shared = vault;
    // A source whose snapshot left entries out does not stop the sources after it; the job
    // ends incomplete once all have run. The files changed while read are a warning each
    // source's line carries; the job's last line carries them for all sources.
    std::optional<BackupIncomplete> incomplete;
    ChangedWhileRead changed;
    std::string lastSnapshotLine;
    std::string lastLineNote;
    for (qsizetype i = 0; i < settings.sources.size(); ++i) {
      if (cancel->load()) break;
      const QString preset = settings.sourceExcludes.value(i);
      std::optional<std::vector<std::string>> patterns = excludePresetPatterns(preset);
      if (!patterns) {
        // Only a hand-edited store holds other names; back the source up with the default
        // rather than not at all.
        Logger::instance().log("Backup", LogWarning,
                               "backupAllSourcesWork: unknown exclude preset '%s', using Standard",
                               preset.toUtf8().constData());
        patterns = excludePresetPatterns(QString());
      }
      BackupParams params;
      params.sourcePath = pathBytes(settings.sources[i]);
      params.options.useParent = true;
      // An entry that cannot be read is left out and named; the rest is still backed up.
      params.options.continueOnError = true;
      params.options.belowSourceExcludes = std::move(*patterns);
      auto report = std::make_shared<BackupReport>();
      try {
        makeBackupWork(shared, config, std::move(params), report)(percent, cancel, status);
      } catch (const BackupIncomplete& left) {
        incomplete = incomplete ? incomplete->followedBy(left) : left;
      }
      changed = changed.followedBy(report->changed);
      if (!report->snapshotLine.empty()) {
        lastSnapshotLine = report->snapshotLine;
        lastLineNote = report->changed.note();
      }
    }
    if (!cancel->load()) percent->store(100);
    if (incomplete) {
      const BackupIncomplete whole = incomplete->withChanged(changed);
      status->write(whole.what());
      throw whole;
    }
    // The last source's line already says it when it alone had such files.
    if (!lastSnapshotLine.empty() && changed.note() != lastLineNote && !cancel->load()) {
      status->write(lastSnapshotLine + changed.note());
    }
  };
}

}  // namespace brimlow
