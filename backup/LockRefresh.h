#pragma once
// The threads that keep held repository locks fresh, and the process-wide registry that finds
// the thread of a lock by its path (the lock protocol is described in backup/RepoLock.h).
//
// The registry has one mutex, held only for look-ups, insertions and erasures (never while a
// file is touched or a thread joined). Each refresh thread owns a copy of the master key, wiped
// when the thread's task is destroyed, and reaches the lock file through the file system of the
// repository it was started for, which must outlive the thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/MasterKey.h"
#include "core/ResticResult.h"
#include "platform/FileSystem.h"

namespace brimlow {
inline constexpr std::chrono::milliseconds kDefaultLockRefreshPeriod{300000};

// The period of refresh threads started from now on (kDefaultLockRefreshPeriod unless changed).
// Tests shorten it; a period below one millisecond is taken as one millisecond.
void setLockRefreshPeriod(std::chrono::milliseconds period);
std::chrono::milliseconds lockRefreshPeriod();

// One per held lock, shared between the registry and its thread. The thread waits one period
// on a condition variable (so a stop takes effect at once), rewrites the lock, and goes on;
// a failed refresh is logged and retried after the next period. It ends when stopped, or when
// it finds its lock file gone (then lockLost() turns true).
class LockRefreshTask {
 public:
  LockRefreshTask(platform::FileSystem& files, std::string lockPath, const MasterKey& key,
                  int32_t version, std::chrono::milliseconds period, platform::Sharing sharing);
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
  // is waited for). Code 4 kLockLostMessage when it is gone; code 3 when its existence cannot
  // be tested.
  VoidResult checkHeld() const;

  std::atomic<bool> stop{false};
  std::thread thread;

 private:
  mutable std::mutex mutex_;       // stop, path_, lost_; the condition variable's mutex
  mutable std::mutex refreshing_;  // held while a refresh runs; taken before mutex_
  std::condition_variable wake_;
  platform::FileSystem& files_;
  std::string path_;
  MasterKey key_;
  int32_t version_;
  std::chrono::milliseconds period_;
  platform::Sharing sharing_;
  bool lost_ = false;
};

// The registry key of a lock path: the path normalised lexically, so that one lock reached
// through differently spelled paths has one key.
std::string lockRegistryKey(const std::string& lockPath);

// Starts a refresh thread for the lock file at `lockPath` (the path its id was handed out
// under); a refresher already registered for that path is stopped first. Code 8 "Failed to
// start lock refresh" when no thread can be started.
VoidResult startLockRefresh(platform::FileSystem& files, const std::string& lockPath,
                            const MasterKey& key, int32_t version,
                            std::chrono::milliseconds period = lockRefreshPeriod(),
                            platform::Sharing sharing = platform::Sharing::Owner);

// Removes the path's task from the registry, stops it and joins its thread. Returns the path of
// the lock file as the refresher left it (after refreshes, a different name in the same
// folder), or `lockPath` itself when no task was registered. Never call it from a refresh
// thread.
std::string stopLockRefresh(const std::string& lockPath);

// The task registered for `lockPath`, or null.
std::shared_ptr<LockRefreshTask> findLockRefresh(const std::string& lockPath);

}  // namespace brimlow
