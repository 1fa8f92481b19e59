#include "backup/LockRefresh.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "backup/LockFile.h"
#include "core/Encoding.h"
#include "core/Logger.h"

namespace brimlow {
namespace {

constexpr const char* kCategory = "ResticRepository";

std::atomic<int64_t> g_refreshPeriodMs{kDefaultLockRefreshPeriod.count()};

// Never destroyed: a refresher still registered when the process exits must not be joined by a
// static destructor (it would wait out its period).
std::mutex& lockRefreshMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::map<std::string, std::shared_ptr<LockRefreshTask>>& lockRefreshRegistry() {
  static auto* registry = new std::map<std::string, std::shared_ptr<LockRefreshTask>>();
  return *registry;
}

void joinTask(const std::shared_ptr<LockRefreshTask>& task) {
  task->requestStop();
  if (task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) {
    task->thread.join();
  }
}

}  // namespace

void setLockRefreshPeriod(std::chrono::milliseconds period) {
  g_refreshPeriodMs.store(std::max<int64_t>(1, period.count()));
}

std::chrono::milliseconds lockRefreshPeriod() {
  return std::chrono::milliseconds(g_refreshPeriodMs.load());
}

LockRefreshTask::LockRefreshTask(platform::FileSystem& files, std::string lockPath,
                                 const MasterKey& key, int32_t version,
                                 std::chrono::milliseconds period, platform::Sharing sharing)
    : files_(files),
      path_(std::move(lockPath)),
      key_(key),
      version_(version),
      period_(period),
      sharing_(sharing) {}

LockRefreshTask::~LockRefreshTask() {
  // The last owner is normally the stopper, after the join; a task dropped some other way must
  // still not leave a joinable thread behind (that would end the process).
  if (thread.joinable()) {
    requestStop();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  key_.wipe();
}

void LockRefreshTask::requestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop.store(true);
  }
  wake_.notify_all();
}

std::string LockRefreshTask::currentPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

bool LockRefreshTask::lockLost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

VoidResult LockRefreshTask::checkHeld() const {
  std::lock_guard<std::mutex> refreshing(refreshing_);
  const std::string path = currentPath();
  if (lockLost()) return lockLostError(path);
  return lockFilePresent(files_, path);
}

void LockRefreshTask::run() {
  Logger& log = Logger::instance();
  auto vanished = [&](const std::string& path) {
    log.log(kCategory, LogWarning, "lock refresh stopped because lock file disappeared: '%s'",
            path.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ = true;
  };
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto deadline = std::chrono::steady_clock::now() + period_;
      if (wake_.wait_until(lock, deadline, [this] { return stop.load(); })) return;
      path = path_;
    }
    try {
      // Held until path_ names the file again, so that checkHeld never sees the moment between
      // the removal of the old name and the update.
      std::lock_guard<std::mutex> refreshing(refreshing_);
      ResticResult<std::string> refreshed = refreshLockFile(files_, path, key_, version_, sharing_);
      if (refreshed.ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = refreshed.value;
        continue;
      }
      // The file (or its folder) is gone when the refresh found nothing to read or write, or
      // found the old name removed under it.
      if (refreshed.error.notFound() || refreshed.error.code == Locked) {
        vanished(path);
        return;
      }
      log.log(kCategory, LogWarning, "lock refresh failed for '%s': %s", path.c_str(),
              refreshed.error.message.c_str());
    } catch (const std::exception& e) {
      // Out of memory and the like: try again next period rather than end the process.
      log.log(kCategory, LogWarning, "lock refresh failed for '%s': %s", path.c_str(), e.what());
    }
  }
}

std::string lockRegistryKey(const std::string& lockPath) {
  return pathToUtf8(utf8ToWidePath(lockPath).lexically_normal());
}

VoidResult startLockRefresh(platform::FileSystem& files, const std::string& lockPath,
                            const MasterKey& key, int32_t version,
                            std::chrono::milliseconds period, platform::Sharing sharing) {
  const std::string registryKey = lockRegistryKey(lockPath);
  stopLockRefresh(lockPath);
  auto task = std::make_shared<LockRefreshTask>(
      files, lockPath, key, version, std::max(period, std::chrono::milliseconds(1)), sharing);
  try {
    task->thread = std::thread([task] { task->run(); });
  } catch (const std::system_error& e) {
    return ResticError(InternalError, "Failed to start lock refresh", e.what());
  }
  std::shared_ptr<LockRefreshTask> replaced;
  {
    std::lock_guard<std::mutex> lock(lockRefreshMutex());
    std::shared_ptr<LockRefreshTask>& slot = lockRefreshRegistry()[registryKey];
    replaced = std::move(slot);
    slot = task;
  }
  // A refresher registered by another thread meanwhile must not be left running unowned.
  if (replaced) joinTask(replaced);
  return VoidResult::success();
}

std::string stopLockRefresh(const std::string& lockPath) {
  const std::string registryKey = lockRegistryKey(lockPath);
  std::shared_ptr<LockRefreshTask> task;
  {
    std::lock_guard<std::mutex> lock(lockRefreshMutex());
    auto it = lockRefreshRegistry().find(registryKey);
    if (it == lockRefreshRegistry().end()) return lockPath;
    task = std::move(it->second);
    lockRefreshRegistry().erase(it);
  }
  joinTask(task);
  return task->currentPath();
}

std::shared_ptr<LockRefreshTask> findLockRefresh(const std::string& lockPath) {
  const std::string registryKey = lockRegistryKey(lockPath);
  std::lock_guard<std::mutex> lock(lockRefreshMutex());
  auto it = lockRefreshRegistry().find(registryKey);
  return it == lockRefreshRegistry().end() ? nullptr : it->second;
}

}  // namespace brimlow
