#pragma once
// The threads of a backup walk on several threads: the bounded event queue from the scanner to
// the committer, the reader threads that cut the files to be stored (in walk order), the
// sealer threads that hash, compress and encrypt their chunks, and the committer's side that
// takes each file's chunks back in file order. What a file's content becomes does not depend on
// the number of threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/BackupWriter.h"
#include "backup/DirectoryWalker.h"
#include "backup/WalkEvent.h"
#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// Limits of the pipeline. The scanner may run this many events ahead of the committer; the
// readers stop reading while the budget's bytes of chunks wait to be committed, except for the
// file being committed, which may always have up to kCurrentFileCap bytes (no more than the
// budget) in flight, so the file the committer waits for is never held up by files behind it.
// The budget grows with the threads: with few sealers more chunks in flight buy no speed and
// only hold memory.
constexpr size_t kMaxQueuedEvents = 4096;
// The committer takes events in batches of at least this many (or whatever is left once the
// scanner is done): waking it per entry would cost more than most entries take to commit.
constexpr size_t kEventBatch = 64;
constexpr uint64_t kCurrentFileCap = 33554432;  // 32 MiB
// One chunk between its reader and the committer.
struct ChunkSlot {
  Bytes plaintext;  // until sealed; kept for a chunk that was found present
  uint64_t length = 0;
  std::string id;
  PreparedBlob prepared;
  bool ready = false;
  bool present = false;
  bool failed = false;
  ResticError error;
};

// One file whose content is stored by the pipeline.
struct FileJob {
  std::string path;
  uint64_t size = 0;
  std::deque<ChunkSlot> chunks;  // references stay valid as chunks are appended
  uint64_t outstanding = 0;      // bytes of this file's chunks not yet committed
  bool readDone = false;
  bool readFailed = false;
  bool abandoned = false;  // the committer left it early: its reader stops
  ResticError readError;
};

// The worker threads of one walk: readers that open and cut the files handed to them in order,
// sealers that hash, compress and encrypt chunks, and a bounded queue of events from the
// scanner. The destructor stops and joins every thread.
//
// Locking: each hand-over has its own mutex (scanner to committer, scanner to readers, readers
// to sealers, and the chunk slots between readers, sealers and the committer), and no thread
// ever holds two of them, so a busy stage does not stall the others on one shared lock.
class WalkPipeline {
 public:
  WalkPipeline(BackupWalkContext& context, BackupSourceReader& reader, unsigned threads);
  ~WalkPipeline();
  WalkPipeline(const WalkPipeline&) = delete;
  WalkPipeline& operator=(const WalkPipeline&) = delete;

  void shutdown();

  // Runs `scan` on a thread of its own; its end (or its exception) closes the event stream.
  void startScanner(std::function<void()> scan);

  // The scanner's side of the event queue; blocks while the queue is full. A sleeping side is
  // woken only when it waits, so a busy pipeline does not pay a wake-up per entry.
  bool pushEvent(WalkEvent event);

  // The committer's side: every event queued so far, in order, into `batch`, once there is a
  // batch's worth or the scanner is done. False once the
  // scanner ended and every event was taken (*scannerError then holds the exception that
  // ended it early, if one did).
  bool popEvents(std::deque<WalkEvent>* batch, std::optional<ResticError>* scannerError);

  // A job outside the scanner's stream (the single file of a file source).
  std::shared_ptr<FileJob> submit(const std::string& path, uint64_t size);

  // Commits the job's chunks in file order as they become ready; the value is the content.
  // *unreadable (when given) tells a failure to open or read the file itself from a failure
  // to seal or store its chunks.
  ResticResult<nlohmann::json> commitJob(FileJob& job, bool* unreadable = nullptr);

 private:
  struct SealTask {
    std::shared_ptr<FileJob> job;
    size_t index;
    Bytes plaintext;
  };

  // Hands the committed chunk's bytes back to the budget; true when a reader waits for room.
  // Called with chunkMutex_ held.
  bool releaseLocked(FileJob& job, uint64_t& released);

  bool queueJob(std::shared_ptr<FileJob> job);

  void wakeAll();

  void readerLoop();

  std::optional<ResticError> readJob(const std::shared_ptr<FileJob>& job);

  // Found in the index as data, or committed by this backup: sealing it would be wasted work.
  bool knownDataBlob(const std::string& id);

  void sealerLoop();

  BackupWalkContext& context_;
  BackupSourceReader& reader_;
  const ResticRepository& repository_;
  const uint64_t budget_;
  const uint64_t currentFileCap_;

  // Read by every wait below under that wait's own mutex; see shutdown.
  std::atomic<bool> stop_{false};

  // The event queue, between the scanner and the committer.
  std::mutex eventMutex_;
  std::condition_variable eventsRoom_;
  std::condition_variable eventsReady_;
  bool scannerDone_ = false;
  bool scannerWaiting_ = false;
  bool committerWaiting_ = false;
  std::optional<ResticError> scannerError_;
  std::deque<WalkEvent> events_;

  // Files waiting for a reader.
  std::mutex jobMutex_;
  std::condition_variable jobsReady_;
  unsigned idleReaders_ = 0;
  std::deque<std::shared_ptr<FileJob>> jobs_;

  // Chunks waiting for a sealer.
  std::mutex sealMutex_;
  std::condition_variable sealReady_;
  unsigned idleSealers_ = 0;
  std::deque<SealTask> sealTasks_;

  // The jobs' chunk slots and read outcomes, and the readers' budget.
  std::mutex chunkMutex_;
  std::condition_variable readerRoom_;
  std::condition_variable chunkReady_;
  bool committerWaitingChunk_ = false;
  unsigned blockedReaders_ = 0;
  const FileJob* current_ = nullptr;
  uint64_t outstanding_ = 0;

  std::mutex committedMutex_;
  std::unordered_set<std::string> committedIds_;

  std::vector<std::thread> threads_;
};

}  // namespace brimlow
