// The factory-made work items: backup of one source, check, restore (and its dry-run listing),
// prune and unlock.

#include "service/JobWork.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "maintenance/ResticRepositoryAccessor.h"

namespace brimlow {
namespace {

// One decimal in fixed notation with a full stop, whatever locale the program runs in.
std::string oneDecimal(double value) {
  // The callers pass byte counts already divided by 1048576, so at most about 17.6 trillion: 14
  // digits, the stop and one decimal make 16 characters. That is why 64 bytes are enough and the
  // error code in `result` is not looked at; a much larger double would need a longer buffer.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                    std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

// Stays in MB however large the value is: 5 GB reads "5120.0 MB". statusSizeText is the one that
// changes to GB.
std::string megabytesText(uint64_t bytes) {
  return oneDecimal(static_cast<double>(bytes) / 1048576.0) + " MB";
}

// Holds the pointer and not the flag's value, so each call sees a cancel set in the meantime. The
// flag must outlive the returned function.
std::function<bool()> cancelCheck(std::atomic<bool>* cancel) {
  return [cancel] { return cancel->load(); };
}

// Carries the message only; runBackup builds its own exception because it also wants the detail.
// [[noreturn]] tells the compiler that code after `if (!result.ok) fail(...)` runs only with a
// usable result.
[[noreturn]] void fail(const char* prefix, const ResticError& error) {
  throw std::runtime_error(prefix + error.message);
}

// A report count; a member of another type is the JSON library's type error.
int64_t reportCount(const nlohmann::json& report, const char* key) {
  // A missing key reads as 0, so a report without that member still gives a complete status line.
  const auto it = report.find(key);
  return it == report.end() ? 0 : it->get<int64_t>();
}

// The files and symbolic links below `source` (the source itself when it is one), counted as
// the engine will meet them: links to folders are not followed, and folders that cannot be
// listed are passed over. Only feeds the progress estimate.
uint64_t countSourceFiles(const std::string& source) {
  namespace fs = std::filesystem;
  // Error codes are used instead of exceptions because this is only an estimate: a source that
  // cannot be examined must not end the backup here. The engine is called afterwards in any case
  // and gives its own error.
  std::error_code ec;
  const fs::path root = utf8ToWidePath(source);
  // Looks at the link itself, so a source that is a link to a folder counts as 1 and is not
  // walked.
  const fs::file_status status = fs::symlink_status(root, ec);
  if (ec || !fs::exists(status)) return 0;
  if (!fs::is_directory(status)) return 1;
  uint64_t count = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk, and the count reached so far is returned as the
  // estimate.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    // is_directory follows links, so a link to a folder would pass for a folder; the is_symlink
    // test brings it back into the count. A folder holding a.txt, sub/b.txt and a link to sub
    // gives 3: the two files and the link, but not sub.
    if (!it->is_directory(statusError) || it->is_symlink(statusError)) ++count;
  }
  return count;
}

// The percent goes 1 while scanning, 3 once counted, 5 to 90 from the engine's progress, and 100
// when the snapshot exists. A cancel returns normally with 0, a failure throws runtime_error, and
// a snapshot with entries left out throws BackupIncomplete after the report has been filled.
void runBackup(const VaultPtr& vault, const RepositoryConfig& config, const BackupParams& params,
               std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status,
               BackupReport* report) {
  Logger& log = Logger::instance();
  log.log("Backup", LogInfo, "makeBackupWork: BEGIN \u2014 source=%s", params.sourcePath.c_str());
  const auto start = std::chrono::steady_clock::now();

  percent->store(1);
  status->write("Scanning source: " + params.sourcePath);
  // An empty folder or a source that could not be examined counts as 0; raising it to 1 keeps the
  // total usable as a divisor and in the "n / total" lines.
  const uint64_t total = std::max<uint64_t>(1, countSourceFiles(params.sourcePath));
  percent->store(3);
  status->write(std::to_string(total) + " files to back up");

  // `params` is const and belongs to the work item, so the callback is set on a copy.
  DirectBackupOptions options = params.options;
  // Captures by reference, including `start` and `total`, so the callback is valid only while this
  // function runs. It must not be kept by anything that outlives the backupDirect call.
  options.progress = [&](uint64_t bytes, uint64_t files) {
    // After a cancel the last percent and line stay as they are until the engine returns and the
    // cancelled state is written below.
    if (cancel->load()) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    const std::string line = backupProgressLine(files, total, bytes, elapsed);
    const int value = backupProgressPercent(files, total);
    percent->store(value);
    status->write(line);
  };

  if (cancel->load()) {
    percent->store(0);
    status->write("Backup cancelled");
    return;
  }
  const ResticRepositoryAccessor accessor(vault);
  const ResticResult<DirectBackupResult> result =
      accessor.backupDirect(config, params.sourcePath, params.snapshotRoot, std::move(options));
  // Tested before `result.ok`: an engine call that ends with an error after a cancel is told as
  // cancelled, not thrown as a failure. The same holds when it had already succeeded, and then
  // `report` is left untouched.
  if (cancel->load()) {
    percent->store(0);
    status->write("Backup cancelled");
    return;
  }
  if (!result.ok) {
    log.log("Backup", LogWarning, "makeBackupWork: FAILED \u2014 %s", result.error.message.c_str());
    // The detail names the file or folder concerned and the system's reason.
    const ResticError& error = result.error;
    throw std::runtime_error("Backup failed: " + error.message +
                             (error.detail.empty() ? "" : ": " + error.detail));
  }
  const DirectBackupResult& done = result.value;
  // substr takes what there is when the id has fewer than 8 characters.
  const std::string shortId = done.snapshotId.substr(0, 8);
  char line[256];
  std::snprintf(line, sizeof(line), "Snapshot %s - %llu files, %s | %llu new, %llu changed",
                shortId.c_str(), static_cast<unsigned long long>(done.totalFilesProcessed),
                statusSizeText(done.totalBytesProcessed).c_str(),
                static_cast<unsigned long long>(done.filesNew),
                static_cast<unsigned long long>(done.filesChanged));
  ChangedWhileRead changed;
  // Files that changed while being read do not make the backup incomplete: they add a note to the
  // line and a log warning, and the run still ends normally unless entries were also skipped.
  if (!done.changedWhileRead.empty()) {
    changed.count = done.changedWhileRead.size();
    changed.firstPath = done.changedWhileRead.front();
    log.log("Backup", LogWarning,
            "makeBackupWork: snapshot=%s, %zu files changed while they were read", shortId.c_str(),
            done.changedWhileRead.size());
  }
  // Filled before the skipped entries are looked at, because that branch throws: the caller can
  // then still read the snapshot line of an incomplete backup.
  if (report != nullptr) {
    report->snapshotLine = line;
    report->changed = changed;
  }
  // Set even when entries were left out, since the snapshot has been written by now.
  percent->store(100);
  status->write(line + changed.note());
  if (!done.skipped.empty()) {
    const SkippedEntry& first = done.skipped.front();
    log.log("Backup", LogWarning,
            "makeBackupWork: INCOMPLETE \u2014 snapshot=%s, %zu entries left out", shortId.c_str(),
            done.skipped.size());
    // The exception's text replaces the snapshot line just written, and already contains the note
    // on changed files, so the note is not appended again. Of the skipped entries only the first
    // is named; the others are just counted.
    BackupIncomplete incomplete(done.skipped.size(), first.path, first.reason, changed);
    status->write(incomplete.what());
    throw incomplete;
  }
  log.log("Backup", LogInfo, "makeBackupWork: SUCCESS \u2014 snapshot=%s", shortId.c_str());
}

// A cancel returns normally with percent 0. A check that could not be carried out throws, while
// bad packs found by a finished check are told in the status line without an exception.
void runCheck(const VaultPtr& vault, const RepositoryConfig& config, const CheckParams& params,
              std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) {
  Logger& log = Logger::instance();
  log.log("Check", LogInfo, "makeCheckWork: BEGIN \u2014 repo=%s", config.repositoryPath.c_str());
  percent->store(0);
  status->write("Checking repository...");
  // A cancel set before the start is caught here, so the repository is not opened for nothing.
  if (cancel->load()) {
    percent->store(0);
    status->write("Check cancelled");
    return;
  }
  // Called from up to eight pack-check threads at once: the percent is atomic and the sink
  // serialises the line.
  auto progress = [percent, status](int64_t done, int64_t total) {
    // Each call has its own buffer, which is what lets several threads format their lines at the
    // same time.
    char line[128];
    std::snprintf(line, sizeof(line), "Checking pack %lld / %lld", static_cast<long long>(done),
                  static_cast<long long>(total));
    percent->store(checkProgressPercent(done, total));
    status->write(line);
  };
  const ResticRepositoryAccessor accessor(vault);
  const ResticResult<nlohmann::json> result =
      accessor.checkRepository(config, params.mode, progress, cancelCheck(cancel));
  // As in runBackup, the cancel is tested before the result, so a check stopped half-way is not
  // reported as failed.
  if (cancel->load()) {
    percent->store(0);
    status->write("Check cancelled");
    return;
  }
  if (!result.ok) fail("Check failed: ", result.error);
  const nlohmann::json& report = result.value;
  const auto okIt = report.find("ok");
  // A report without "ok" counts as not ok, so the detailed line with the separate counts is
  // written rather than "all ok".
  const bool allOk = okIt != report.end() && okIt->get<bool>();
  // The longer form holds seven counts of at most 20 characters each and about 90 characters of
  // text, which fits in 256.
  char line[256];
  if (allOk) {
    std::snprintf(line, sizeof(line), "Checked %lld packs - all ok",
                  static_cast<long long>(reportCount(report, "checkedPacks")));
  } else {
    std::snprintf(line, sizeof(line),
                  "Checked %lld packs - %lld ok, %lld bad packs (%lld errs), %lld orphan, %lld "
                  "truncated, %lld metadata mismatches",
                  static_cast<long long>(reportCount(report, "checkedPacks")),
                  static_cast<long long>(reportCount(report, "okPacks")),
                  static_cast<long long>(reportCount(report, "badPacks")),
                  static_cast<long long>(reportCount(report, "badBlobs")),
                  static_cast<long long>(reportCount(report, "orphanPacks")),
                  static_cast<long long>(reportCount(report, "truncatedPacks")),
                  static_cast<long long>(reportCount(report, "metadataMismatches")));
  }
  percent->store(100);
  status->write(line);
  log.log("Check", LogInfo, "makeCheckWork: SUCCESS");
}

// Writes nothing to the restore target: it lists the snapshot through the accessor that runRestore
// made, adds up the sizes and shows each entry in the status.
void runDryRun(const ResticRepositoryAccessor& accessor, const RepositoryConfig& config,
               const RestoreParams& params, std::atomic<int>* percent, std::atomic<bool>* cancel,
               StatusSink* status) {
  percent->store(10);
  status->write("Dry-run: listing snapshot files...");
  const ResticResult<std::vector<SnapshotFileInfo>> listed =
      accessor.listSnapshotFiles(config, params.snapshotId, cancelCheck(cancel), {});
  if (cancel->load()) {
    percent->store(0);
    status->write("Dry-run cancelled");
    return;
  }
  if (!listed.ok) fail("Dry-run failed: ", listed.error);
  // 64-bit arithmetic: 80 * i overflows 32 bits from 26.8 million entries on.
  const int64_t count = static_cast<int64_t>(listed.value.size());
  uint64_t bytes = 0;
  for (int64_t i = 1; i <= count; ++i) {
    if (cancel->load()) return;
    const SnapshotFileInfo& entry = listed.value[static_cast<size_t>(i - 1)];
    bytes += entry.size;
    // Maps the entries onto 10 to 90: of 4 entries, the first gives 80 * 1 / 4 + 10 = 30 and the
    // last 90. The 100 is kept for the summary line.
    percent->store(static_cast<int>(80 * i / count + 10));
    status->write("Dry-run: " + std::to_string(i) + "/" + std::to_string(count) + " \u2014 " +
                  entry.path);
  }
  char line[128];
  std::snprintf(line, sizeof(line), "Dry-run complete: %lld files, %s",
                static_cast<long long>(count), megabytesText(bytes).c_str());
  percent->store(100);
  status->write(line);
}

// Ends in one of four ways: normally when done, normally with percent 0 when cancelled, with
// TaskIncomplete when part of the snapshot could not be restored, or with runtime_error when the
// restore failed.
void runRestore(const VaultPtr& vault, const RepositoryConfig& config, const RestoreParams& params,
                std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) {
  Logger& log = Logger::instance();
  log.log("Restore", LogInfo, "makeRestoreWork: BEGIN \u2014 snapshot=%s target=%s dryRun=%d",
          params.snapshotId.c_str(), params.targetPath.c_str(), params.dryRun ? 1 : 0);
  if (cancel->load()) {
    percent->store(0);
    status->write("Restore cancelled");
    return;
  }
  const ResticRepositoryAccessor accessor(vault);
  // Branches off before the first restore status is written; runDryRun handles its own percent,
  // cancel and errors.
  if (params.dryRun) {
    runDryRun(accessor, config, params, percent, cancel, status);
    return;
  }
  percent->store(5);
  status->write("Preparing restore: " + params.snapshotId);
  percent->store(20);
  status->write("Restoring to: " + params.targetPath);
  // The callback receives a path but no count or total, so there is nothing to compute a share
  // from: the percent stays at 50 and only the line moves.
  auto progress = [percent, status](const std::string& path) {
    percent->store(50);
    status->write("Restoring: " + path);
  };
  const VoidResult result = accessor.restoreSnapshot(
      config, params.snapshotId, params.targetPath, params.includeFilters, params.excludeFilters,
      params.overwrite, progress, cancelCheck(cancel), false, params.rootFolder);
  if (cancel->load()) {
    percent->store(0);
    status->write("Restore cancelled");
    return;
  }
  // Must come before the general failure test: an incomplete restore is also not ok, and fail
  // would turn it into a plain runtime_error, losing the difference between "partly restored" and
  // "failed".
  if (!result.ok && result.error.incomplete()) {
    // Everything else was restored: the line says how much is missing and where to look first.
    log.log("Restore", LogWarning, "makeRestoreWork: INCOMPLETE \u2014 %s (%s)",
            result.error.message.c_str(), result.error.detail.c_str());
    // 100 because the restore ran to its end; the exception tells the caller that something is
    // missing.
    percent->store(100);
    status->write(result.error.message);
    throw TaskIncomplete(result.error.message);
  }
  if (!result.ok) fail("Restore failed: ", result.error);
  percent->store(100);
  status->write("Restore completed");
  log.log("Restore", LogInfo, "makeRestoreWork: SUCCESS");
}

// Reads the statistics, has the engine remove the orphan packs, then turns the counts of its
// report into one line. With `options.apply` false and nothing removed, that line says it was a
// dry-run.
void runPrune(const VaultPtr& vault, const RepositoryConfig& config,
              const DirectPruneOptions& options, std::atomic<int>* percent,
              std::atomic<bool>* cancel, StatusSink* status) {
  Logger& log = Logger::instance();
  log.log("Prune", LogInfo, "makePruneWork: BEGIN \u2014 repo=%s", config.repositoryPath.c_str());
  percent->store(5);
  status->write("Analysing repository for prune...");
  const ResticRepositoryAccessor accessor(vault);
  // Only for the line: a failed read changes nothing.
  const ResticResult<RepositoryStats> stats = accessor.getRepositoryStats(config);
  // Without statistics the percent goes straight from 5 to 25.
  if (stats.ok) {
    percent->store(15);
    status->write("Repository: " + statusSizeText(stats.value.packBytes) + ", " +
                  std::to_string(stats.value.packCount) + " packs");
  }
  if (cancel->load()) return;
  percent->store(25);
  status->write("Identifying unreferenced blobs...");
  // pruneOrphanPacks is given no cancel check, so this is the last point at which a cancel keeps
  // the prune from starting. One that comes later is noticed once the call has returned.
  if (cancel->load()) return;
  percent->store(50);
  status->write("Removing orphan packs...");
  const ResticResult<nlohmann::json> result = accessor.pruneOrphanPacks(config, options);
  if (cancel->load()) return;
  if (!result.ok) fail("Prune failed: ", result.error);

  const nlohmann::json& report = result.value;
  const int64_t orphans = reportCount(report, "orphanPacks");
  const int64_t removed = reportCount(report, "removed");
  const int64_t failed = reportCount(report, "failed");
  // A negative count is raised to 0 first: cast to unsigned it would become an enormous size.
  const std::string unused =
      megabytesText(static_cast<uint64_t>(std::max<int64_t>(0, reportCount(report, "totalUnusedBytes"))));
  // Packs that were meant to go but are still there: the space was not freed.
  if (failed > 0) {
    // Thrown even when other packs were removed: with 5 orphans, 3 removed and 2 failed, the text
    // is "Prune failed: 2 of 5 orphan packs could not be removed".
    throw std::runtime_error("Prune failed: " + std::to_string(failed) + " of " +
                             std::to_string(orphans) + " orphan packs could not be removed");
  }
  char line[192];
  // The order of the tests matters. Removed packs come first; then no orphans at all; only with
  // orphans left in place does `apply` decide whether the line calls it a dry-run. So 4 orphans
  // and 0 removed without `apply` give "dry-run".
  if (removed > 0) {
    // Freed is what left the disk, not the unused bytes inside the packs that stay.
    const std::string freed = megabytesText(
        static_cast<uint64_t>(std::max<int64_t>(0, reportCount(report, "freedBytes"))));
    std::snprintf(line, sizeof(line), "Prune: removed %lld/%lld orphan packs, freed %s",
                  static_cast<long long>(removed), static_cast<long long>(orphans), freed.c_str());
  } else if (orphans <= 0) {
    std::snprintf(line, sizeof(line), "Prune: no orphan packs found");
  } else if (!options.apply) {
    std::snprintf(line, sizeof(line), "Prune: %lld orphan packs (%s unused), dry-run \u2014 nothing removed",
                  static_cast<long long>(orphans), unused.c_str());
  } else {
    std::snprintf(line, sizeof(line), "Prune: %lld orphan packs (%s unused), nothing removed",
                  static_cast<long long>(orphans), unused.c_str());
  }
  percent->store(100);
  status->write(line);
  log.log("Prune", LogInfo, "makePruneWork: SUCCESS");
}

// removeStaleLocks takes no cancel check, so a cancel counts only before it starts; once the locks
// are removed the result is reported as it is.
void runUnlock(const VaultPtr& vault, const RepositoryConfig& config, std::atomic<int>* percent,
               std::atomic<bool>* cancel, StatusSink* status) {
  Logger& log = Logger::instance();
  log.log("Unlock", LogInfo, "makeUnlockWork: BEGIN \u2014 repo=%s", config.repositoryPath.c_str());
  percent->store(10);
  status->write("Removing stale locks...");
  if (cancel->load()) {
    percent->store(0);
    status->write("Unlock cancelled");
    return;
  }
  const ResticResult<int32_t> removed = ResticRepositoryAccessor(vault).removeStaleLocks(config);
  if (!removed.ok) fail("Unlock failed: ", removed.error);
  char line[64];
  if (removed.value > 0) {
    std::snprintf(line, sizeof(line), "Removed %d stale locks", removed.value);
  } else {
    // Nothing to remove is a success too: the work ends at 100 and does not throw.
    std::snprintf(line, sizeof(line), "No stale locks");
  }
  percent->store(100);
  status->write(line);
  log.log("Unlock", LogInfo, "makeUnlockWork: SUCCESS");
}

}  // namespace

// The base class is initialised before the members, so its text is built from the parameters while
// they still hold their values; only then are they moved into the fields. Moving any of them
// earlier would leave gaps in the message. The note is empty when no file changed.
BackupIncomplete::BackupIncomplete(uint64_t count, std::string firstPath, std::string firstReason,
                                   ChangedWhileRead changed)
    : TaskIncomplete("Backup incomplete: " + std::to_string(count) +
                     " entries could not be read (first: " + firstPath + ": " + firstReason + ")" +
                     changed.note()),
      count_(count),
      firstPath_(std::move(firstPath)),
      firstReason_(std::move(firstReason)),
      changed_(std::move(changed)) {}

// Joins the results of two backups, this one being the earlier: 3 entries followed by 2 give 5,
// with this one's first path and reason. The changed files of both are left out of the new object;
// withChanged puts a joined record on it.
BackupIncomplete BackupIncomplete::followedBy(const BackupIncomplete& later) const {
  return BackupIncomplete(count_ + later.count_, firstPath_, firstReason_);
}

// Replaces the record of changed files and does not add to it. A new object is made because the
// message is composed in the constructor and has to include the new note.
BackupIncomplete BackupIncomplete::withChanged(ChangedWhileRead changed) const {
  return BackupIncomplete(count_, firstPath_, firstReason_, std::move(changed));
}

// The counts are added and the earliest known path is kept. When this record is empty its path
// says nothing, so the later one's is taken: 0 followed by 2 files starting with "b" gives 2 and
// "b".
ChangedWhileRead ChangedWhileRead::followedBy(const ChangedWhileRead& later) const {
  ChangedWhileRead both;
  both.count = count + later.count;
  both.firstPath = count != 0 ? firstPath : later.firstPath;
  return both;
}

// Starts with its own separator, so callers can append it to a finished line without testing the
// count: with no changed files the line stays as it was.
std::string ChangedWhileRead::note() const {
  if (count == 0) return {};
  return " | " + std::to_string(count) + " files changed while read (first: " + firstPath + ")";
}

// The unit is chosen before rounding: 1572864 bytes give "1.5 MB", 1610612736 give "1.5 GB", and a
// value just under 1024 MB can read "1024.0 MB". GB is the largest unit, so 2 TB read "2048.0 GB".
std::string statusSizeText(uint64_t bytes) {
  const double megabytes = static_cast<double>(bytes) / 1048576.0;
  if (megabytes >= 1024.0) return oneDecimal(megabytes / 1024.0) + " GB";
  return oneDecimal(megabytes) + " MB";
}

// Starts at 5 and spreads the files over 85 points: 50 of 200 give 21 + 5 = 26, the division
// dropping the fraction. `total` is an estimate that the engine may exceed, so 300 of 200 would
// give 132 and is held at 90; the rest is left for the end of the run.
int backupProgressPercent(uint64_t files, uint64_t total) {
  if (total == 0) total = 1;
  return static_cast<int>(std::min<uint64_t>(90, files * 85 / total + 5));
}

// For example 12 files of 200, 1572864 bytes and 75 seconds give "12 / 200 files, 1.5 MB  elapsed
// 1:15".
std::string backupProgressLine(uint64_t files, uint64_t total, uint64_t bytes,
                               int64_t elapsedSeconds) {
  std::string line = std::to_string(files) + " / " + std::to_string(total) + " files, " +
                     statusSizeText(bytes);
  // Left out during the first second. Minutes are not carried into hours: 3725 seconds read
  // "62:05".
  if (elapsedSeconds > 0) {
    char clock[48];
    std::snprintf(clock, sizeof(clock), "  elapsed %lld:%02lld",
                  static_cast<long long>(elapsedSeconds / 60),
                  static_cast<long long>(elapsedSeconds % 60));
    line += clock;
  }
  return line;
}

// An unknown total gives the middle, 50, and avoids the division. Otherwise 1 of 100 packs gives
// 0, raised to 5; 50 give 45; 100 give 90, leaving 100 to runCheck once the report has been read.
int checkProgressPercent(int64_t done, int64_t total) {
  if (total <= 0) return 50;
  return static_cast<int>(std::max<int64_t>(5, done * 90 / total));
}

// Nothing runs until the returned function is called. It owns its copies of the configuration and
// parameters, so the caller's may be gone by then; `report` is shared with the caller, who reads
// it after the run, and may be null.
TaskWork makeBackupWork(VaultPtr vault, RepositoryConfig config, BackupParams params,
                        std::shared_ptr<BackupReport> report) {
  return [vault = std::move(vault), config = std::move(config), params = std::move(params),
          report = std::move(report)](std::atomic<int>* percent, std::atomic<bool>* cancel,
                                      StatusSink* status) {
    runBackup(vault, config, params, percent, cancel, status, report.get());
  };
}

TaskWork makeCheckWork(VaultPtr vault, RepositoryConfig config, CheckParams params) {
  // `params` is copied where the other factories move theirs: it holds nothing but the check mode.
  return [vault = std::move(vault), config = std::move(config), params](
             std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) {
    runCheck(vault, config, params, percent, cancel, status);
  };
}

TaskWork makeRestoreWork(VaultPtr vault, RepositoryConfig config, RestoreParams params) {
  // The captures are const inside the function, so a run cannot alter them and a second call would
  // start from the same parameters.
  return [vault = std::move(vault), config = std::move(config), params = std::move(params)](
             std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) {
    runRestore(vault, config, params, percent, cancel, status);
  };
}

TaskWork makePruneWork(VaultPtr vault, RepositoryConfig config, DirectPruneOptions options) {
  // `options` is fixed when the work item is made: changing the caller's `apply` afterwards does
  // not turn a queued dry-run into a real prune.
  return [vault = std::move(vault), config = std::move(config), options = std::move(options)](
             std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) {
    runPrune(vault, config, options, percent, cancel, status);
  };
}

TaskWork makeUnlockWork(VaultPtr vault, RepositoryConfig config) {
  // The three pointers are handed over at the call and not captured, so they need to be valid only
  // while the work runs.
  return [vault = std::move(vault), config = std::move(config)](
             std::atomic<int>* percent, std::atomic<bool>* cancel, StatusSink* status) {
    runUnlock(vault, config, percent, cancel, status);
  };
}

}  // namespace brimlow
