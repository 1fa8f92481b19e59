// ResticRepository::open, and its last step: when a write session's recovery marker survived (a
// crash, a kill, a failure half-way), the index is rebuilt from the pack files and what no index
// and no snapshot needs is pruned, so that every opened repository object starts from an index
// that names exactly the packs on disk.
//
// Repair, index reload and prune run under one exclusive lock and one write session: between a
// repair that indexes the interrupted write's packs and the removal of orphans, no other writer
// may add packs, and the prune must judge orphans by the index that the repair has just written
// (judged by the index loaded before it, the packs that the repair has just listed would be
// removed while the new index files still name them).
//
// A restore is needed most when the disk is full, and a read needs none of this: an open for
// reading whose recovery the file system refuses, or finds another client's lock, goes on with
// the repository as it stands.

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"
#include "maintenance/IndexRepair.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/Prune.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCategory = "ResticRepository";

// Removes the temporary files that interrupted atomic writes left in `folder` (and, for the
// data folder, in its subfolders). Listing failures are errors; a leftover that cannot be
// removed is only logged, since readers skip such names anyway.
VoidResult removeTemporaryLeftovers(platform::FileSystem& files, const std::string& folder,
                                    bool withSubfolders) {
  constexpr const char* kMessage = "Failed to list repository folder";
  std::vector<std::string> folders{folder};
  if (withSubfolders) {
    ResticResult<std::vector<platform::FolderEntry>> listed =
        listFolder(folder, kMessage, &files, Links::Follow);
    if (!listed.ok) return listed.error.notFound() ? VoidResult::success() : listed.error;
    for (const platform::FolderEntry& entry : listed.value) {
      if (entry.type == platform::FileType::Folder) {
        folders.push_back(pathToUtf8(utf8ToWidePath(folder) / utf8ToWidePath(entry.name)));
      }
    }
  }
  for (const std::string& dir : folders) {
    ResticResult<std::vector<ListedFile>> listed = listRegularFiles(dir, kMessage, &files);
    if (!listed.ok) {
      if (listed.error.notFound()) continue;
      return listed.error;
    }
    for (const ListedFile& file : listed.value) {
      if (!isAtomicTempName(file.name)) continue;
      if (const int err = files.removeFile(file.path); err != 0 && !platform::isNotFound(err)) {
        Logger::instance().log(kCategory, LogWarning,
                               "recoverInterruptedWriteIfNeeded: could not remove leftover '%s'",
                               file.path.c_str());
      }
    }
  }
  return VoidResult::success();
}

VoidResult removeAllTemporaryLeftovers(const ResticRepository& repository) {
  platform::FileSystem& files = repository.files();
  if (VoidResult data = removeTemporaryLeftovers(files, repository.dataDir, true); !data.ok) {
    return data;
  }
  for (const std::string* folder : {&repository.indexDir, &repository.snapshotsDir,
                                    &repository.keysDir, &repository.locksDir}) {
    if (folder->empty()) continue;
    if (VoidResult cleaned = removeTemporaryLeftovers(files, *folder, false); !cleaned.ok) {
      return cleaned;
    }
  }
  return VoidResult::success();
}

VoidResult recoverUnderLock(ResticRepository& repository, const RepoLockGuard& lockGuard) {
  Logger& log = Logger::instance();
  WriteSessionGuard session(repository);
  if (VoidResult marker = writeRecoveryMarker(repository, "repair-index"); !marker.ok) {
    return marker;
  }
  session.active = true;

  if (VoidResult cleaned = removeAllTemporaryLeftovers(repository); !cleaned.ok) return cleaned;
  IndexRepairIo io;
  io.lock = &lockGuard;
  ResticResult<nlohmann::json> repaired = repairIndexUnderLock(repository, true, io);
  if (!repaired.ok) return repaired.error;
  if (VoidResult reloaded = repository.loadIndexFiles(); !reloaded.ok) return reloaded;

  DirectPruneOptions options;
  options.apply = true;
  options.maxUnused = "5%";
  ResticResult<nlohmann::json> pruned = pruneUnderLock(repository, options, &lockGuard);
  if (!pruned.ok) {
    // The refusal comes before the prune changes anything, and the rebuilt index is complete:
    // the repository is as consistent as its packs allow. Failing the open here would lock the
    // user out of every snapshot that is still whole, open after open, for the sake of a
    // clean-up; a check tells what is damaged.
    if (!pruned.error.blobNotIndexed()) return pruned.error;
    log.log(kCategory, LogWarning,
            "recoverInterruptedWriteIfNeeded: index rebuilt, prune skipped - %s: %s",
            pruned.error.message.c_str(), pruned.error.detail.c_str());
  }

  if (VoidResult held = lockGuard.stillHeld(); !held.ok) return held;
  if (VoidResult committed = session.commit(); !committed.ok) return committed;
  return VoidResult::success();
}

// True for a failure of the recovery that a reader goes on past: the file system refused a step
// (no room, a read-only disk), or another client holds the lock (a reference client's backup, or
// one of ours still writing). Nothing was changed that a reader would miss: every file the
// recovery writes replaces its target whole, or not at all. And a read takes no lock in any case:
// without the marker it reads beside a writer just the same, whose new packs only become
// visible with the index files that name them.
bool readerMayGoOnPast(const ResticError& error) {
  return error.code == IoError || error.code == Locked;
}

VoidResult recover(ResticRepository& repository, ResticRepository::OpenPurpose purpose) {
  // One status query when there is nothing to do; the marker's content does not matter.
  const std::string marker = recoveryMarkerPath(repository.repositoryPath);
  platform::FileStatus info;
  if (const int err = repository.files().stat(marker, &info); err != 0) {
    if (platform::isNotFound(err)) return VoidResult::success();
    return makeIoError("Failed to examine recovery marker", marker, err);
  }

  Logger::instance().log(kCategory, LogWarning,
                         "recoverInterruptedWriteIfNeeded: marker found, running repair+prune");
  {
    // Taken before anything else: while another writer holds the lock, its marker is its own
    // and must stay as it is (a writer's open fails with the lock's error).
    ResticResult<std::string> locked = repository.acquireExclusiveRepoLock();
    if (!locked.ok) {
      // Without its lock a read is safe on a disk this full: nothing can prune or repack where
      // there is no room for a lock, so nothing removes what the read needs. (Beside another
      // client's lock it reads as it would without the marker; open says so.)
      if (purpose == ResticRepository::OpenPurpose::Read && locked.error.code == IoError) {
        Logger::instance().log(kCategory, LogWarning,
                               "open: no lock could be written (%s: %s); reading without one",
                               locked.error.message.c_str(), locked.error.detail.c_str());
      }
      return locked.error;
    }
    RepoLockGuard lockGuard(&repository, locked.value);
    if (VoidResult recovered = recoverUnderLock(repository, lockGuard); !recovered.ok) {
      return recovered;
    }
  }
  // The prune's repack may have rebuilt the index once more: hand out what the files say now.
  return repository.loadIndexFiles();
}

}  // namespace

VoidResult ResticRepository::recoverInterruptedWriteIfNeeded() {
  return guardedOperation<void>("recoverInterruptedWriteIfNeeded", "invalid JSON",
                                [&] { return recover(*this, OpenPurpose::Write); });
}

VoidResult ResticRepository::open(const std::string& path, const std::string& password,
                                  OpenPurpose purpose, UnlockMemory unlockMemory) {
  if (VoidResult opened = openWithoutRecovery(path, password, unlockMemory); !opened.ok) {
    return opened;
  }
  VoidResult recovered = guardedOperation<void>("recoverInterruptedWriteIfNeeded", "invalid JSON",
                                                [&] { return recover(*this, purpose); });
  if (!recovered.ok) {
    if (purpose == OpenPurpose::Write || !readerMayGoOnPast(recovered.error)) return recovered;
    Logger::instance().log(kCategory, LogWarning,
                           "open: recovery of an interrupted write postponed to the next writer, "
                           "reading the repository as it stands - %s: %s",
                           recovered.error.message.c_str(), recovered.error.detail.c_str());
    // What the recovery got done before it failed is on disk whole: read the index as the
    // files now have it, not as the recovery left it in memory.
    if (VoidResult reloaded = loadIndexFiles(); !reloaded.ok) return reloaded;
  }
  Logger::instance().log(kCategory, LogInfo, "open: repository initialised with %zu blobs indexed",
                         indexedBlobCount());
  return VoidResult::success();
}

}  // namespace brimlow
