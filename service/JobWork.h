#pragma once
// The factories of the repository jobs' work items. Each takes its arguments by value and
// returns a TaskWork that runs nothing until it is invoked; every engine call then goes through
// a fresh ResticRepositoryAccessor over the captured vault, which opens the repository for that
// call and drops it afterwards. A failed engine call is thrown as a std::runtime_error whose text
// is the job's prefix ("Backup failed: ", "Check failed: ", "Restore failed: ",
// "Dry-run failed: ", "Prune failed: ", "Unlock failed: ") and the engine's message; a cancel
// seen at a checkpoint returns normally.

#include <cstdint>
#include <memory>
#include <string>

#include "core/ResticCredentialVault.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/RepositoryConfig.h"
#include "service/JobParams.h"
#include "service/TaskWork.h"

namespace brimlow {

using VaultPtr = std::shared_ptr<const ResticCredentialVault>;

// The files of one or more backups stored as they were read while something changed them: a
// warning the job's line carries after the rest, " | N files changed while read (first:
// PATH)" ("" when there were none).
struct ChangedWhileRead {
  uint64_t count = 0;
  std::string firstPath;
  // The counts add up; the first file stays this one's when it has one.
  ChangedWhileRead followedBy(const ChangedWhileRead& later) const;
  std::string note() const;
};

// What a backup of one source tells its caller besides its line: the line without the note of
// the files changed while read, and those files.
struct BackupReport {
  std::string snapshotLine;
  ChangedWhileRead changed;
};

// Backs up one source; ends with "Snapshot %s - %llu files, %s | %llu new, %llu changed", and
// the note of the files changed while read. A snapshot that left entries out ends the item with
// BackupIncomplete instead (the note after its text). `report`, when given, receives what the
// caller of several sources needs to put their notes together.
TaskWork makeBackupWork(VaultPtr vault, RepositoryConfig config, BackupParams params,
                        std::shared_ptr<BackupReport> report = nullptr);

// The end of a backup whose snapshot was written without some entries: how many were left out
// and the first of them. The text is "Backup incomplete: N entries could not be read (first:
// PATH: reason)", and the note of the files changed while read when there were any.
class BackupIncomplete : public TaskIncomplete {
 public:
  BackupIncomplete(uint64_t count, std::string firstPath, std::string firstReason,
                   ChangedWhileRead changed = {});
  uint64_t count() const { return count_; }
  const std::string& firstPath() const { return firstPath_; }
  const std::string& firstReason() const { return firstReason_; }
  const ChangedWhileRead& changed() const { return changed_; }
  // The same end after another source's incomplete backup too: the counts add up, the first
  // entry stays this one's. Its note is left out; withChanged gives the whole job's.
  BackupIncomplete followedBy(const BackupIncomplete& later) const;
  BackupIncomplete withChanged(ChangedWhileRead changed) const;

 private:
  uint64_t count_;
  std::string firstPath_;
  std::string firstReason_;
  ChangedWhileRead changed_;
};
// Checks every pack; damage found still ends normally, with the findings in the line.
TaskWork makeCheckWork(VaultPtr vault, RepositoryConfig config, CheckParams params);
// Restores a snapshot, or with `dryRun` lists its files. A restore that left entries out (the
// rest restored) ends with TaskIncomplete, its text the engine's "Restore incomplete: N entries
// could not be restored, first: PATH".
TaskWork makeRestoreWork(VaultPtr vault, RepositoryConfig config, RestoreParams params);
// Removes orphan packs and repacks (with `apply`); fails when packs could not be removed.
TaskWork makePruneWork(VaultPtr vault, RepositoryConfig config, DirectPruneOptions options);
// Removes stale lock files only; ends with "Removed %d stale locks" or "No stale locks".
TaskWork makeUnlockWork(VaultPtr vault, RepositoryConfig config);

// A byte count as a status line shows it: "%.1f MB", from 1024 MB on "%.1f GB".
std::string statusSizeText(uint64_t bytes);

// The backup's progress while the engine runs: 5 to 90 over the `total` files counted first
// (a count above it stays at 90), and the line "120 / 500 files, 35.2 MB  elapsed 1:05" (no
// elapsed part in the first second).
int backupProgressPercent(uint64_t files, uint64_t total);
std::string backupProgressLine(uint64_t files, uint64_t total, uint64_t bytes,
                               int64_t elapsedSeconds);
// The check's progress after `done` of `total` packs: 5 to 90, or 50 without a total.
int checkProgressPercent(int64_t done, int64_t total);

}  // namespace brimlow
