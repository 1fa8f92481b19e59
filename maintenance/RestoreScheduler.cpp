// The worker pool of one restore. Jobs arrive in tree order and leave the queue in that order;
// a hard link's job waits for the job that writes its group's file, which was taken from the
// queue before it, so the wait always ends. Progress is reported in tree order: a finished job
// is reported once every job before it is.

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/Logger.h"
#include "core/ResticRepository.h"
#include "maintenance/RestoreMetadata.h"
#include "maintenance/RestoreWalk.h"

namespace brimlow {
namespace {

const char* const kCategory = "ResticRepositoryAccessor";

ResticError exceptionError(const std::string& restorePath, const std::exception& e) {
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
    return makeCorruptError("Snapshot tree has an invalid node", restorePath + ": " + e.what());
  }
  return ResticError(IoError, "Failed to restore file", restorePath + ": " + e.what());
}

}  // namespace

RestoreScheduler::RestoreScheduler(RestoreContext& context, unsigned workerCount)
    : context_(context) {
  // The restore chose the count for its blob reader too; none at all would leave every job
  // waiting.
  workerCount = std::max(workerCount, 1u);
  // Each queued job holds its folder open; the bound keeps descriptors far below the limit.
  queueLimit_ = 64 + 8 * static_cast<size_t>(workerCount);
  workers_.reserve(workerCount);
  try {
    for (unsigned i = 0; i < workerCount; ++i) workers_.emplace_back([this] { workerLoop(); });
  } catch (const std::system_error&) {
    // Fewer workers only make the restore slower; none at all cannot run it.
    if (workers_.empty()) throw;
  }
}

RestoreScheduler::~RestoreScheduler() {
  if (!finished_) finish();
}

void RestoreScheduler::submit(std::vector<RestoreJob>& jobs) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    spaceAvailable_.wait(lock, [&] { return queue_.size() <= queueLimit_ / 2 || stopping(); });
    {
      std::lock_guard<std::mutex> results(resultMutex_);
      slots_.resize(slots_.size() + jobs.size());
    }
    for (RestoreJob& job : jobs) queue_.emplace_back(submitted_++, std::move(job));
  }
  // One wake-up per job, at most one per worker: waking every worker for each batch would
  // have most of them find the queue already taken.
  const size_t wakeUps = std::min(jobs.size(), workers_.size());
  for (size_t i = 0; i < wakeUps; ++i) workAvailable_.notify_one();
}

void RestoreScheduler::failWalk(const ResticError& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::lock_guard<std::mutex> results(resultMutex_);
  recordError(submitted_, error);
}

VoidResult RestoreScheduler::finish() {
  if (finished_) {
    return firstError_ ? VoidResult(firstError_->second) : VoidResult::success();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  workAvailable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  finished_ = true;
  reportProgress(true);
  std::lock_guard<std::mutex> results(resultMutex_);
  return firstError_ ? VoidResult(firstError_->second) : VoidResult::success();
}

bool RestoreScheduler::pollCancel() {
  if (cancelled_.load()) return true;
  if (!context_.cancel) return false;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (cancelled_.load()) return true;
  bool cancel = true;
  try {
    cancel = context_.cancel();
  } catch (...) {
    // A callback that cannot answer cannot let the restore go on either.
  }
  if (cancel) {
    cancelled_ = true;
    spaceAvailable_.notify_all();
  }
  return cancel;
}

void RestoreScheduler::workerLoop() {
  for (;;) {
    std::pair<size_t, RestoreJob> item;
    bool wakeWalk = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workAvailable_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // The walk is woken once the queue is half empty, not for every job taken.
      wakeWalk = queue_.size() == queueLimit_ / 2;
    }
    if (wakeWalk) spaceAvailable_.notify_one();

    bool abandoned = false;
    std::optional<ResticError> error;
    try {
      error = run(item.second, item.first, &abandoned);
    } catch (const std::exception& e) {
      error = exceptionError(item.second.entry.restorePath, e);
    }
    if (error) {
      // Known as a failure before a hard-link group's other members hear of it (below).
      std::lock_guard<std::mutex> results(resultMutex_);
      recordError(item.first, *error);
    }
    // A group's followers wait for its writer whatever became of it.
    if (item.second.group && item.second.kind == RestoreJob::Kind::Write) {
      std::lock_guard<std::mutex> lock(item.second.group->mutex);
      if (item.second.group->state == HardLinkGroup::State::Pending) {
        item.second.group->state = HardLinkGroup::State::Failed;
      }
      item.second.group->settled.notify_all();
    }
    const SlotState state = error || abandoned ? SlotState::Abandoned : SlotState::Done;
    if (state == SlotState::Done && context_.progress) {
      std::lock_guard<std::mutex> results(resultMutex_);
      slots_[item.first - slotBase_].progressPath = std::move(item.second.snapshotPath);
    }
    // The job's folder is released here, before the outcome counts, so that a folder whose last
    // file this was gets its metadata on this thread.
    item.second = RestoreJob();
    settle(item.first, state, std::move(error));
  }
}

std::optional<ResticError> RestoreScheduler::run(RestoreJob& job, size_t index, bool* abandoned) {
  if (abandons(index)) {
    // A cancel counts for the first job it stops; after a failure the job is simply not done.
    *abandoned = true;
    if (cancelled_.load())
      return ResticError(Cancelled, "Restore cancelled", job.entry.restorePath);
    return std::nullopt;
  }
  switch (job.kind) {
    case RestoreJob::Kind::Write:
      return runWrite(job, index, abandoned);
    case RestoreJob::Kind::Link:
      return runLink(job, index, abandoned);
    case RestoreJob::Kind::Keep:
      return runKeep(job);
  }
  return std::nullopt;
}

std::optional<ResticError> RestoreScheduler::runWrite(RestoreJob& job, size_t index,
                                                      bool* abandoned) {
  RestoreFileRequest request;
  if (!job.decided) {
    // Most names are free: creating the file right there asks the folder once, where looking
    // first and then creating and renaming a temporary file asks it three times, and folders
    // are what parallel workers queue up on.
    job.decided = true;
    int fd = -1;
    const int err = context_.files.createFile(job.entry.dirFd, job.entry.name,
                                              restoreCreateMode(job.node.get()), &fd);
    if (err == 0) {
      request.newFileFd = fd;
    } else if (err != EEXIST) {
      ResticError error(IoError, "Failed to open file for writing", job.entry.restorePath);
      std::lock_guard<std::mutex> results(resultMutex_);
      recordError(index, error);
      return error;
    } else if (keepsExistingEntry(context_, job.entry.dirFd, job.entry.name,
                                  job.entry.restorePath, *job.node, &job.replacesExisting)) {
      return runKeep(job);
    }
  }
  request.repository = &context_.repository;
  request.blobs = context_.blobs;
  request.files = &context_.files;
  request.entry = job.entry;
  request.node = job.node.get();
  request.replacesExisting = job.replacesExisting;
  request.cancel = [this, index] { return abandons(index) || pollCancel(); };

  // Only a group's first file needs its identity, for the links made to it.
  platform::RestoreEntryStatus identity;
  VoidResult written = writeFileFromBlobs(request, job.group ? &identity : nullptr);
  std::optional<ResticError> failure;
  if (!written.ok) {
    if (written.error.code == Cancelled && !cancelled_.load()) {
      *abandoned = true;  // stopped by an earlier job's failure, which is the one reported
    } else {
      Logger::instance().log(kCategory, LogWarning,
                             "restoreTreeRecursive: failed writing file '%s' - code=%d "
                             "message='%s'",
                             job.entry.restorePath.c_str(), written.error.code,
                             written.error.message.c_str());
      failure = written.error;
      // Recorded before the group hears of it, so that its other members see the restore
      // failing and do not write copies of their own.
      std::lock_guard<std::mutex> results(resultMutex_);
      recordError(index, written.error);
    }
  }
  if (job.group) {
    std::lock_guard<std::mutex> lock(job.group->mutex);
    if (written.ok) {
      job.group->state = HardLinkGroup::State::Written;
      job.group->path = job.entry.restorePath;
      job.group->identity = identity;
    } else {
      job.group->state = HardLinkGroup::State::Failed;
    }
    job.group->settled.notify_all();
  }
  return failure;
}

std::optional<ResticError> RestoreScheduler::runLink(RestoreJob& job, size_t index,
                                                     bool* abandoned) {
  HardLinkGroup& group = *job.group;
  HardLinkGroup::State state;
  std::string path;
  platform::RestoreEntryStatus identity;
  {
    std::unique_lock<std::mutex> lock(group.mutex);
    group.settled.wait(lock, [&] { return group.state != HardLinkGroup::State::Pending; });
    state = group.state;
    path = group.path;
    identity = group.identity;
  }
  if (state == HardLinkGroup::State::Written) {
    ResticResult<bool> linked = createHardLink(context_.files, path, identity, job.entry);
    if (!linked.ok) return linked.error;
    if (linked.value) return std::nullopt;  // one inode: its metadata is already there
  } else if (abandons(index)) {
    *abandoned = true;
    return std::nullopt;
  }
  // No link could be made: the member gets its own copy. It founds no group (job.group is the
  // other file's), so later members still try the first file.
  job.group.reset();
  return runWrite(job, index, abandoned);
}

std::optional<ResticError> RestoreScheduler::runKeep(RestoreJob& job) {
  // A file kept under "if-newer" is the user's newer work: giving it the snapshot's older time
  // would make the next "if-newer" restore replace it after all.
  if (context_.overwrite == kRestoreOverwriteIfNewer) return std::nullopt;
  int fd = -1;
  if (context_.files.openExistingFile(job.entry.dirFd, job.entry.name, &fd) != 0) {
    return std::nullopt;  // not a plain file (or unreadable): it is kept as it is
  }
  platform::RestoreEntryStatus status;
  // A file with other links may share its inode with a file outside the target; changing its
  // metadata would reach there, so it is left as it is.
  if (context_.files.descriptorStatus(fd, &status) == 0 && status.linkCount == 1) {
    applyFileMetadata(context_.files, fd, job.entry.restorePath, *job.node);
  }
  context_.files.close(fd);
  return std::nullopt;
}

void RestoreScheduler::recordError(size_t index, ResticError error) {
  // Under resultMutex_. The walk may be waiting for room in the queue; a failure ends that wait.
  if (!firstError_ || index < firstError_->first) firstError_.emplace(index, std::move(error));
  firstErrorIndex_ = firstError_->first;
  failed_ = true;
  spaceAvailable_.notify_all();
}

void RestoreScheduler::settle(size_t index, SlotState state, std::optional<ResticError> error) {
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    slots_[index - slotBase_].state = state;
    if (error) recordError(index, std::move(*error));
    if (!context_.progress) {
      // Nobody to tell: the finished slots only need to go.
      while (!slots_.empty() && slots_.front().state == SlotState::Done) {
        slots_.pop_front();
        ++slotBase_;
      }
      return;
    }
  }
  reportProgress(false);
}

void RestoreScheduler::reportProgress(bool wait) {
  // One thread reports at a time, which keeps the reports in tree order. A thread that finds
  // another one reporting leaves its finished job to it (or to the final report in finish()).
  std::unique_lock<std::mutex> callbacks(callbackMutex_, std::defer_lock);
  if (wait) {
    callbacks.lock();
  } else if (!callbacks.try_lock()) {
    return;
  }
  for (;;) {
    std::vector<std::string> ready;
    {
      std::lock_guard<std::mutex> lock(resultMutex_);
      // A job that was not done holds the report back for good: the files after it were
      // restored, but a report in tree order cannot pass it.
      while (!slots_.empty() && slots_.front().state == SlotState::Done) {
        ready.push_back(std::move(slots_.front().progressPath));
        slots_.pop_front();
        ++slotBase_;
      }
    }
    if (ready.empty() || !context_.progress) return;
    for (const std::string& path : ready) {
      try {
        context_.progress(path);
      } catch (const std::exception& e) {
        // The report is the caller's business; a failing one does not undo a restored file.
        Logger::instance().log(kCategory, LogWarning,
                               "restoreSnapshot: progress callback failed - %s", e.what());
      }
    }
  }
}

}  // namespace brimlow
