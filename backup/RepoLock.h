#pragma once
// The exclusive repository lock that every writing operation holds while it changes packs,
// index files or snapshots, and the thread that keeps a held lock fresh.
//
// A lock is an encrypted JSON document in the repository's locks/ folder, named by the SHA-256
// of its stored bytes, that says which host, user and process holds it and when it was last
// confirmed. Taking the lock (ResticRepository::acquireExclusiveRepoLock, defined in
// RepoLock.cpp) sweeps stale locks away, refuses while any other live lock exists (exclusive or
// not, whatever its name), writes its own lock and scans once more to settle a race with a
// writer that locked at the same moment: a live lock with a smaller name makes us withdraw at
// once; one with a greater name is given up to two seconds to withdraw (its writer, seeing our
// smaller name, does so right after its own scan) and makes us withdraw if it stays, since its
// writer may already hold the repository. So two writers never both hold it, and of two that
// race, one gets through. A held lock is rewritten every refresh period (five minutes) under
// its new hash name, the old file being removed afterwards, so that every implementation of
// the format sees a fresh lock whose name matches its content; the id handed out keeps naming
// the lock for release and stillHeld (the registry knows its current file).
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
// thread; one lock is held by one call and never shared between threads. The process-wide registry of refresh
// threads has one mutex, held only for look-ups, insertions and erasures (never while a file is
// touched or a thread joined). Each refresh thread owns a copy of the master key, wiped when the
// thread's task is destroyed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/MasterKey.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// A lock whose age in whole seconds exceeds this is stale.
inline constexpr int64_t kLockStaleAfterSeconds = 1800;
inline constexpr std::chrono::milliseconds kDefaultLockRefreshPeriod{300000};

// --- clock and period -----------------------------------------------------------------------

// The period of refresh threads started from now on (kDefaultLockRefreshPeriod unless changed).
// Tests shorten it; a period below one millisecond is taken as one millisecond.
void setLockRefreshPeriod(std::chrono::milliseconds period);
std::chrono::milliseconds lockRefreshPeriod();
// The clock that lock times are written with and staleness is judged against, as 100-ns ticks
// since 1970-01-01 UTC. An empty function restores the system clock. File times stay real.
void setLockClock(std::function<int64_t()> unixTicksNow);
int64_t lockClockNow();

// --- the lock document ----------------------------------------------------------------------

// The "hostname" and "username" written into locks: COMPUTERNAME / USERNAME, else HOSTNAME /
// USER, else the system's host name / the login name of the real user id, else "unknown".
// An empty variable counts as unset.
std::string lockHostName();
std::string lockUserName();

// An RFC 3339 time stamp ("2024-03-01T13:05:09.123Z", "2024-03-01T14:05:09.5+01:00"), read by
// platform::parseRfc3339, as whole seconds since 1970-01-01 UTC, the fraction dropped. nullopt
// when the text is not such a time stamp or a field is out of range.
std::optional<int64_t> parseLockTime(std::string_view text);

// --- refresh threads ------------------------------------------------------------------------

// One per held lock, shared between the registry and its thread. The thread waits one period
// on a condition variable (so a stop takes effect at once), rewrites the lock, and goes on;
// a failed refresh is logged and retried after the next period. It ends when stopped, or when
// it finds its lock file gone (then lockLost() turns true).
class LockRefreshTask {
 public:
  LockRefreshTask(std::string lockPath, const MasterKey& key, int32_t version,
                  std::chrono::milliseconds period);
  ~LockRefreshTask();
  LockRefreshTask(const LockRefreshTask&) = delete;
  LockRefreshTask& operator=(const LockRefreshTask&) = delete;

  // The body of the refresh thread.
  void run();
  // Sets `stop` and wakes the thread; it ends as soon as a refresh in progress has finished.
  void requestStop();
  // The path of the lock file as it stands after the last successful refresh.
  std::string currentPath() const;
  // True once the thread found its lock file gone.
  bool lockLost() const;
  // Success while the lock file is still there under its current name (a refresh in progress
  // is waited for). Code 4 "Repository lock was lost" when it is gone; code 3 when its
  // existence cannot be tested.
  VoidResult checkHeld() const;

  std::atomic<bool> stop{false};
  std::thread thread;

 private:
  mutable std::mutex mutex_;       // stop, path_, lost_; the condition variable's mutex
  mutable std::mutex refreshing_;  // held while a refresh runs; taken before mutex_
  std::condition_variable wake_;
  std::string path_;
  MasterKey key_;
  int32_t version_;
  std::chrono::milliseconds period_;
  bool lost_ = false;
};

// The registry key of a lock path: the path normalised lexically, so that one lock reached
// through differently spelled paths has one key.
std::string lockRegistryKey(const std::string& lockPath);

// Starts a refresh thread for the lock file at `lockPath` (the path its id was handed out
// under); a refresher already registered for that path is stopped first. Code 8 "Failed to
// start lock refresh" when no thread can be started.
VoidResult startLockRefresh(const std::string& lockPath, const MasterKey& key, int32_t version,
                            std::chrono::milliseconds period = lockRefreshPeriod());

// Removes the path's task from the registry, stops it and joins its thread. Returns the path of
// the lock file as the refresher left it (after refreshes, a different name in the same
// folder), or `lockPath` itself when no task was registered. Never call it from a refresh
// thread.
std::string stopLockRefresh(const std::string& lockPath);

// The task registered for `lockPath`, or null.
std::shared_ptr<LockRefreshTask> findLockRefresh(const std::string& lockPath);

// Rewrites a lock with the current "time" (every other member kept) as a new file named by the
// SHA-256 of its new stored bytes, then removes the old file; the value is the new file's
// path. When the old file cannot be removed the new one is removed again, so a lock is never
// held under two names, nor brought back after someone else removed it. Errors: code 3 "Failed
// to open lock for refresh" (detail: the path), code 5 "Failed to decrypt lock for refresh" or
// "Lock JSON invalid during refresh", the decoder's error, code 8 "Failed to encrypt refreshed
// lock", the atomic writer's error, code 3 "Failed to remove lock file".
ResticResult<std::string> refreshLockFile(const std::string& lockPath, const MasterKey& key,
                                          int32_t version);

// Success while the lock handed out as `lockId` is still on disk (under its current name).
// Code 4 "Repository lock was lost" when its file is gone (detail: the path); code 3 when its
// existence cannot be tested.
VoidResult verifyLockHeld(const ResticRepository& repository, const std::string& lockId);

// Removes every lock file of the repository that is stale by the rules above and leaves live
// and unreadable ones alone; the value is the number removed. Needs no lock of its own: a stale
// lock protects nothing, and any writer would sweep it as well. Code 3 when the repository is not
// open, the locks folder cannot be listed or a stale lock cannot be removed. A repository
// without a locks folder has no locks.
ResticResult<int32_t> removeStaleLocks(const ResticRepository& repository);

// --- the guard ------------------------------------------------------------------------------

// Holds a lock for the scope of one operation: constructed right after a successful acquisition
// with {the repository, the lock id}; its destructor releases the lock and ignores the result
// (a lock file that could not be removed has been logged and goes stale). A write session
// (WriteSessionGuard) is created after the guard, so it ends before the lock is released.
// Movable, not copyable; the repository must outlive the guard and must not be moved meanwhile.
class RepoLockGuard {
 public:
  RepoLockGuard() = default;
  RepoLockGuard(ResticRepository* repository, std::string lockId);
  ~RepoLockGuard();
  RepoLockGuard(RepoLockGuard&& other) noexcept;
  RepoLockGuard& operator=(RepoLockGuard&& other) noexcept;
  RepoLockGuard(const RepoLockGuard&) = delete;
  RepoLockGuard& operator=(const RepoLockGuard&) = delete;

  // verifyLockHeld for this guard's lock: call right before the committing write. Code 4 also
  // when the guard holds nothing.
  VoidResult stillHeld() const;

  ResticRepository* repository = nullptr;  // null when the guard holds nothing
  std::string lockId;
};

}  // namespace brimlow
