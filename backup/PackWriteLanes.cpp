#include "backup/PackWriteLanes.h"

#include <algorithm>
#include <utility>

#include "core/ExceptionBoundary.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

// Bytes handed to the appending thread that are not held in a pooled buffer (trees and blobs
// stored in one call): when more wait, the committing thread waits for the disk.
constexpr uint64_t kMaxLooseQueuedBytes = 8388608;  // 8 MiB
// A waiting appending thread is woken once this many blobs are queued, or for a blob of at
// least this size: a wake-up per small blob cost the committing thread more than the blob.
constexpr size_t kAppendWakeSteps = 8;
// The most blobs an appending thread takes at once (and writes with one call when they are of
// one pack).
constexpr size_t kAppendBatchSteps = 32;
constexpr uint64_t kAppendWakeBytes = 524288;

}  // namespace

PackWriteLanes::PackWriteLanes(const ResticRepository& repository, bool verifyWrites,
                               size_t lanes)
    : repository_(repository), verifyWrites_(verifyWrites), lanes_(std::max<size_t>(1, lanes)) {
  try {
    for (size_t lane = 0; lane < lanes_.size(); ++lane) {
      threads_.emplace_back([this, lane] { appendLoop(lane); });
    }
    threads_.emplace_back([this] { finishLoop(); });
  } catch (...) {
    stopAndJoin();
    throw;
  }
}

PackWriteLanes::~PackWriteLanes() { stopAndJoin(); }

void PackWriteLanes::stopAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  for (Lane& lane : lanes_) lane.queued.notify_all();
  toFinish_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  for (Lane& lane : lanes_) lane.steps.clear();
  finishing_.clear();
}

void PackWriteLanes::wakeLanesWithSteps() {
  for (Lane& lane : lanes_) {
    if (lane.waiting && !lane.steps.empty()) lane.queued.notify_one();
  }
}

void PackWriteLanes::appendBlob(size_t laneIndex, PackStream* file, PreparedBlob&& blob) {
  const uint64_t loose = blob.ciphertext ? 0 : blob.stored.size();
  bool wake = false;
  Lane& lane = lanes_[laneIndex];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (loose != 0) {
      auto roomy = [&] {
        return looseBytes_ == 0 || looseBytes_ + loose <= kMaxLooseQueuedBytes;
      };
      if (!roomy()) {
        wakeLanesWithSteps();
        drained_.wait(lock, roomy);
      }
    }
    looseBytes_ += loose;
    const uint64_t stored = blob.storedLength();
    Step step;
    step.file = file;
    step.blob = std::move(blob);
    lane.steps.push_back(std::move(step));
    wake = lane.waiting && (lane.steps.size() >= kAppendWakeSteps || stored >= kAppendWakeBytes);
  }
  if (wake) lane.queued.notify_one();
}

void PackWriteLanes::finishPack(std::unique_ptr<Job> job) {
  Job* handed = job.get();
  Lane& lane = lanes_[handed->pack.lane];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    Step step;
    step.job = handed;
    lane.steps.push_back(std::move(step));
  }
  lane.queued.notify_one();
}

void PackWriteLanes::releaseQueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeLanesWithSteps();
}

bool PackWriteLanes::holds(const std::string& id, const BlobType& type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& job : jobs_) {
    if (job->pack.find(id, type) != nullptr) return true;
  }
  return false;
}

std::unique_ptr<PackWriteLanes::Job> PackWriteLanes::takeDone(size_t inFlightLeft) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (jobs_.empty()) return nullptr;
  if (!jobs_.front()->done) {
    if (jobs_.size() <= inFlightLeft) return nullptr;
    finished_.wait(lock, [&] { return jobs_.front()->done; });
  }
  std::unique_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

size_t PackWriteLanes::inFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

void PackWriteLanes::waitAppended() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto appended = [&] {
    return lanesWriting_ == 0 && std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) {
             return lane.steps.empty();
           });
  };
  if (appended()) return;
  // Blobs waiting for company are written now: nothing more is coming.
  wakeLanesWithSteps();
  appendWaiting_ = true;
  appended_.wait(lock, appended);
  appendWaiting_ = false;
}

std::optional<ResticError> PackWriteLanes::helperFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return helperFailure_;
}

void PackWriteLanes::waitAllDone() {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] {
    return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return job->done; });
  });
}

void PackWriteLanes::appendLoop(size_t laneIndex) {
  Lane& lane = lanes_[laneIndex];
  std::vector<Step> batch;
  std::vector<platform::WritePart> parts;
  for (;;) {
    bool failedBefore = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!stop_ && lane.steps.empty()) {
        lane.waiting = true;
        lane.queued.wait(lock, [&] { return stop_ || !lane.steps.empty(); });
        lane.waiting = false;
      }
      if (lane.steps.empty()) {
        appendersDone_ += 1;
        lock.unlock();
        toFinish_.notify_all();
        return;
      }
      // What is queued, up to a pack's end: the small blobs of one pack file go to it in one
      // write (a system call per small blob cost more than the blob), and the finished pack is
      // handed on as soon as its last blob is written. A batch ends once it holds a large
      // blob's worth of bytes: each chunk's buffer goes back only when its batch is written,
      // and the readers wait for those of large files.
      uint64_t batchBytes = 0;
      while (!lane.steps.empty() && batch.size() < kAppendBatchSteps &&
             batchBytes < kAppendWakeBytes) {
        batch.push_back(std::move(lane.steps.front()));
        lane.steps.pop_front();
        if (batch.back().job != nullptr) break;
        batchBytes += batch.back().blob.storedLength();
      }
      lanesWriting_ += 1;
      failedBefore = helperFailure_.has_value();
    }
    std::optional<ResticError> failure;
    uint64_t loose = 0;
    Job* finished = nullptr;
    for (size_t first = 0; first < batch.size();) {
      if (batch[first].job != nullptr) {
        finished = batch[first].job;
        ++first;
        continue;
      }
      PackStream* file = batch[first].file;
      size_t end = first;
      parts.clear();
      while (end < batch.size() && batch[end].job == nullptr && batch[end].file == file) {
        platform::WritePart pieces[3];
        const size_t count = storedParts(batch[end].blob, pieces);
        parts.insert(parts.end(), pieces, pieces + count);
        if (!batch[end].blob.ciphertext) loose += batch[end].blob.stored.size();
        ++end;
      }
      if (!failedBefore && !failure) {
        VoidResult written =
            guardedOperation<void>("flushPack", "invalid JSON", [&]() -> VoidResult {
              return file->appendParts(parts.data(), parts.size());
            });
        if (!written.ok) failure = written.error;
      }
      // The bytes are written (or not worth writing): the chunks' buffers go back to their pool.
      for (size_t i = first; i < end; ++i) batch[i].blob = PreparedBlob();
      first = end;
    }
    batch.clear();
    bool ranDry = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !helperFailure_) helperFailure_ = std::move(failure);
      looseBytes_ -= loose;
      if (finished != nullptr) finishing_.push_back(finished);
      lanesWriting_ -= 1;
      ranDry = appendWaiting_ && lane.steps.empty();
    }
    if (finished != nullptr) toFinish_.notify_all();
    if (loose != 0) drained_.notify_all();
    if (ranDry) appended_.notify_all();
  }
}

void PackWriteLanes::finishLoop() {
  for (;;) {
    Job* job = nullptr;
    std::optional<ResticError> failedBefore;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      toFinish_.wait(lock, [&] { return appendersDone_ == lanes_.size() || !finishing_.empty(); });
      if (finishing_.empty()) return;
      job = finishing_.front();
      finishing_.pop_front();
      failedBefore = helperFailure_;
    }
    ResticResult<WrittenPackFile> written =
        failedBefore ? ResticResult<WrittenPackFile>(*failedBefore)
                     : guardedOperation<WrittenPackFile>("flushPack", "invalid JSON", [&]() {
                         return job->pack.file->finish(job->pack.blobs,
                                                       "Failed to encrypt pack header",
                                                       verifyWrites_);
                       });
    // A pack not completed removes its temporary file now.
    job->pack.file.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!written.ok && !helperFailure_) helperFailure_ = written.error;
      job->written = std::move(written);
      job->done = true;
    }
    finished_.notify_all();
  }
}

}  // namespace brimlow
