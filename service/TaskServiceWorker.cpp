// The worker thread: the idle, job and refreshing passes, the schedule bookkeeping and the
// wake-up that no poster can lose.

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/Logger.h"
#include "maintenance/MaintenanceOptions.h"
#include "platform/System.h"
#include "service/BackupJob.h"
#include "service/FileNames.h"
#include "service/JobWork.h"
#include "service/MaintenanceJobs.h"
#include "service/RepositoryCredential.h"
#include "service/SecretText.h"
#include "service/TaskService.h"

namespace brimlow {

namespace {

constexpr int kAuditPurgeDays = 30;

QString isoNow(const QDateTime& now) { return now.toString(Qt::ISODate); }

QDateTime parseIso(const QString& text) {
  return text.isEmpty() ? QDateTime() : QDateTime::fromString(text, Qt::ISODate);
}

}  // namespace

void TaskService::workerLoop() {
  while (running_) {
    try {
      const int state = currentState();
      if (state == int(TaskState::Idle)) {
        idlePass();
      } else if (state == int(TaskState::Refreshing)) {
        refreshingPass();
      } else if (state != int(TaskState::Cancelling)) {
        jobPass(state);
      }
    } catch (const std::exception& e) {
      Logger::instance().log("TaskService", LogWarning, "Worker loop exception: %s", e.what());
      {
        std::lock_guard<std::mutex> guard(requestLock_);
        jobActive_ = false;
      }
      setStatus(int(TaskState::Idle), 0, e.what());
    } catch (...) {
      Logger::instance().log("TaskService", LogWarning, "Worker loop unknown exception");
      {
        std::lock_guard<std::mutex> guard(requestLock_);
        jobActive_ = false;
      }
      setStatus(int(TaskState::Idle), 0, "Internal error");
    }
  }
}

int TaskService::takeJob(int scheduledJob) {
  std::lock_guard<std::mutex> guard(requestLock_);
  int job = pendingJob_;
  pendingJob_ = 0;
  if (job == 0) job = scheduledJob;
  if (job != 0) jobActive_ = true;
  return job;
}

void TaskService::idlePass() {
  if (scheduleChanged_.exchange(false)) applySavedSchedule();
  int job = takeJob(0);
  if (job == 0 && listingStale_.exchange(false)) {
    // Another repository (the setup wizard's, say): list it now, as at start, rather than
    // show the old one's figures until some job ends. A request that got in first ends with
    // the same refresh.
    job = takeJob(int(TaskState::Refreshing));
    if (job == int(TaskState::Refreshing)) {
      setStatus(job, 0, "Loading repository data...");
      return;
    }
  }
  if (job == 0) {
    const QDateTime now = clock_();
    if (isEarlierDay(parseIso(store_.lastAuditCleanupDate()), now)) {
      store_.purgeAuditOlderThan(kAuditPurgeDays);
      store_.setLastAuditCleanupDate(isoNow(now));
    }
    if (isEarlierDay(lastForgetRun_, now)) {
      if (backupIntervalHours_ > 0) {
        // Marked done only once it is really taken: a request that got in first runs now, and
        // the day's retention follows at the next pass instead of being lost.
        job = takeJob(int(TaskState::Forget));
        if (job == int(TaskState::Forget)) {
          lastForgetRun_ = now;
          store_.setLastForgetDate(isoNow(now));
        }
      }
    } else if (isBackupDue(now, backupIntervalHours_, nextBackup_)) {
      // A request posted since the first look wins; the due backup then waits for a later pass.
      job = takeJob(int(TaskState::Backup));
      if (job == int(TaskState::Backup)) computeNextBackup();
    }
  }
  if (job == 0 && indexRefreshWanted_.exchange(false)) {
    // Like the refresh chained to a backup: its own state, no activity row of its own. A
    // request that got in first goes first; the refresh waits for the next pass.
    job = takeJob(int(TaskState::Index));
    if (job == int(TaskState::Index)) {
      AppSettings settings;
      store_.loadSettings(settings);
      chainedIndexRefresh(settings);
      wipeSecret(settings.password);
      setStatus(int(TaskState::Refreshing), 0, "");
      return;
    }
    indexRefreshWanted_ = true;
  }
  if (job != 0) {
    jobPass(job);
    return;
  }
  processDataRequest();
  AppSettings settings;
  backupIntervalHours_ = store_.loadSettings(settings) ? settings.backupIntervalHours : 0;
  wipeSecret(settings.password);
  waitForWork();
}

void TaskService::jobPass(int job) {
  ensureCredentialVault();
  const auto started = std::chrono::steady_clock::now();
  setStatus(job, 0, "");
  cancel_ = false;

  const char* outcome = "done";
  std::optional<Context> context;
  try {
    if (job == int(TaskState::Init)) {
      // Init works on the folder the request names, not on the stored repository.
      Context init;
      QString path;
      QString password;
      {
        std::lock_guard<std::mutex> guard(requestLock_);
        path.swap(initPath_);
        password.swap(initPassword_);
      }
      init.config = storeRepositoryPassword(*vault(), path, password);
      wipeSecret(password);
      context = std::move(init);
    } else {
      context = loadContext();
    }
    if (!context) throw std::runtime_error("No repository configured");
    TaskWork work = buildWork(job, *context);
    work(&percent_, &cancel_, &sink_);
    if (cancel_) outcome = "cancelled";
  } catch (const TaskIncomplete& e) {
    // The work was done, but not all of it: its line says what is missing.
    Logger::instance().log("TaskService", LogWarning, "Task incomplete: %s", e.what());
    sink_.write(e.what());
    outcome = cancel_ ? "cancelled" : "incomplete";
  } catch (const std::exception& e) {
    Logger::instance().log("TaskService", LogWarning, "Task failed: %s", e.what());
    sink_.write(std::string("Error: ") + e.what());
    outcome = "failed";
  }

  const QDateTime now = clock_();
  // An incomplete backup wrote its snapshot: the schedule and the search index go on from it.
  const bool done = std::string_view(outcome) == "done" || std::string_view(outcome) == "incomplete";
  QString notRecorded;
  if (job == int(TaskState::Backup) && done) {
    store_.setLastBackupTime(isoNow(now), &notRecorded);
    computeNextBackup();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  QString rowError;
  if (!store_.addAuditEntry(now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                            QString::fromLatin1(taskStateName(job)), QString::fromLatin1(outcome),
                            QString::fromUtf8(sink_.text()), uint64_t(elapsed.count()),
                            &rowError) &&
      notRecorded.isEmpty()) {
    notRecorded = rowError;
  }
  if (!notRecorded.isEmpty()) {
    // The job's row or its last-backup time is lost (a full disk, a damaged file): the user
    // must hear of it, or the history silently has a gap.
    unrecordedLine_ = std::string("Activity not recorded (") + taskStateName(job) +
                      "): " + notRecorded.toStdString();
    Logger::instance().log("TaskService", LogWarning, "%s", unrecordedLine_.c_str());
  }

  // A backup or retention pass that failed part-way may still have added or removed
  // snapshots, so the index is brought in step after either whatever the outcome.
  if (context && (job == int(TaskState::Backup) || job == int(TaskState::Forget))) {
    chainedIndexRefresh(context->settings);
  }
  setStatus(int(TaskState::Refreshing), 0, "");
}

TaskWork TaskService::buildWork(int job, const Context& context) {
  const std::shared_ptr<const ResticCredentialVault> shared = vault();
  switch (TaskState(job)) {
    case TaskState::Backup:
      return backupAllSourcesWork(vault(), context.config, context.settings);
    case TaskState::Check:
      return makeCheckWork(shared, context.config, CheckParams{kCheckModeFast});
    case TaskState::Prune: {
      DirectPruneOptions options;
      options.apply = true;
      options.maxUnused = "5%";
      return makePruneWork(shared, context.config, options);
    }
    case TaskState::Restore: {
      RestoreParams params;
      {
        std::lock_guard<std::mutex> guard(requestLock_);
        params.snapshotId = restoreSnapshotId_.toUtf8().toStdString();
        params.targetPath = pathBytes(restoreTarget_);
        params.overwrite = restoreOverwrite_.toUtf8().toStdString();
        params.dryRun = restoreDryRun_;
      }
      params.rootFolder = "/backup/";
      return makeRestoreWork(shared, context.config, params);
    }
    case TaskState::Forget:
      return forgetAndPruneWork(shared, context.config, context.settings.prunePreset);
    case TaskState::Index:
      return refreshSearchIndexWork(soundSearchDatabase(), shared, context.config);
    case TaskState::Init:
      return initRepositoryWork(shared, context.config);
    case TaskState::Unlock:
      return makeUnlockWork(shared, context.config);
    default:
      throw std::runtime_error("Unknown job " + std::to_string(job));
  }
}

void TaskService::chainedIndexRefresh(const AppSettings& settings) {
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    state_ = int(TaskState::Index);
    percent_ = 0;
    sink_.writeLocked("");
  }
  cancel_ = false;
  const std::shared_ptr<ResticCredentialVault> shared = vault();
  const RepositoryConfig config =
      storeRepositoryPassword(*shared, settings.repoPath, settings.password);
  try {
    const std::shared_ptr<sqlite3> db = soundSearchDatabase();
    const auto result = SearchIndex::refresh(db.get(), shared, config);
    if (!result.ok && db) {
      Logger::instance().log("TaskService", LogWarning, "Chained index failed: %s",
                             result.error.message.c_str());
    }
  } catch (const std::exception& e) {
    Logger::instance().log("TaskService", LogWarning, "Chained index failed: %s", e.what());
  }
}

void TaskService::refreshingPass() {
  setStatus(int(TaskState::Refreshing), 0, "Loading repository data...");
  refreshAllCaches();
  // Every job ends here, its work item, repository objects and threads gone. The allocator
  // keeps what they freed for reuse, hundreds of megabytes after a prune of a large repository,
  // and the window would go on holding the job's peak while it sits idle; it goes back now.
  platform::releaseFreedMemory();
  QDateTime displayed;
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    displayed = displayedNextBackup_;
  }
  // A job whose activity could not be recorded says so in place of the ready line, until the
  // next job ends.
  const std::string line = unrecordedLine_.empty()
                               ? readyLine(clock_(), backupIntervalHours_, displayed)
                               : std::exchange(unrecordedLine_, std::string());
  // Free the request channel before the state turns Idle, so that a page that has seen "Ready"
  // is never refused.
  {
    std::lock_guard<std::mutex> guard(requestLock_);
    jobActive_ = false;
  }
  setStatus(int(TaskState::Idle), 0, line.c_str());
}

void TaskService::computeNextBackup() {
  if (backupIntervalHours_ <= 0) return;
  nextBackup_ = nextBackupSlot(clock_(), backupIntervalHours_);
  std::lock_guard<std::mutex> guard(statusLock_);
  displayedNextBackup_ = nextBackup_;
}

void TaskService::applySavedSchedule() {
  AppSettings settings;
  backupIntervalHours_ = store_.loadSettings(settings) ? settings.backupIntervalHours : 0;
  wipeSecret(settings.password);
  const QDateTime now = clock_();
  // From now on, like a slot computed after a backup: a schedule just switched on does not
  // start a backup at once.
  nextBackup_ = nextBackupSlot(now, backupIntervalHours_);
  const std::string line = readyLine(now, backupIntervalHours_, nextBackup_);
  std::lock_guard<std::mutex> guard(statusLock_);
  displayedNextBackup_ = nextBackup_;
  // Only a ready line is replaced: the outcome of the last job stays readable.
  if (state_ == int(TaskState::Idle) &&
      sink_.textLocked().starts_with("Ready"))
    sink_.writeLocked(line);
}

void TaskService::waitForWork() {
  const auto wait =
      std::chrono::milliseconds(workerWaitMs(clock_(), backupIntervalHours_, nextBackup_));
  std::unique_lock<std::mutex> lock(waitLock_);
  if (!wakePending_) wake_.wait_for(lock, wait);
  wakePending_ = false;
}

void TaskService::wakeWorker() {
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    wakePending_ = true;
  }
  wake_.notify_all();
}

}  // namespace brimlow
