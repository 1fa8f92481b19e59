#pragma once
// The exclusive repository lock that every writing operation holds while it changes packs,
// index files or snapshots, and the thread that keeps a held lock fresh.
//
// A lock is an encrypted JSON document in the repository's locks/ folder, named by the SHA-256 of
// its stored bytes, that says which host, user (platform/ProcessIdentity.h, its Lock use) and
// process holds it and when it was last confirmed. Taking the lock
// (ResticRepository::acquireExclusiveRepoLock, defined in RepoLock.cpp) sweeps stale locks away,
// refuses while any other live lock exists (exclusive or not, whatever its name), writes its own
// lock and scans once more to settle a race with a writer that locked at the same moment: a live
// lock with a smaller name makes us withdraw at once; one with a greater name is given up to two
// seconds to withdraw (its writer, seeing our smaller name, does so right after its own scan) and
// makes us withdraw if it stays, since its writer may already hold the repository. So two writers
// never both hold it, and of two that race, one gets through. A held lock is rewritten every
// refresh period (five minutes) under its new hash name, the old file being removed afterwards, so
// that every implementation of the format sees a fresh lock whose name matches its content; the id
// handed out keeps naming the lock for release and stillHeld (the registry knows its current file).
//
// A lock is stale, and removed by the next acquisition, when
//   - its last-write time lies at least 1801 seconds back,
//   - its "time" (RFC 3339 with offset) lies more than 1800 whole seconds back, or
//   - it was written on this host (same "hostname") by a process ("pid") that no longer runs,
//     so a crashed writer does not block the repository for half an hour.
// A recent file that cannot be read as a lock of this repository counts as live.
//
// Writers must call RepoLockGuard::stillHeld (or verifyLockHeld) right before the write that
// commits their work (the snapshot file, the new index): a lock whose file vanished, for
// instance because another process judged it stale, no longer protects the repository, and the
// operation must then fail with code 4 instead of committing.
//
// Every function here returns its errors as results; file-system errors become code 3 and JSON
// errors code 5. Thread safety: acquisition, release and the guard run on the operation's
// thread; one lock is held by one call and never shared between threads. The refresh threads
// and their registry are in backup/LockRefresh.h, the guard in backup/RepoLockGuard.h, and what
// both this and the refresh threads do to one lock file (reading, rewriting, the lock clock,
// "lock was lost") in backup/LockFile.h. Every file call goes through the repository's file
// system.

#include <cstdint>
#include <string>

#include "backup/LockFile.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// Success while the lock handed out as `lockId` is still on disk (under its current name).
// Code 4 kLockLostMessage when its file is gone (detail: the path); code 3 when its existence
// cannot be tested.
VoidResult verifyLockHeld(const ResticRepository& repository, const std::string& lockId);

// Removes every lock file of the repository that is stale by the rules above and leaves live
// and unreadable ones alone; the value is the number removed. Needs no lock of its own: a stale
// lock protects nothing, and any writer would sweep it as well. Code 3 when the repository is not
// open, the locks folder cannot be listed or a stale lock cannot be removed. A repository
// without a locks folder has no locks.
ResticResult<int32_t> removeStaleLocks(const ResticRepository& repository);

}  // namespace brimlow
