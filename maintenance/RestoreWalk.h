#pragma once
// The inside of one restore call (maintenance/Restore.h): the state every level of the walk
// shares, the folders it holds open, and the pool of workers that write its files.
//
// First the trees are read on several threads and the uses of every data blob counted
// (preloadTrees); the trees read there are kept for the walk in their compact form
// (maintenance/RestoreTree.h) while they fit the look-ahead budget. Then the walk runs on the
// caller's thread: it takes each tree (kept, or read again), decides every node in stored order
// (skip, filter, create a folder, create a symbolic link, and for files: keep, write or link)
// and hands the file work to the scheduler as jobs numbered in that order; whether a file
// outside a hard-link group is kept or replaced is left to its worker, which looks at the name
// itself. Workers take jobs first in, first out.
//
// How far the walk runs ahead of the workers is bounded twice over: by the trees kept for it
// (the look-ahead budget, in bytes) and by the jobs it may have queued (the scheduler's queue
// limit, beyond which submit waits); besides those it holds only the trees of the folders it
// is inside. A folder stays open as long as the walk is inside it or a job or a subfolder
// refers to it; when the last reference goes, it receives its metadata (unless the restore has
// ended early) and is closed, so its times and permissions are set after everything inside it.
//
// An entry that cannot be restored (a file that cannot be written, a folder that cannot be made
// or whose tree cannot be read, a symbolic link that cannot be made) is left out and counted;
// the walk hands the ones it meets itself to the scheduler as jobs that only report them, so
// that the first one named is the first in tree order. Only a cancel, a full target
// (ErrorCategory::NoSpace) and a root tree that cannot be read end the restore early.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ResticResult.h"
#include "maintenance/Restore.h"
#include "maintenance/RestoreFileContent.h"
#include "maintenance/RestoreTree.h"
#include "platform/FileRestore.h"

namespace brimlow {

class ResticRepository;
class RestoreBlobReader;
class RestoreScheduler;
struct RestoreContext;

// One open folder of the restore.
class RestoreDirectory {
 public:
  // Takes ownership of `fd`. `node` is the folder's tree node, applied on release; null for the
  // target itself (which receives no metadata).
  RestoreDirectory(RestoreContext& context, int fd, std::string restorePath,
                   std::shared_ptr<RestoreDirectory> parent,
                   std::shared_ptr<const RestoreNode> node);
  ~RestoreDirectory();
  RestoreDirectory(const RestoreDirectory&) = delete;
  RestoreDirectory& operator=(const RestoreDirectory&) = delete;

  int fd() const { return fd_; }
  const std::string& restorePath() const { return restorePath_; }
  // The restore path of a child named `name`.
  std::string childPath(const std::string& name) const;

 private:
  RestoreContext& context_;
  int fd_;
  std::string restorePath_;
  std::shared_ptr<RestoreDirectory> parent_;  // released after this folder's metadata
  std::shared_ptr<const RestoreNode> node_;   // holds its tree
};

// The first file of a hard-link group that this restore writes, and whether it was written.
struct HardLinkGroup {
  enum class State { Pending, Written, Failed };
  std::mutex mutex;
  std::condition_variable settled;
  State state = State::Pending;
  std::string path;                       // its restore path
  platform::FileStatus identity;  // its device and inode
};

// The file work of one node, numbered in tree order.
struct RestoreJob {
  enum class Kind {
    Write,  // write the file from its content (and found `group` when set)
    Link,   // link it to `group`'s file, or write it when that cannot be done
    Keep,   // an existing file stays; under "never" its metadata is still applied
    Report,  // an entry the walk could not restore: `failure` is counted, nothing is done
  };
  Kind kind = Kind::Write;
  std::shared_ptr<RestoreDirectory> directory;
  RestoreEntry entry;
  std::string snapshotPath;
  std::shared_ptr<const RestoreNode> node;  // holds its tree
  bool replacesExisting = false;
  // False when the worker still has to look at the name: keep the entry ("never") or replace it.
  bool decided = true;
  std::shared_ptr<HardLinkGroup> group;
  ResticError failure;  // Report only
};

// Runs the jobs of one restore on a pool of threads and gathers their outcome in tree order.
// submit, failWalk and finish are called by the walk's thread; the rest is internal.
class RestoreScheduler {
 public:
  // `workerCount` threads (at least one), as many as the restore's blob reader was given.
  RestoreScheduler(RestoreContext& context, unsigned workerCount);
  ~RestoreScheduler();  // finishes if finish() was not called
  RestoreScheduler(const RestoreScheduler&) = delete;
  RestoreScheduler& operator=(const RestoreScheduler&) = delete;

  // Queues the next jobs, in order; waits while many are queued so that open folders stay few.
  void submit(std::vector<RestoreJob>& jobs);
  // A failure of the walk that ends the restore, ordered after every job submitted so far.
  void failWalk(const ResticError& error);
  // Waits for every job. The error that ended the restore (the first in tree order); else, when
  // entries were left out, "Restore incomplete: N entries could not be restored, first: PATH"
  // (the first one's snapshot path) with the code of its failure, its message and detail as
  // the detail, and ErrorCategory::Incomplete; else success.
  VoidResult finish();

  // True once a cancel or an error that ends the restore was met: the walk stops and folders
  // get no metadata.
  bool stopping() const { return ended_.load() || cancelled_.load(); }
  // Whether job `index` is to be abandoned: after a cancel every job is; after an error that
  // ends the restore only the jobs that come after it in tree order, so that what a
  // single-threaded restore would have finished before it is finished here too.
  bool abandons(size_t index) const {
    return cancelled_.load() || (ended_.load() && index > firstEndIndex_.load());
  }
  // The caller's cancel callback (one call at a time); a true answer is remembered.
  bool pollCancel();

 private:
  // A job's outcome; only the done ones are reported to the progress callback.
  enum class SlotState : unsigned char { Pending, Done, NotDone };
  struct Slot {
    SlotState state = SlotState::Pending;
    std::string progressPath;
  };
  // The first entry left out, in tree order.
  struct LeftOut {
    size_t index;
    std::string snapshotPath;
    ResticError error;
  };

  void workerLoop();
  // Each records a failure itself (fail), before the job's hard-link group hears of it.
  SlotState run(RestoreJob& job, size_t index);
  SlotState runWrite(RestoreJob& job, size_t index);
  SlotState runLink(RestoreJob& job, size_t index);
  SlotState runKeep(RestoreJob& job);
  // Job `index` failed: a cancel or a full target ends the restore, anything else leaves the
  // entry out. Returns NotDone.
  SlotState fail(size_t index, const RestoreJob& job, ResticError error);
  void settle(size_t index, SlotState state);
  // Under resultMutex_.
  void recordEnd(size_t index, ResticError error);
  VoidResult outcome() const;
  // Reports finished jobs in order; with `wait` false it gives way to a thread already doing so.
  void reportProgress(bool wait);

  RestoreContext& context_;
  std::vector<std::thread> workers_;
  size_t queueLimit_;

  // The queue and the outcomes have a mutex each: workers take jobs and report outcomes at
  // different moments, and one mutex for both was the restore's most contended lock. When both
  // are held, mutex_ is taken first.
  std::mutex mutex_;  // guards the queue: queue_, closed_, submitted_
  std::condition_variable workAvailable_;
  std::condition_variable spaceAvailable_;
  std::deque<std::pair<size_t, RestoreJob>> queue_;
  bool closed_ = false;
  size_t submitted_ = 0;
  // Guards the outcomes: slots_, slotBase_, firstEnd_, leftOutCount_, firstLeftOut_.
  mutable std::mutex resultMutex_;
  std::deque<Slot> slots_;  // jobs from slotBase_ on whose progress is not reported yet
  size_t slotBase_ = 0;
  std::optional<std::pair<size_t, ResticError>> firstEnd_;  // what ended the restore
  uint64_t leftOutCount_ = 0;
  std::optional<LeftOut> firstLeftOut_;

  std::atomic<bool> ended_{false};
  std::atomic<size_t> firstEndIndex_{static_cast<size_t>(-1)};
  std::atomic<bool> cancelled_{false};
  std::mutex callbackMutex_;  // one callback at a time, progress in order
  bool finished_ = false;
};

// The state every level of one restore shares.
struct RestoreContext {
  const ResticRepository& repository;
  std::vector<std::string> includeFilters;
  std::vector<std::string> excludeFilters;
  RestoreOverwriteMode overwrite;
  std::string rootFolder;
  std::function<void(const std::string&)> progress;
  std::function<bool()> cancel;
  // Hard-link key -> the group's first file that this restore writes (never a kept one).
  std::unordered_map<std::string, std::shared_ptr<HardLinkGroup>> hardLinkPaths;
  platform::FileRestore& files;
  RestoreBlobReader* blobs = nullptr;
  // Trees read ahead of the walk (by preloadTrees); nullptr: none are kept.
  RestoreTreeStore* lookAhead = nullptr;
  // Jobs decided by the walk and not yet handed to the scheduler (see flushJobs).
  std::vector<RestoreJob> pendingJobs;
  RestoreScheduler* scheduler = nullptr;
};

// Hands the walk's pending jobs to the scheduler.
void flushJobs(RestoreContext& context);

// The walk could not restore the entry at `snapshotPath` (`restorePath` on disk) for `error`:
// it is queued to be counted in tree order, or, for a full target, the error is returned to end
// the restore.
VoidResult leaveOut(RestoreContext& context, std::string snapshotPath, std::string restorePath,
                    ResticError error);

// Whether the entry at `name` inside `dirFd` is kept as it is instead of being replaced by the
// file `node`: something other than a link is there and the mode is "never", or the mode is
// "if-newer" and the snapshot's copy is not later than the entry on disk (see
// RestoreOverwriteMode). Otherwise sets *replacesExisting to whether a regular file is in the way.
bool keepsExistingEntry(RestoreContext& context, int dirFd, const std::string& name,
                        const std::string& restorePath, const RestoreNode& node,
                        bool* replacesExisting);

// hardLinkKey (maintenance/Restore.h) of a node in the restore's compact form.
std::string hardLinkKey(const RestoreNode& node);

// Trees nested deeper than this are refused: no real folder path is that deep, and a tree
// that names itself as a subtree would otherwise recurse until the stack gives out.
inline constexpr int kMaxRestoreTreeDepth = 2048;

// Reads every tree that a walk from `treeId` (whose snapshot path is `snapshotPath`) will
// visit, on several threads, and counts for every data blob how many times the files that walk
// restores refer to it (same names, duplicates and filters as the walk), so that blobs used
// more than once are read once. Each tree read is offered to context.lookAhead for the walk
// (when set); a tree the store has no room for is read again when the walk reaches it. Best
// effort: a tree that cannot be read or is malformed counts nothing (the walk reports it).
// Polls the cancel callback once per tree.
void preloadTrees(RestoreContext& context, const std::string& treeId,
                  const std::string& snapshotPath,
                  std::unordered_map<std::string, uint32_t>& uses);

// Restores the nodes of the tree `treeId`, whose snapshot path is `snapshotPath`, into the open
// folder `directory`. Fails when the tree itself cannot be read or the restore ends (a cancel,
// a full target); an entry below it that cannot be restored is left out (leaveOut), and the
// failures of jobs are the scheduler's.
VoidResult restoreTreeRecursive(RestoreContext& context, const std::string& treeId,
                                const std::string& snapshotPath,
                                const std::shared_ptr<RestoreDirectory>& directory, int depth = 0);

}  // namespace brimlow
