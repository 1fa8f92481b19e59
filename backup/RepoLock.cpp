#include "backup/RepoLock.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/LockRefresh.h"
#include "core/EncryptedDocument.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"
#include "platform/FileSystem.h"
#include "platform/ProcessIdentity.h"
#include "platform/System.h"
#include "platform/Time.h"

namespace brimlow {
namespace {

using json = nlohmann::json;

constexpr const char* kCategory = "ResticRepository";
constexpr int64_t kStaleTicks = (kLockStaleAfterSeconds + 1) * platform::kTicksPerSecond;
// How long a fresh lock waits for a competitor with a greater name to withdraw its own (see
// settleRace). A competitor that backs off does so right after its scan, within milliseconds.
constexpr std::chrono::milliseconds kContentionWait{2000};
constexpr std::chrono::milliseconds kContentionPoll{20};

// --- reading locks ----------------------------------------------------------------------------

bool sameHost(const std::string& hostname) {
  if (hostname.empty()) return false;
  if (hostname == platform::processIdentity(platform::IdentityUse::Lock).hostName) return true;
  const std::string system = platform::systemHostName();
  return !system.empty() && hostname == system;
}

// Whether a decoded lock document is stale by its content: an old "time", or a holder on this
// host that no longer runs.
bool staleByDocument(const json& doc, int64_t nowSeconds) {
  auto time = doc.find("time");
  if (time != doc.end() && time->is_string()) {
    std::optional<int64_t> moment = parseLockTime(time->get_ref<const std::string&>());
    if (moment && *moment > 0 && nowSeconds - *moment > kLockStaleAfterSeconds) return true;
  }
  auto host = doc.find("hostname");
  auto pid = doc.find("pid");
  if (host != doc.end() && host->is_string() && pid != doc.end() && pid->is_number_integer()) {
    const int64_t value = pid->is_number_unsigned()
                              ? static_cast<int64_t>(std::min<uint64_t>(pid->get<uint64_t>(),
                                                                        uint64_t(INT64_MAX)))
                              : pid->get<int64_t>();
    // Ids 0 and below mean a process group or nothing at all; they prove nothing about a holder.
    if (value > 0 && value <= INT_MAX && sameHost(host->get_ref<const std::string&>()) &&
        !platform::processExists(static_cast<uint32_t>(value))) {
      return true;
    }
  }
  return false;
}

// Inspection reports an unreadable lock by its detail alone; these messages are never shown.
constexpr LockReadMessages kInspectionMessages{"Failed to read lock", "Failed to decrypt lock",
                                               "Lock JSON invalid"};

struct LockInspection {
  enum Kind { Gone, Stale, Live, Unreadable, StatusFailed };
  Kind kind = Live;
  bool staleByMtime = false;
  ResticError error;  // Unreadable: why; StatusFailed: the file-system error
  bool exclusive = true;
  std::string time;
};

// Judges one entry of the locks folder against `nowTicks` (100-ns ticks since 1970).
LockInspection inspectLock(platform::FileSystem& files, const std::string& path,
                           const std::string& name, const MasterKey& key, int64_t nowTicks) {
  LockInspection out;
  platform::FileStatus info;
  if (const int err = files.lstat(path, &info); err != 0) {
    if (platform::isNotFound(err)) {
      out.kind = LockInspection::Gone;
    } else {
      out.kind = LockInspection::StatusFailed;
      out.error = makeIoError("Failed to read lock file status", path, err);
    }
    return out;
  }
  const int64_t mtimeTicks = info.lastWriteTime - platform::kFileTimeUnixEpoch;
  if (nowTicks - mtimeTicks >= kStaleTicks) {
    out.kind = LockInspection::Stale;
    out.staleByMtime = true;
    return out;
  }

  auto unreadable = [&](const std::string& detail) {
    out.kind = LockInspection::Unreadable;
    out.error = ResticError(Locked, "Repository appears to be locked", detail);
    return out;
  };
  ResticResult<json> doc = readLockDocument(files, path, key, name, kInspectionMessages);
  if (!doc.ok) {
    // Released or refreshed by its holder between the listing and now.
    if (doc.error.notFound()) {
      out.kind = LockInspection::Gone;
      return out;
    }
    return unreadable(doc.error.code == IoError ? path : doc.error.detail);
  }

  if (staleByDocument(doc.value, platform::floorDiv(nowTicks, platform::kTicksPerSecond))) {
    out.kind = LockInspection::Stale;
    return out;
  }
  auto exclusive = doc.value.find("exclusive");
  out.exclusive = exclusive == doc.value.end() || !exclusive->is_boolean() || exclusive->get<bool>();
  auto time = doc.value.find("time");
  if (time != doc.value.end() && time->is_string()) out.time = time->get<std::string>();
  out.kind = LockInspection::Live;
  return out;
}

struct LockEntry {
  std::string name;
  std::string path;
};

// The files of the locks folder that can be locks: regular files (links are not followed)
// named like an object id. Temporary leftovers of interrupted writes and anything else are
// ignored.
ResticResult<std::vector<LockEntry>> listLockFiles(const ResticRepository& repo) {
  ResticResult<std::vector<platform::FolderEntry>> listed =
      listFolder(repo.locksDir, "Failed to list repository locks", &repo.files());
  if (!listed.ok) return listed.error;
  std::vector<LockEntry> entries;
  for (const platform::FolderEntry& entry : listed.value) {
    if (!isObjectId(entry.name) || entry.type != platform::FileType::Regular) continue;
    entries.push_back({entry.name, lockFilePath(repo.repositoryPath, entry.name)});
  }
  return entries;
}

// Removes the stale locks in name order; fails at the first live or unreadable one.
VoidResult sweepLocks(const ResticRepository& repo, int64_t nowTicks) {
  Logger& log = Logger::instance();
  ResticResult<std::vector<LockEntry>> listed = listLockFiles(repo);
  if (!listed.ok) return listed.error;
  std::vector<LockEntry>& entries = listed.value;
  std::sort(entries.begin(), entries.end(),
            [](const LockEntry& a, const LockEntry& b) { return a.name < b.name; });
  for (const LockEntry& entry : entries) {
    LockInspection lock =
        inspectLock(repo.files(), entry.path, entry.name, repo.masterKey, nowTicks);
    switch (lock.kind) {
      case LockInspection::Gone:
        break;
      case LockInspection::Stale: {
        const int err = repo.files().removeFile(entry.path);
        if (err != 0 && !platform::isNotFound(err)) {
          log.log(kCategory, LogWarning,
                  lock.staleByMtime
                      ? "acquireExclusiveRepoLock: failed to remove stale lock (mtime) '%s'"
                      : "acquireExclusiveRepoLock: failed to remove stale lock '%s'",
                  entry.path.c_str());
        }
        break;
      }
      case LockInspection::Unreadable:
      case LockInspection::StatusFailed:
        return lock.error;
      case LockInspection::Live:
        return ResticError(Locked, "Repository is locked",
                           "lockId=" + entry.name + " exclusive=" +
                               (lock.exclusive ? "true" : "false") + " time=" + lock.time +
                               " path=" + entry.path);
    }
  }
  return VoidResult::success();
}

// The scan after our own lock was written. Any other live lock means we do not hold the
// repository. Two writers that locked at the same moment see each other's lock; so that one of
// them still gets through, the one with the greater name withdraws at once, and the one with
// the smaller name waits (briefly) for it to go. A competitor that does not go (it may hold the
// repository already, having scanned before our lock existed) makes us fail as well, so two
// writers never both hold the lock.
VoidResult settleRace(ResticRepository& repo, const std::string& ownId, int64_t nowTicks) {
  Logger& log = Logger::instance();
  const auto deadline = std::chrono::steady_clock::now() + kContentionWait;
  for (;;) {
    ResticResult<std::vector<LockEntry>> listed = listLockFiles(repo);
    if (!listed.ok) {
      if (!repo.releaseRepoLock(ownId).ok) {
        log.log(kCategory, LogWarning,
                "acquireExclusiveRepoLock: releaseRepoLock failed after lock scan error");
      }
      return ResticError(IoError, "Failed to verify repository lock", listed.error.detail);
    }
    const LockEntry* smaller = nullptr;
    const LockEntry* greater = nullptr;
    for (const LockEntry& entry : listed.value) {
      if (entry.name == ownId) continue;
      LockInspection lock =
          inspectLock(repo.files(), entry.path, entry.name, repo.masterKey, nowTicks);
      if (lock.kind == LockInspection::Gone || lock.kind == LockInspection::Stale) continue;
      // Whatever cannot be judged counts as live here.
      if (entry.name < ownId) {
        smaller = &entry;
        break;
      }
      if (!greater) greater = &entry;
    }
    const LockEntry* blocking = smaller;
    if (!blocking && greater && std::chrono::steady_clock::now() >= deadline) blocking = greater;
    if (blocking) {
      if (!repo.releaseRepoLock(ownId).ok) {
        log.log(kCategory, LogWarning,
                "acquireExclusiveRepoLock: releaseRepoLock failed after detecting blocked lock");
      }
      return ResticError(Locked, "Repository is locked",
                         "lockId=" + blocking->name + " path=" + blocking->path);
    }
    if (!greater) return VoidResult::success();
    std::this_thread::sleep_for(kContentionPoll);
  }
}

// Removes our own lock file if the acquisition leaves by an exception after writing it.
struct OwnLockCleanup {
  platform::FileSystem& files;
  std::string path;
  bool armed = false;
  ~OwnLockCleanup() {
    if (!armed) return;
    try {
      stopLockRefresh(path);
    } catch (...) {
      // Nothing more can be done about the refresher here; the file below still goes.
    }
    files.removeFile(path);
  }
};

// The lock is every writer's first write. When the system refuses it (a read-only mount, folders
// this user may not write), no writer can change the repository: the user is told that, about
// the repository, rather than about a temporary file in its locks folder; the system's own
// words go to the log.
ResticError lockWriteError(const ResticRepository& repo, ResticError error) {
  if (error.cause != platform::FileErrorKind::Refused) return error;
  Logger::instance().log(kCategory, LogWarning,
                         "acquireExclusiveRepoLock: the repository refuses writes - %s: %s",
                         error.message.c_str(), error.detail.c_str());
  ResticError readOnly(IoError, "Repository is read-only", repo.repositoryPath);
  readOnly.cause = error.cause;
  return readOnly;
}

ResticResult<std::string> acquireLock(ResticRepository& repo) {
  if (repo.repositoryPath.empty() || repo.locksDir.empty()) {
    return ResticError(IoError, "Repository is not open", "");
  }
  // An existing folder is left as it is; a missing one is made as every folder of ours.
  VoidResult made = ensureDirectory(repo.locksDir, &repo.files(), nullptr, repo.sharing);
  if (!made.ok) return lockWriteError(repo, made.error);
  const int64_t nowTicks = lockClockNow();

  VoidResult swept = sweepLocks(repo, nowTicks);
  if (!swept.ok) return swept.error;

  json doc = json::object();
  doc["exclusive"] = true;
  const platform::ProcessIdentity identity = platform::processIdentity(platform::IdentityUse::Lock);
  doc["hostname"] = identity.hostName;
  doc["username"] = identity.userName;
  doc["pid"] = platform::currentProcessId();
  // Other implementations judge a lock of this host by its process; they read the ids too.
  doc["uid"] = static_cast<uint32_t>(::getuid());
  doc["gid"] = static_cast<uint32_t>(::getgid());
  doc["time"] = formatLockTime(lockClockNow());
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  ResticResult<WrittenDocumentFile> written =
      writeEncryptedDocument(DocumentDestination::of(repo, RepositoryFileKind::Lock), text,
                             repo.version, {nullptr, "Failed to hash lock file"});
  if (!written.ok) return lockWriteError(repo, written.error);
  const std::string& lockId = written.value.id;
  const std::string& lockPath = written.value.path;

  OwnLockCleanup cleanup{repo.files(), lockPath, true};

  VoidResult settled = settleRace(repo, lockId, nowTicks);
  if (!settled.ok) {
    cleanup.armed = false;  // settleRace released it already
    return settled.error;
  }

  VoidResult started = startLockRefresh(repo.files(), lockPath, repo.masterKey, repo.version,
                                        lockRefreshPeriod(), repo.sharing);
  if (!started.ok) {
    // A lock without its refresher would go stale under a long operation: give it up.
    cleanup.armed = false;
    repo.releaseRepoLock(lockId);
    return started.error;
  }
  cleanup.armed = false;
  return lockId;
}

}  // namespace

VoidResult verifyLockHeld(const ResticRepository& repository, const std::string& lockId) {
  return guardedLockCall<void>("Failed to check repository lock", [&]() -> VoidResult {
    if (lockId.empty() || !isObjectId(lockId) || repository.locksDir.empty()) {
      return lockLostError(lockId);
    }
    const std::string path = lockFilePath(repository.repositoryPath, lockId);
    if (std::shared_ptr<LockRefreshTask> task = findLockRefresh(path)) return task->checkHeld();
    return lockFilePresent(repository.files(), path);
  });
}

ResticResult<int32_t> removeStaleLocks(const ResticRepository& repo) {
  return guardedLockCall<int32_t>("Failed to remove stale locks", [&]() -> ResticResult<int32_t> {
    if (repo.repositoryPath.empty() || repo.locksDir.empty()) {
      return ResticError(IoError, "Repository is not open", "");
    }
    ResticResult<std::vector<LockEntry>> listed = listLockFiles(repo);
    if (!listed.ok) return listed.error.notFound() ? ResticResult<int32_t>(0) : listed.error;
    const int64_t nowTicks = lockClockNow();
    int32_t removed = 0;
    for (const LockEntry& entry : listed.value) {
      if (inspectLock(repo.files(), entry.path, entry.name, repo.masterKey, nowTicks).kind !=
          LockInspection::Stale) {
        continue;
      }
      if (const int err = repo.files().removeFile(entry.path); err != 0) {
        if (platform::isNotFound(err)) continue;  // gone meanwhile
        return makeIoError("Failed to remove stale lock", entry.path, err);
      }
      Logger::instance().log(kCategory, LogInfo, "removeStaleLocks: removed '%s'",
                             entry.path.c_str());
      ++removed;
    }
    return removed;
  });
}

// --- the repository's members -------------------------------------------------------------------

ResticResult<std::string> ResticRepository::acquireExclusiveRepoLock() {
  return guardedLockCall<std::string>("Failed to lock repository",
                                      [&] { return acquireLock(*this); });
}

VoidResult ResticRepository::releaseRepoLock(const std::string& lockId) {
  return guardedLockCall<void>("Failed to release repository lock", [&]() -> VoidResult {
    if (lockId.empty() || locksDir.empty()) return VoidResult::success();
    // The id becomes a path: never let one reach outside the locks folder.
    if (!isObjectId(lockId)) return ResticError(InvalidArgument, "Invalid lock id", lockId);
    const std::string path = stopLockRefresh(lockFilePath(repositoryPath, lockId));
    if (const int err = files().removeFile(path);
        err != 0 && !platform::isNotFound(err)) {
      Logger::instance().log(kCategory, LogWarning,
                             "releaseRepoLock: failed to remove lock file '%s'", path.c_str());
      return ResticError(IoError, "Failed to remove lock file", path);
    }
    return VoidResult::success();
  });
}

}  // namespace brimlow
