/*
 * Keeps one encrypted lock document current: a refresh reads it, stamps it from the lock clock,
 * stores it as a new file and only then removes the old one. The caller must carry on with the
 * returned path, because new content normally means a new name. A lock already missing when read
 * gives a not-found read error, while one that vanishes before the removal gives Locked, as the
 * presence test does. The replaceable clock is the only state kept between calls.
 */
#include "backup/LockFile.h"

#include <mutex>
#include <utility>

#include "core/EncryptedDocument.h"
#include "core/FileIO.h"
#include "core/RepositoryFileNames.h"
#include "platform/Time.h"

namespace brimlow {
namespace {

using json = nlohmann::json;

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

std::function<int64_t()>& clockFunction() {
  // Built on first use, so a clock may be installed even during static initialisation. It starts
  // empty, which lockClockNow takes as the system clock.
  static std::function<int64_t()> f;
  return f;
}

}  // namespace

// --- clock --------------------------------------------------------------------------------------

void setLockClock(std::function<int64_t()> unixTicksNow) {
  std::lock_guard<std::mutex> lock(clockMutex());
  clockFunction() = std::move(unixTicksNow);
}

int64_t lockClockNow() {
  // The function is copied under the mutex and called after its release, so a clock that itself
  // calls setLockClock cannot deadlock, and a replacement made meanwhile does not destroy the one
  // running.
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    clock = clockFunction();
  }
  return clock ? clock() : platform::unixTicksNow();
}

// --- times --------------------------------------------------------------------------------------

std::optional<int64_t> parseLockTime(std::string_view text) {
  const std::optional<struct timespec> moment = platform::parseRfc3339(text);
  if (!moment) return std::nullopt;
  return moment->tv_sec;
}

std::string formatLockTime(int64_t unixTicks) {
  return platform::formatRfc3339(unixTicks, 0, 3);
}

// --- the file -----------------------------------------------------------------------------------

ResticResult<json> readLockDocument(platform::FileSystem& files, const std::string& path,
                                    const MasterKey& key, const std::string& context,
                                    const LockReadMessages& messages) {
  return readEncryptedDocument(files, path, key, context, context, messages);
}

ResticResult<std::string> refreshLockFile(platform::FileSystem& files, const std::string& lockPath,
                                          const MasterKey& key, int32_t version,
                                          platform::Sharing sharing) {
  return guardedLockCall<std::string>("Lock refresh failed", [&]() -> ResticResult<std::string> {
    ResticResult<json> doc = readLockDocument(
        files, lockPath, key, lockPath,
        {"Failed to open lock for refresh", "Failed to decrypt lock for refresh",
         "Lock JSON invalid during refresh"});
    if (!doc.ok) return doc.error;
    doc.value["time"] = formatLockTime(lockClockNow());
    // The new file goes into the folder of the old one, under its new hash name.
    const std::optional<RepositoryFile> old = parseRepositoryFilePath(lockPath);
    // Checked before anything is written: a path that does not parse as a lock file ends here with
    // the disk unchanged.
    if (!old || old->kind != RepositoryFileKind::Lock) {
      return ResticError(InvalidArgument, "Invalid lock id", lockPath);
    }
    // Members kept from the old document may hold invalid UTF-8, on which a plain dump would
    // throw; the replace handler substitutes those bytes instead.
    const std::string dumped = doc.value.dump(-1, ' ', false, json::error_handler_t::replace);
    ResticResult<WrittenDocumentFile> written = writeEncryptedDocument(
        DocumentDestination{files, old->repository, RepositoryFileKind::Lock, key, sharing},
        dumped, version, {"Failed to encrypt refreshed lock", "Failed to hash lock file"});
    if (!written.ok) return written.error;
    const std::string& newPath = written.value.path;
    // An unchanged name means the file just written is the lock itself, so the removal below would
    // delete the only copy.
    if (newPath == lockPath) return newPath;

    if (const int err = files.removeFile(lockPath); err != 0) {
      // Gone: someone else removed our lock (it looked stale to them); do not bring it back.
      // Otherwise keep the one lock file we had rather than two.
      files.removeFile(newPath);
      // The two errors steer LockRefreshTask::run differently: Locked ends the thread as lost,
      // while an I/O error lets it retry next period under the old path, which it still holds.
      if (platform::isNotFound(err)) {
        return lockLostError(lockPath);
      }
      return makeIoError("Failed to remove lock file", lockPath, err);
    }
    return newPath;
  });
}

ResticError lockLostError(const std::string& detail) {
  return ResticError(Locked, kLockLostMessage, detail);
}

VoidResult lockFilePresent(platform::FileSystem& files, const std::string& path) {
  platform::FileStatus info;
  const int err = files.stat(path, &info);
  // Absence is tested before other errors, so that a failed stat, which proves nothing about the
  // file, is not reported as a lost lock.
  if (platform::isNotFound(err)) return lockLostError(path);
  if (err != 0) return makeIoError("Failed to check repository lock", path, err);
  return VoidResult::success();
}

}  // namespace brimlow
