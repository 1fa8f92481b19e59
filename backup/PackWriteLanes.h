#pragma once
// The background writes of a backup's pack files: one or more appending threads ("lanes") and
// one finishing thread. The committing thread hands a lane each blob's stored bytes (its pooled
// buffer or its own bytes, moved, never copied) and, at the end of a pack, the pack itself; the
// lane writes the bytes to the pack's file in that order and hands the full pack on to the
// finishing thread, which completes the file (and reads it back, when asked to). Each pack is
// written by one lane, so its bytes stay in order; packs take turns between the lanes, so the
// next pack's bytes are written (and hashed) while the lane before is still behind with the
// last one. Done packs are taken back in the order they were handed on.
//
// Thread safety: the handing-on and taking-back calls belong to one thread (the writer's); the
// helpers leave a pack's records untouched while it is in flight, so holds() may look blobs up
// in it. Every wait of the committing thread ends when the helper it waits for fails: a failed
// write fails the steps behind it, which then only release their buffers and temporary files.
// The object stops and joins its threads when it is destroyed; what was handed on before is
// still completed.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/PackStream.h"
#include "backup/WriterRecords.h"
#include "core/BlobTypes.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

class PackWriteLanes {
 public:
  // Full packs being finished (synced, named, verified) at once in the background: a pack costs
  // no memory while it is finished, only an open file, so several may wait for the disk. A
  // sync takes 20 ms and more while the disk is busy writing back what came before; with four
  // the committer now and then waited for one while a processor idled (an initial backup of the
  // 400 MB benchmark corpus on two processors: 1.47 -> 1.41 s on average over five runs).
  static constexpr size_t kPacksFinishing = 8;

  // One pack handed on, and once `done`, what its file's completion gave.
  struct Job {
    StreamedPack pack;
    bool done = false;
    ResticResult<WrittenPackFile> written;
  };

  // Starts `lanes` appending threads (at least one) and the finishing thread, which finish
  // packs through `repository` (outliving this object) and read them back when
  // `verifyWrites`. When a thread cannot start, those started are stopped and the error
  // (std::system_error) is thrown.
  PackWriteLanes(const ResticRepository& repository, bool verifyWrites, size_t lanes);
  ~PackWriteLanes();
  PackWriteLanes(const PackWriteLanes&) = delete;
  PackWriteLanes& operator=(const PackWriteLanes&) = delete;

  size_t laneCount() const { return lanes_.size(); }

  // Queues `blob`'s stored bytes for `file` on lane `lane`. Bytes held by no pool (trees and
  // blobs stored in one buffer) wait here for the disk once more than a bound of them is queued;
  // a pooled buffer is bounded by its pool already.
  void appendBlob(size_t lane, PackStream* file, PreparedBlob&& blob);
  // Hands the job's full pack on, behind its blobs on its lane, to be finished.
  void finishPack(std::unique_ptr<Job> job);
  // Small blobs wake a lane a few at a time; this wakes every lane that has blobs queued, for a
  // caller about to wait for something the queued blobs may hold up (their chunk buffers).
  void releaseQueued();
  // True when a pack in flight holds the blob.
  bool holds(const std::string& id, const BlobType& type) const;
  // The oldest pack handed on, once it is done. When it is not done yet, it is waited for only
  // while more than `inFlightLeft` packs are in flight; otherwise, and with none in flight,
  // the value is null.
  std::unique_ptr<Job> takeDone(size_t inFlightLeft);
  // Packs handed on and not yet taken back.
  size_t inFlight() const;
  // Waits until the lanes have written every blob handed to them (the packs may still be being
  // finished), so that the chunk buffers those blobs held are back in their pool.
  void waitAppended();
  // The first failure of a helper thread, if any.
  std::optional<ResticError> helperFailure() const;
  // Waits until every pack handed on is done (completed or dropped).
  void waitAllDone();

 private:
  // One step for a lane: a blob's bytes for `file`, or the pack `job` complete.
  struct Step {
    PackStream* file = nullptr;
    PreparedBlob blob;
    Job* job = nullptr;
  };
  struct Lane {
    std::deque<Step> steps;
    std::condition_variable queued;  // a step was added, or stop
    bool waiting = false;            // woken only when it waits: a wake-up per blob costs
  };

  // The helper threads' loops: appending blobs, and finishing packs.
  void appendLoop(size_t laneIndex);
  void finishLoop();
  // Wakes every waiting lane that has steps queued. Called with `mutex_` held.
  void wakeLanesWithSteps();
  // Ends the helpers once they have done what was handed to them: a pack flushed before a
  // failure or an early end is still completed (after a failure on a helper, the steps behind
  // it are skipped and their temporary files removed).
  void stopAndJoin();

  const ResticRepository& repository_;
  const bool verifyWrites_;
  mutable std::mutex mutex_;
  std::vector<Lane> lanes_;
  std::condition_variable toFinish_;  // a pack was handed to the finishing thread, or the end
  std::condition_variable finished_;  // a job is done
  std::condition_variable drained_;   // loose bytes were written
  std::condition_variable appended_;  // a lane wrote its last queued step, for waitAppended
  std::deque<Job*> finishing_;
  // Every pack handed on and not yet taken back, in the order handed on. Only the writer's
  // thread adds and takes jobs (under the mutex).
  std::deque<std::unique_ptr<Job>> jobs_;
  uint64_t looseBytes_ = 0;
  size_t lanesWriting_ = 0;      // lanes with a batch taken and not yet written
  bool appendWaiting_ = false;   // waitAppended is waiting: a lane that runs dry says so
  bool stop_ = false;
  size_t appendersDone_ = 0;
  // The first failure on a helper thread: the steps behind it are not worth doing.
  std::optional<ResticError> helperFailure_;
  std::vector<std::thread> threads_;
};

}  // namespace brimlow
