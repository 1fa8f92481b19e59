// The task service object: construction, destruction, the status block and the vault.

#include "service/TaskService.h"

#include <QDir>

#include <filesystem>

#include "core/Logger.h"
#include "platform/DataFolder.h"
#include "service/SecretText.h"

namespace brimlow {

const char* taskStateName(int code) {
  static constexpr const char* kNames[] = {"Idle",   "Refreshing", "Backup", "Check",
                                           "Prune",  "Restore",    "Forget", "Index",
                                           "Init",   "Cancelling", "Unlock"};
  if (code < 0 || code >= int(std::size(kNames))) return "Unknown";
  return kNames[code];
}

QDateTime TaskService::systemClock() { return QDateTime::currentDateTime(); }

TaskService::TaskService(QObject* parent, Clock clock)
    : QObject(parent),
      clock_(clock ? std::move(clock) : Clock(&TaskService::systemClock)),
      sharedConfig_(std::make_shared<RepositoryConfig>()) {
  AppSettings settings;
  backupIntervalHours_ = store_.loadSettings(settings) ? settings.backupIntervalHours : 0;
  wipeSecret(settings.password);

  const QDateTime now = clock_();
  const QString stored = store_.scheduleTime();
  const QDateTime storedSlot =
      stored.isEmpty() ? QDateTime() : QDateTime::fromString(stored, Qt::ISODate);
  // The store keeps the last completed backup under the schedule time's key: the same instant
  // tells whether a slot was missed while the program was not running.
  nextBackup_ = initialBackupSlot(now, backupIntervalHours_, storedSlot, storedSlot);

  const QString forget = store_.lastForgetDate();
  // Without a stored run the first retention job waits for the next calendar day rather than
  // running at every first start.
  lastForgetRun_ = forget.isEmpty() ? QDateTime(now.date(), QTime(0, 0))
                                    : QDateTime::fromString(forget, Qt::ISODate);
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    if (backupIntervalHours_ > 0) displayedNextBackup_ = nextBackup_;
    state_ = int(TaskState::Refreshing);
    percent_ = 0;
    sink_.writeLocked("Loading...");
    stateSince_ = now;
  }
  worker_ = std::thread(&TaskService::workerLoop, this);
  Logger::instance().log("TaskService", LogInfo, "Worker thread started");
}

TaskService::~TaskService() {
  running_ = false;
  wakeWorker();
  // On the worker itself join() reports resource_deadlock_would_occur, which ends the program
  // from a destructor: destroying the service from one of its own jobs is a programming error.
  if (worker_.joinable()) worker_.join();
  // The restored versions may carry read-only folders from the snapshot; they go too.
  for (const std::string& folder : privateFolders_) platform::removeFolderTree(folder);
}

bool TaskService::jobPendingOrActive() const {
  std::lock_guard<std::mutex> guard(requestLock_);
  return pendingJob_ != 0 || jobActive_;
}

TaskProgress TaskService::progress() const {
  TaskProgress out;
  out.jobPending = jobPendingOrActive();
  std::lock_guard<std::mutex> guard(statusLock_);
  out.state = state_;
  out.percent = percent_.load();
  out.message = message_;
  out.message.back() = '\0';
  out.nextBackup = displayedNextBackup_;
  out.stateSince = stateSince_;
  return out;
}

void TaskService::setStatus(int state, int percent, const char* message) {
  const QDateTime now = clock_();
  std::lock_guard<std::mutex> guard(statusLock_);
  state_ = state;
  percent_.exchange(percent);
  if (message) sink_.writeLocked(message);
  if (state == int(TaskState::Idle)) {
    stateSince_ = QDateTime();
  } else if (stateSince_.isNull()) {
    stateSince_ = now;
  }
}

int TaskService::currentState() const {
  std::lock_guard<std::mutex> guard(statusLock_);
  return state_;
}

void TaskService::ensureCredentialVault() {
  std::lock_guard<std::mutex> guard(requestLock_);
  if (!vault_) vault_ = std::make_shared<ResticCredentialVault>();
}

std::shared_ptr<ResticCredentialVault> TaskService::vault() {
  ensureCredentialVault();
  std::lock_guard<std::mutex> guard(requestLock_);
  return vault_;
}

}  // namespace brimlow
