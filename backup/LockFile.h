#pragma once
// One repository lock file on its own: reading and decrypting its document, rewriting it under
// a fresh "time" and a new name, telling whether it is still there, the clock its times are
// written with, and the "lock was lost" error. Both the lock protocol (backup/RepoLock.h) and
// the refresh threads (backup/LockRefresh.h) build on this; it knows neither of them.
//
// Every function returns its errors as results and reaches the file through the file system it
// is given. All functions may run on any thread; the clock is guarded by its own mutex.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/EncryptedDocument.h"
#include "core/MasterKey.h"
#include "core/ResticResult.h"
#include "platform/FileSystem.h"

namespace brimlow {

// A lock whose age in whole seconds exceeds this is stale.
inline constexpr int64_t kLockStaleAfterSeconds = 1800;
// The message of every "the lock is no longer ours" error (code 4).
inline constexpr const char* kLockLostMessage = "Repository lock was lost";

// --- clock ----------------------------------------------------------------------------------

// The clock that lock times are written with and staleness is judged against, as 100-ns ticks
// since 1970-01-01 UTC. An empty function restores the system clock. File times stay real.
void setLockClock(std::function<int64_t()> unixTicksNow);
int64_t lockClockNow();

// --- times ------------------------------------------------------------------------------------

// An RFC 3339 time stamp ("2024-03-01T13:05:09.123Z", "2024-03-01T14:05:09.5+01:00"), read by
// platform::parseRfc3339, as whole seconds since 1970-01-01 UTC, the fraction dropped. nullopt
// when the text is not such a time stamp or a field is out of range.
std::optional<int64_t> parseLockTime(std::string_view text);
// A lock "time" for `unixTicks`: UTC with three fraction digits, "2024-03-01T13:05:09.123Z".
std::string formatLockTime(int64_t unixTicks);

// --- the file ---------------------------------------------------------------------------------

// The messages readLockDocument reports its failures with (none of them null).
using LockReadMessages = DocumentReadMessages;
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
// Success while `path` exists, code 4 kLockLostMessage when it does not, code 3 "Failed to
// check repository lock" when that cannot be told.
VoidResult lockFilePresent(platform::FileSystem& files, const std::string& path);

// The exception boundary of the lock operations: a std::filesystem error becomes code 3, a JSON
// error code 5 and anything else code 8, each with `what` as the message and the exception's
// text as the detail.
template <typename T, typename F>
ResticResult<T> guardedLockCall(const char* what, F&& body) {
  try {
    return body();
  } catch (const std::filesystem::filesystem_error& e) {
    return ResticError(IoError, what, e.what());
  } catch (const nlohmann::json::exception& e) {
    return ResticError(CorruptData, what, e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, what, e.what());
  }
}

}  // namespace brimlow
