#pragma once
// Restore: writes one snapshot, whole or a filtered part of it, into a folder of the local file
// system: folders, regular files rebuilt from their data blobs, hard-link groups as hard links,
// and symbolic links, each with its metadata (maintenance/RestoreMetadata.h). It only reads the
// repository (no lock, no write session) and is not transactional: what was restored before a
// failure or a cancel stays, but no file that was there before is ever lost to a failed write.
//
// On the day of a restore every file that can be had counts: an entry that cannot be restored
// (its data missing or damaged in the repository, a pack that cannot be read, a name, size or
// type the target refuses, a folder that cannot be made or whose tree cannot be read) is logged
// as a warning with its path and reason and left out, with nothing of it left behind (a file is
// never left half written under its name, and no hard link is made to a file that failed); the
// restore goes on with everything else and then fails with "Restore incomplete: ...". Only a
// cancel, a target that cannot be made or opened, a snapshot or root tree that cannot be read,
// and a full target (no room or quota left: every write after it would fail too) end it early.
//
// Safety: nothing is written outside the target, whatever the snapshot or the target holds, and
// no existing file is lost to a failed write: a file that replaces one is written under a
// temporary name and moved over it only when complete (see maintenance/RestoreFileContent.h).
// The walk opens each folder it restores into and works on names inside it only
// (platform/FileRestore.h): links in the way are removed rather than followed, names that are
// empty, "." or "..", or hold "/" or NUL are skipped with a warning, and a name that appears
// twice in one tree is restored once (the first time).
//
// Work is spread over a pool of worker threads that write files in parallel, while the result
// is the one a single-threaded walk gives: a file's fate depends on its own name only, except
// within a hard-link group, whose members the walk decides in tree order; a hard link waits
// for the file it links to; a folder receives its times and permissions only after everything
// inside it is done. An error that ends the restore is the first in tree order, and the files
// before it are finished; entries left out are counted, the first in tree order named.
//
// Callbacks: `progress` and `cancel` are called one at a time (never concurrently), but from
// the restore's threads, not only the caller's. `progress` receives the snapshot path of each
// restored file in tree order.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticResult.h"
#include "maintenance/RestoreFileContent.h"
#include "platform/FileRestore.h"

namespace brimlow {

class ResticRepository;

// What to do with a file that already exists at its restore path, compared byte for byte:
// exactly "never" keeps it (its contents stay; its metadata is still applied when it is a plain
// file of one link); exactly "if-newer" replaces it only when the snapshot's copy has a later
// last-write time than the entry on disk and otherwise keeps it untouched, metadata included,
// so newer local work survives; every other text ("overwrite", "", "Never", ...) replaces it. Folders are
// reused whatever the mode; symbolic links are always replaced; a symbolic link in the way of
// anything is removed, never kept.
using RestoreOverwriteMode = std::string;
inline constexpr const char* kRestoreOverwriteNever = "never";
inline constexpr const char* kRestoreOverwriteIfNewer = "if-newer";

struct RestoreRequest {
  // The snapshot's full id (64 lowercase hex characters).
  std::string snapshotId;
  // The folder to restore into, created when missing; relative paths are taken from the current
  // folder. It receives no metadata itself.
  std::string target;
  // Snapshot paths to restore (empty: everything) and never to restore (maintenance/
  // RestoreFilters.h).
  std::vector<std::string> includeFilters;
  std::vector<std::string> excludeFilters;
  RestoreOverwriteMode overwrite;
  std::function<void(const std::string&)> progress;  // may be empty
  std::function<bool()> cancel;                      // may be empty; true stops the restore
  // The name of the snapshot's single top-level folder whose contents go straight into the
  // target ("/" around it is ignored); empty for none. Applies only when the root tree holds
  // exactly that one folder; snapshot paths (filters, progress) keep the folder's name.
  std::string rootFolder;
};

struct RestoreOptions {
  platform::FileRestore* files = nullptr;  // nullptr: platform::FileRestore::real()
  unsigned workerCount = 0;                // threads writing files; 0 chooses by the machine
  // Bytes of trees read ahead that are kept for the walk (maintenance/RestoreTree.h); beyond
  // it a tree is read again when the walk reaches it. 0 chooses the default.
  uint64_t lookAheadBytes = 0;
};

// Restores the snapshot from the opened repository. Errors that end it: code 7 "Restore
// cancelled" (detail the snapshot id before anything is read; otherwise a tree's snapshot path
// or a file's restore path), code 1 "Invalid snapshot id", the snapshot's loading error, code 5
// "Snapshot missing root tree", code 3 "Unable to create restore directory" / "Unable to
// resolve restore directory" / "Unable to open restore directory" (detail the target as given),
// the root tree's loading error, and the first error of a full target (ErrorCategory::NoSpace).
// Otherwise, when entries were left out: the code of the first one's failure, "Restore
// incomplete: N entries could not be restored, first: PATH" with the first one's snapshot path
// (as progress and the file listing give it), detail that failure's message and detail, and
// ErrorCategory::Incomplete. An entry's own failures are those of writeFileFromBlobs and
// createHardLink, a tree's loading error, code 5 "Snapshot tree has an invalid node" (a field
// of the wrong JSON type: the rest of its folder is left out, the folder named) or "Snapshot
// tree nested too deeply", and code 3 "Failed to create directory" / "Failed to create
// symbolic link" (detail the restore path and the system's text). No exception leaves.
VoidResult restoreSnapshot(const ResticRepository& repository, const RestoreRequest& request,
                           const RestoreOptions& options = {});

// The hard-link group of a node: empty unless its "type" is "file", its "links" is above 1 and
// its "inode" and "device_id" are both non-zero (absent numbers count as 0); then the decimal
// device id, ":" and the decimal inode. A number field of another JSON type raises the JSON
// library's type error.
std::string hardLinkKey(const nlohmann::json& node);

// Makes `entry` a hard link of the file this restore wrote at `existingPath`, whose identity
// was `existing`: the link is made under a temporary name, checked to be that very file, and
// moved over the name. True when `entry` now names the file; false when no link could be made
// (another volume, no hard links, a full link count, a path that names another file by now) and
// the caller writes the file from its content instead. Errors: those of moveIntoPlace.
ResticResult<bool> createHardLink(platform::FileRestore& files, const std::string& existingPath,
                                  const platform::FileStatus& existing,
                                  const RestoreEntry& entry);

}  // namespace brimlow
