#pragma once
// Write sessions: every operation that changes a repository's packs, index files or snapshots
// leaves the recovery marker ".brimlow_write_in_progress" in the repository folder while it
// works, and removes it when the change is complete. A marker that survives (a crash, a power
// loss, a failure half-way) makes the next open rebuild the index and prune before it hands the
// repository out.
//
// The order every writing operation keeps: take the lock and its RepoLockGuard; create a
// WriteSessionGuard (inactive); writeRecoveryMarker, and on success set `active`; do the work;
// check the lock (RepoLockGuard::stillHeld) and make the committing write; commit(). Any early
// return after the marker was written leaves it in place (the guard logs a warning), and the
// lock guard, made first, releases the lock after the session guard is gone.
//
// The marker is plain compact JSON, {"operation":NAME,"time":UTC time stamp}, written
// atomically; nothing reads its content, recovery only tests whether it exists. A new session
// replaces an older marker. No function here throws: file-system failures are code 3 results.
// The guard is a scope object of one thread.

#include <string>

#include "core/RepositoryFileNames.h"  // kRecoveryMarkerName, recoveryMarkerPath
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// Writes the marker for a session named `sessionName` ("backup-direct", "repair-index", ...)
// with the current time. The atomic writer's error is returned unchanged (code 3); an object
// without a repository path gets code 3 "Repository is not open" (a marker must never land in
// the process's working folder).
VoidResult writeRecoveryMarker(const ResticRepository& repository, const std::string& sessionName);

// Removes the marker if it is there (absent is success). Code 3 "Failed to remove recovery
// marker" when its status cannot be read or it cannot be removed; detail: the path and the
// system's text. Through the repository's file system, as every marker step.
VoidResult clearRecoveryMarker(const ResticRepository& repository);

class WriteSessionGuard {
 public:
  // The repository must outlive the guard.
  explicit WriteSessionGuard(const ResticRepository& repository);
  // Still active: logs "Write session for '%s' ended without commit; recovery marker left in
  // place". Never removes the marker and never touches the lock.
  ~WriteSessionGuard();
  WriteSessionGuard(const WriteSessionGuard&) = delete;
  WriteSessionGuard& operator=(const WriteSessionGuard&) = delete;

  // When active: clearRecoveryMarker, and on success the guard is disarmed. A failure is
  // returned and leaves the guard active, so the marker's survival is logged at the end of the
  // scope and the next open recovers. When inactive: success, nothing done.
  VoidResult commit();

  const ResticRepository& repository;
  bool active = false;  // true while the session holds an uncommitted marker
};

}  // namespace brimlow
