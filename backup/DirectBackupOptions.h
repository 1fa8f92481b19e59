#pragma once
// The two records of one direct backup call: the options that steer it and the result that
// reports what it did. The caller sets every option; a zero or empty value means the default
// named beside it. The writers, the file and tree savers, the exclude filters and the directory
// walker read the options and keep the result's counters; every counter starts at 0 per call.
// Plain values: copy freely, use from one thread at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brimlow {

struct DirectBackupOptions {
  // Choose a parent snapshot and reuse the content of files unchanged since it.
  bool useParent = false;
  // Read back and check every pack and index file right after it is written.
  bool verifyWrites = false;
  // Leave out an entry below the source that cannot be read (a file or folder that cannot be
  // opened or read, an entry whose metadata cannot be read) with a warning, and name it in the
  // result's `skipped`, instead of failing the backup. The source itself, the repository and
  // the disk stay fatal: a source that cannot be read fails the backup either way.
  bool continueOnError = false;
  // Prefix of the path the exclude patterns are tested against; empty means the source path.
  // Also the detail of the error for an excluded source. Never written into the snapshot.
  std::string snapshotPath;
  std::vector<std::string> excludes;
  // Patterns tested only against the entries below the source, by whole names (see
  // backup/ExcludeFilter.h), never against the source itself, so a folder pattern such as
  // "*/build/*" cannot exclude a source that happens to lie in such a folder, and "Thumbs.db"
  // leaves "Thumbs.db.txt" alone.
  std::vector<std::string> belowSourceExcludes;
  // Snapshot tags; empty strings are skipped.
  std::vector<std::string> tags;
  // Target sizes of data and tree packs in bytes; 0 means 16 MiB and 4 MiB.
  uint64_t dataPackSize = 0;
  uint64_t treePackSize = 0;
  // Read buffer for file contents; 0 means chosen by the file's size, other values are clamped
  // to 128 KiB .. 4 MiB.
  uint64_t readBufferSize = 0;
  // zstd level of blob compression; below 1 means the compression mode's default.
  int32_t compressionLevel = 0;
  // Called on the backup's thread with the running totals (bytes processed, files processed);
  // may be empty.
  std::function<void(uint64_t, uint64_t)> progress;
};

// An entry the backup left out of its snapshot, and why: the system's reason ("Permission
// denied"), or that its kind of entry is never backed up ("file type not backed up").
struct SkippedEntry {
  std::string path;
  std::string reason;

  bool operator==(const SkippedEntry&) const = default;
};

inline constexpr uint64_t kDefaultDataPackSize = 16777216;  // 16 MiB
inline constexpr uint64_t kDefaultTreePackSize = 4194304;   // 4 MiB

struct DirectBackupResult {
  std::string snapshotId;  // the stored snapshot document's id
  std::string treeId;      // the snapshot's root tree
  // Regular files, symbolic links, FIFOs and device nodes met, counted before they are read
  // (skipped ones too).
  uint64_t totalFilesProcessed = 0;
  // The source folder and every subfolder walked (not the wrapper directories of the root).
  uint64_t totalDirsProcessed = 0;
  // File, symlink, FIFO and device nodes written: without a parent node of that name,
  // differing from it, or counting as unchanged.
  uint64_t filesNew = 0;
  uint64_t filesChanged = 0;
  uint64_t filesUnmodified = 0;
  // Directory nodes (and the source folder) in the same three classes.
  uint64_t dirsNew = 0;
  uint64_t dirsChanged = 0;
  uint64_t dirsUnmodified = 0;
  // Blobs handed to the writer, whether stored now or found already present...
  uint64_t dataBlobs = 0;
  uint64_t treeBlobs = 0;
  // ...and those that were neither in the repository's index nor pending in this backup.
  uint64_t newDataBlobs = 0;
  uint64_t newTreeBlobs = 0;
  // Plaintext bytes of every data chunk handed to the writer (content reused from the parent
  // adds nothing), and of the new ones only.
  uint64_t totalBytesProcessed = 0;
  uint64_t dataAdded = 0;
  // The chosen parent snapshot; empty when none was chosen.
  std::string parentSnapshotId;
  // Every entry left out of the snapshot, in walk order: with continueOnError those that could
  // not be read. A backup that left anything out is incomplete, not a clean success. (Sockets
  // are no entry of a snapshot: they are passed over, not left out.)
  std::vector<SkippedEntry> skipped;
  // Files stored as they were read while something changed them (their size or last-write time
  // differed by the end of the read from what the listing said), in walk order. They are in
  // the snapshot with the bytes read, their size that of those bytes; a warning, not an entry
  // left out.
  std::vector<std::string> changedWhileRead;
};

}  // namespace brimlow
