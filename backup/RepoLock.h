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
// thread; one lock is held by one call and never shared between threads. The refresh threads
// and their registry are in backup/LockRefresh.h, the guard in backup/RepoLockGuard.h. Every
// file call goes through the repository's file system.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backup/LockRefresh.h"
#include "backup/RepoLockGuard.h"
#include "core/MasterKey.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// A lock whose age in whole seconds exceeds this is stale.
inline constexpr int64_t kLockStaleAfterSeconds = 1800;
// The message of every "the lock is no longer ours" error (code 4).
inline constexpr const char* kLockLostMessage = "Repository lock was lost";

// --- clock ----------------------------------------------------------------------------------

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
// A lock "time" for `unixTicks`: UTC with three fraction digits, "2024-03-01T13:05:09.123Z".
std::string formatLockTime(int64_t unixTicks);

// The messages readLockDocument reports its failures with.
struct LockReadMessages {
  const char* unreadable;     // the file cannot be read
  const char* undecryptable;  // it does not decrypt under the key
  const char* invalid;        // its text is not a JSON object
};
// The lock document stored at `path`: read, decrypted with `key`, unwrapped and parsed; it must
// be a JSON object. Errors: code 3 `unreadable` (detail the path; cause NotFound when the file
// is gone), code 5 `undecryptable` (detail `context`), the decoder's error, code 5 `invalid`
// (detail `context`, with the parser's text when it failed).
ResticResult<nlohmann::json> readLockDocument(platform::FileSystem& files, const std::string& path,
                                              const MasterKey& key, const std::string& context,
                                              const LockReadMessages& messages);
// Rewrites a lock with the current "time" (every other member kept) as a new file named by the
// SHA-256 of its new stored bytes, then removes the old file; the value is the new file's
// path. When the old file cannot be removed the new one is removed again, so a lock is never
// held under two names, nor brought back after someone else removed it. Errors: code 3 "Failed
// to open lock for refresh" (detail: the path; cause NotFound when the file is gone), code 5
// "Failed to decrypt lock for refresh" or "Lock JSON invalid during refresh", the decoder's
// error, code 8 "Failed to encrypt refreshed lock", the atomic writer's error, code 4
// kLockLostMessage when the old file was gone, code 3 "Failed to remove lock file".
// The new file is made with `sharing`, as the repository's other files.
ResticResult<std::string> refreshLockFile(platform::FileSystem& files, const std::string& lockPath,
                                          const MasterKey& key, int32_t version,
                                          platform::Sharing sharing = platform::Sharing::Owner);
// Code 4 kLockLostMessage with `detail`.
ResticError lockLostError(const std::string& detail);

// Success while the lock handed out as `lockId` is still on disk (under its current name).
// Code 4 kLockLostMessage when its file is gone (detail: the path); code 3 when its existence
// cannot be tested.
VoidResult verifyLockHeld(const ResticRepository& repository, const std::string& lockId);
// The same test for one lock file: success while `path` exists, code 4 kLockLostMessage when it
// does not, code 3 "Failed to check repository lock" when that cannot be told.
VoidResult lockFilePresent(platform::FileSystem& files, const std::string& path);

// Removes every lock file of the repository that is stale by the rules above and leaves live
// and unreadable ones alone; the value is the number removed. Needs no lock of its own: a stale
// lock protects nothing, and any writer would sweep it as well. Code 3 when the repository is not
// open, the locks folder cannot be listed or a stale lock cannot be removed. A repository
// without a locks folder has no locks.
ResticResult<int32_t> removeStaleLocks(const ResticRepository& repository);

}  // namespace brimlow
