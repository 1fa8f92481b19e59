// The worker pool of one restore. Jobs arrive in tree order and leave the queue in that order;
// a hard link's job waits for the job that writes its group's file, which was taken from the
// queue before it, so the wait always ends. Progress is reported in tree order: a finished job
// is reported once every job before it has settled (an entry left out is passed over).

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
  recordEnd(submitted_, error);
}

VoidResult RestoreScheduler::finish() {
  if (finished_) return outcome();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  workAvailable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  finished_ = true;
  reportProgress(true);
  return outcome();
}

VoidResult RestoreScheduler::outcome() const {
  std::lock_guard<std::mutex> results(resultMutex_);
  if (firstEnd_) return firstEnd_->second;
  if (!firstLeftOut_) return VoidResult::success();
  // Named as the user knows it (the snapshot path, as the file listing shows it); the detail
  // says why, and the code is the first failure's, so a caller can tell damaged data from a
  // target that refused.
  const ResticError& first = firstLeftOut_->error;
  ResticError incomplete(first.code,
                         "Restore incomplete: " + std::to_string(leftOutCount_) +
                             " entries could not be restored, first: " +
                             firstLeftOut_->snapshotPath,
                         first.detail.empty() ? first.message : first.message + ": " + first.detail);
  incomplete.category = ErrorCategory::Incomplete;
  return incomplete;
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

    SlotState state;
    try {
      state = run(item.second, item.first);
    } catch (const std::exception& e) {
      state = fail(item.first, item.second, exceptionError(item.second.entry.restorePath, e));
    }
    // A group's followers wait for its writer whatever became of it.
    if (item.second.group && item.second.kind == RestoreJob::Kind::Write) {
      std::lock_guard<std::mutex> lock(item.second.group->mutex);
      if (item.second.group->state == HardLinkGroup::State::Pending) {
        item.second.group->state = HardLinkGroup::State::Failed;
      }
      item.second.group->settled.notify_all();
    }
    if (state == SlotState::Done && context_.progress) {
      std::lock_guard<std::mutex> results(resultMutex_);
      slots_[item.first - slotBase_].progressPath = std::move(item.second.snapshotPath);
    }
    // The job's folder is released here, before the outcome counts, so that a folder whose last
    // file this was gets its metadata on this thread.
    item.second = RestoreJob();
    settle(item.first, state);
  }
}

RestoreScheduler::SlotState RestoreScheduler::run(RestoreJob& job, size_t index) {
  if (abandons(index)) {
    // A cancel counts for the first job it stops; after an error that ended the restore the
    // job is simply not done.
    if (cancelled_.load()) {
      return fail(index, job, ResticError(Cancelled, "Restore cancelled", job.entry.restorePath));
    }
    return SlotState::NotDone;
  }
  switch (job.kind) {
    case RestoreJob::Kind::Write:
      return runWrite(job, index);
    case RestoreJob::Kind::Link:
      return runLink(job, index);
    case RestoreJob::Kind::Keep:
      return runKeep(job);
    case RestoreJob::Kind::Report:
      return fail(index, job, std::move(job.failure));
  }
  return SlotState::Done;
}

RestoreScheduler::SlotState RestoreScheduler::runWrite(RestoreJob& job, size_t index) {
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
      return fail(index, job,
                  restoreTargetError("Failed to open file for writing", job.entry.restorePath, err));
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
  platform::FileStatus identity;
  VoidResult written = writeFileFromBlobs(request, job.group ? &identity : nullptr);
  SlotState state = SlotState::Done;
  if (!written.ok) {
    // Stopped by an earlier job's end of the restore, which is the one reported; anything else
    // is recorded before the group hears of it, so that its other members see an ending
    // restore and write no copies of their own.
    state = written.error.code == Cancelled && !cancelled_.load()
                ? SlotState::NotDone
                : fail(index, job, std::move(written.error));
  }
  if (job.group) {
    std::lock_guard<std::mutex> lock(job.group->mutex);
    if (state == SlotState::Done) {
      job.group->state = HardLinkGroup::State::Written;
      job.group->path = job.entry.restorePath;
      job.group->identity = identity;
    } else {
      job.group->state = HardLinkGroup::State::Failed;
    }
    job.group->settled.notify_all();
  }
  return state;
}

RestoreScheduler::SlotState RestoreScheduler::runLink(RestoreJob& job, size_t index) {
  HardLinkGroup& group = *job.group;
  HardLinkGroup::State state;
  std::string path;
  platform::FileStatus identity;
  {
    std::unique_lock<std::mutex> lock(group.mutex);
    group.settled.wait(lock, [&] { return group.state != HardLinkGroup::State::Pending; });
    state = group.state;
    path = group.path;
    identity = group.identity;
  }
  if (state == HardLinkGroup::State::Written) {
    ResticResult<bool> linked = createHardLink(context_.files, path, identity, job.entry);
    if (!linked.ok) return fail(index, job, std::move(linked.error));
    if (linked.value) return SlotState::Done;  // one inode: its metadata is already there
  } else if (abandons(index)) {
    return SlotState::NotDone;
  }
  // No link could be made, or the group's first file could not be written (and was removed):
  // the member gets its own copy, so that nothing links to a file that is not whole. It founds
  // no group (job.group is the other file's), so later members still try the first file.
  job.group.reset();
  return runWrite(job, index);
}

RestoreScheduler::SlotState RestoreScheduler::runKeep(RestoreJob& job) {
  // A file kept under "if-newer" is the user's newer work: giving it the snapshot's older time
  // would make the next "if-newer" restore replace it after all.
  if (context_.overwrite == kRestoreOverwriteIfNewer) return SlotState::Done;
  int fd = -1;
  if (context_.files.openExistingFile(job.entry.dirFd, job.entry.name, &fd) != 0) {
    return SlotState::Done;  // not a plain file (or unreadable): it is kept as it is
  }
  platform::FileStatus status;
  // A file with other links may share its inode with a file outside the target; changing its
  // metadata would reach there, so it is left as it is.
  if (context_.files.descriptorStatus(fd, &status) == 0 && status.linkCount == 1) {
    applyFileMetadata(context_.files, fd, job.entry.restorePath, *job.node);
  }
  context_.files.close(fd);
  return SlotState::Done;
}

RestoreScheduler::SlotState RestoreScheduler::fail(size_t index, const RestoreJob& job,
                                                   ResticError error) {
  const bool ends = error.code == Cancelled || error.noSpace();
  // The walk logged what it met itself.
  if (job.kind != RestoreJob::Kind::Report && error.code != Cancelled) {
    Logger::instance().log(kCategory, LogWarning,
                           "restoreTreeRecursive: failed writing file '%s' - code=%d "
                           "message='%s' detail='%s'",
                           job.entry.restorePath.c_str(), error.code, error.message.c_str(),
                           error.detail.c_str());
  }
  std::lock_guard<std::mutex> results(resultMutex_);
  if (ends) {
    recordEnd(index, std::move(error));
  } else {
    ++leftOutCount_;
    if (!firstLeftOut_ || index < firstLeftOut_->index) {
      firstLeftOut_ = LeftOut{index, job.snapshotPath, std::move(error)};
    }
  }
  return SlotState::NotDone;
}

void RestoreScheduler::recordEnd(size_t index, ResticError error) {
  // Under resultMutex_. The walk may be waiting for room in the queue; the end stops that wait.
  if (!firstEnd_ || index < firstEnd_->first) firstEnd_.emplace(index, std::move(error));
  firstEndIndex_ = firstEnd_->first;
  ended_ = true;
  spaceAvailable_.notify_all();
}

void RestoreScheduler::settle(size_t index, SlotState state) {
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    slots_[index - slotBase_].state = state;
    if (!context_.progress) {
      // Nobody to tell: the settled slots only need to go.
      while (!slots_.empty() && slots_.front().state != SlotState::Pending) {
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
      // Only restored files are reported; a job that was not done is passed over once it has
      // settled.
      while (!slots_.empty() && slots_.front().state != SlotState::Pending) {
        if (slots_.front().state == SlotState::Done) {
          ready.push_back(std::move(slots_.front().progressPath));
        }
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
