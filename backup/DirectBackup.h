#pragma once
// The direct backup: ResticRepository::backupDirect (declared with the repository) turns one
// folder, file or symbolic link into one new snapshot. Under the exclusive lock and a write
// session it chooses the parent snapshot (the newest one whose first path is the same source),
// walks the source (backup/DirectoryWalker.h), places its tree below the snapshot root's
// components, flushes the packs and the index, stores the snapshot document, removes the
// recovery marker and releases the lock, in that order. A failure after the marker was written
// leaves it (the next open recovers); no exception leaves the call.
//
// Also here: the program version written into snapshots (its host and user names are
// platform::processIdentity's Snapshot use), and the seams tests use to run backups over
// an injected metadata reader or source file system.

#include <string>

#include "core/ResticKeyStore.h"

namespace brimlow {

namespace platform {
class FileMetadata;
class FileSystem;
}  // namespace platform

// The snapshot's "program_version": BRIMLOW_PROGRAM_VERSION, else VELLACOR_PROGRAM_VERSION,
// else "brimlow 1.0".
std::string programVersionString();

// The unlock memory for opening the repository at `repositoryPath` to back up into. A
// repository that holds no snapshot yet gives the backup no parent, so it reads and stores its
// whole source: its chunk buffers come to hold more than the ample unlock does once the source
// is a few dozen MiB (the pool alone up to 60 MiB on two processors), and the unlock computes a
// third less with it (UnlockMemory). Otherwise Compact: an unchanged re-backup needs little
// memory besides and would peak at the unlock. A folder that cannot be listed counts as
// holding snapshots; the open reports what is wrong with it.
UnlockMemory unlockMemoryForBackup(const std::string& repositoryPath);

// What the backups started from now on read the source with and write through. Every pointer
// left null means the real implementation; workerThreads 0 chooses by the hardware (see
// BackupWalkContext). For tests; not to be changed while a backup runs.
struct DirectBackupEnvironment {
  platform::FileMetadata* metadata = nullptr;
  platform::FileSystem* files = nullptr;  // the source's listings and file contents
  unsigned workerThreads = 0;
};
void setDirectBackupEnvironmentForTesting(const DirectBackupEnvironment& environment);

}  // namespace brimlow
