// The subcommands that create, fill and read a repository: init, backup, snapshots, ls, cat.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "backup/DirectBackup.h"
#include "backup/DirectBackupOptions.h"
#include "bench/BenchSupport.h"
#include "bench/SnapshotSelection.h"
#include "core/ResticRepository.h"
#include "core/ResticResult.h"

namespace brimlow::bench {

namespace {
// The exit status of a backup that wrote its snapshot but left entries out.
constexpr int kIncompleteBackupExit = 3;
// cat reads the file in pieces of this size, so a large file never has to fit in memory.
constexpr uint64_t kCatPieceSize = 8u << 20;
}  // namespace

int runInit(const BenchArgs& bench, const std::string& password) {
  const std::vector<std::string>& args = bench.positional;
  VoidResult created = ResticRepository::initRepository(args[0], password);
  if (!created.ok) return fail(created.error);
  Json line;
  line["repository"] = absolutePath(args[0]);
  line["seconds"] = elapsedSeconds();
  return finish(printJson(line));
}

int runBackup(const BenchArgs& bench, const std::string& password) {
  const std::vector<std::string>& args = bench.positional;
  ResticRepository repository;
  int status = 0;
  if (!openRepository(args[0], password, &repository, &status,
                      ResticRepository::OpenPurpose::Write, unlockMemoryForBackup(args[0]))) {
    return status;
  }

  // The source is recorded and placed in the snapshot under its absolute path, so a re-backup
  // from another working folder still finds the earlier snapshot as its parent.
  const std::string source = absolutePath(args[1]);
  DirectBackupOptions options;
  options.useParent = true;
  options.continueOnError = true;
  options.excludes = bench.all("--exclude");
  ResticResult<DirectBackupResult> backedUp = repository.backupDirect(source, source, options);
  if (!backedUp.ok) return fail(backedUp.error);
  const DirectBackupResult& result = backedUp.value;

  Json line;
  line["snapshot"] = result.snapshotId;
  line["tree"] = result.treeId;
  line["parent"] = result.parentSnapshotId.empty() ? Json() : Json(result.parentSnapshotId);
  line["files_new"] = result.filesNew;
  line["files_changed"] = result.filesChanged;
  line["files_unmodified"] = result.filesUnmodified;
  line["dirs_new"] = result.dirsNew;
  line["dirs_changed"] = result.dirsChanged;
  line["dirs_unmodified"] = result.dirsUnmodified;
  line["total_files_processed"] = result.totalFilesProcessed;
  line["total_dirs_processed"] = result.totalDirsProcessed;
  line["data_blobs"] = result.dataBlobs;
  line["tree_blobs"] = result.treeBlobs;
  line["new_data_blobs"] = result.newDataBlobs;
  line["new_tree_blobs"] = result.newTreeBlobs;
  line["data_added"] = result.dataAdded;
  line["total_bytes_processed"] = result.totalBytesProcessed;
  // What was left out: the snapshot is written, but the backup is incomplete, which the exit
  // status says (kIncompleteBackupExit, as the reference client does).
  Json skipped = Json::array();
  for (const SkippedEntry& entry : result.skipped) {
    skipped.push_back(Json{{"path", entry.path}, {"reason", entry.reason}});
    std::fprintf(stderr, "skipped: %s: %s\n", entry.path.c_str(), entry.reason.c_str());
  }
  line["skipped"] = std::move(skipped);
  // Stored as they were read while something changed them: a warning, not an entry left out.
  Json changed = Json::array();
  for (const std::string& path : result.changedWhileRead) {
    changed.push_back(path);
    std::fprintf(stderr, "changed while read: %s\n", path.c_str());
  }
  line["changed_while_read"] = std::move(changed);
  line["seconds"] = elapsedSeconds();
  line["peak_rss_kb"] = peakRssKb();
  const int printed = finish(printJson(line));
  if (printed != 0 || result.skipped.empty()) return printed;
  std::fprintf(stderr, "warning: backup incomplete: %zu entries could not be read\n",
               result.skipped.size());
  return kIncompleteBackupExit;
}

int runSnapshots(const BenchArgs& bench, const std::string& password) {
  const std::vector<std::string>& args = bench.positional;
  ResticRepository repository;
  int status = 0;
  if (!openRepository(args[0], password, &repository, &status, ResticRepository::OpenPurpose::Read)) {
    return status;
  }
  ResticResult<std::vector<SnapshotInfo>> listed = repository.listSnapshots();
  if (!listed.ok) return fail(listed.error);
  sortSnapshotsByTime(listed.value);

  Json line = Json::array();
  for (const SnapshotInfo& snapshot : listed.value) {
    Json entry;
    entry["id"] = snapshot.id;
    entry["time"] = snapshot.time;
    entry["hostname"] = snapshot.hostname;
    entry["paths"] = stringArray(snapshot.document, "paths");
    entry["tags"] = stringArray(snapshot.document, "tags");
    line.push_back(std::move(entry));
  }
  return finish(printJson(line));
}

int runLs(const BenchArgs& bench, const std::string& password) {
  ResticRepository repository;
  std::string snapshotId;
  int status = 0;
  if (!openWithSnapshot(bench, password, &repository, &snapshotId, &status, ResticRepository::OpenPurpose::Read)) {
    return status;
  }
  ResticResult<std::vector<SnapshotFileInfo>> files =
      repository.listSnapshotFiles(snapshotId, {}, {});
  if (!files.ok) return fail(files.error);

  for (const SnapshotFileInfo& file : files.value) {
    Json entry;
    entry["path"] = file.path;
    entry["type"] = file.type;
    entry["size"] = file.size;
    entry["mtime"] = file.mtime;
    VoidResult printed = printJson(entry);
    if (!printed.ok) return fail(printed.error);
  }
  return 0;
}

int runCat(const BenchArgs& bench, const std::string& password) {
  const std::vector<std::string>& args = bench.positional;
  uint64_t offset = 0;
  uint64_t length = std::numeric_limits<uint64_t>::max();
  if (args.size() == 5) {
    if (!parseUnsigned(args[3], &offset)) return usageError("Invalid offset");
    if (!parseUnsigned(args[4], &length)) return usageError("Invalid length");
  }

  ResticRepository repository;
  std::string snapshotId;
  int status = 0;
  if (!openWithSnapshot(bench, password, &repository, &snapshotId, &status, ResticRepository::OpenPurpose::Read)) {
    return status;
  }

  // A short piece means the end of the file was reached.
  while (length > 0) {
    const uint64_t wanted = std::min(length, kCatPieceSize);
    ResticResult<Bytes> piece =
        repository.readSnapshotFileRange(snapshotId, args[2], offset, wanted);
    if (!piece.ok) return fail(piece.error);
    VoidResult written = writeResult(piece.value.data(), piece.value.size());
    if (!written.ok) return fail(written.error);
    if (piece.value.size() < wanted) break;
    offset += wanted;
    length -= wanted;
  }
  return 0;
}

}  // namespace brimlow::bench
