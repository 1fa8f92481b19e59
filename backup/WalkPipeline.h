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
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/BackupWriter.h"
#include "backup/BackupSourceReader.h"
#include "backup/WalkContext.h"
#include "backup/WalkEvent.h"
#include "core/BufferPool.h"
#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// Limits of the pipeline. The scanner may run this many events ahead of the committer; the
// bytes of chunks between the readers and the committer come from the writer's chunk pool,
// whose budget holds back the readers (the first file not yet read to its end may also use the
// pool's reserve, so the files behind it never hold it up).
constexpr size_t kMaxQueuedEvents = 4096;
// The scanner hands events over, and the committer takes them, in batches of at least this
// many (or whatever is left once the scanner is done): a hand-over per entry would cost more
// than most entries take to commit.
constexpr size_t kEventBatch = 64;
// One chunk between its reader and the committer.
struct ChunkSlot {
  PooledBuffer plaintext;  // until sealed; kept for a chunk that was found present
  uint64_t length = 0;
  std::string id;
  PreparedBlob prepared;
  bool ready = false;
  bool present = false;
  bool failed = false;
  ResticError error;
};

// The chunk slots of one file, used under the pipeline's chunk lock only (no reference is kept
// past it). The first slot is kept inline: most files are one chunk, and a list allocated by
// the scanner or a reader for every file and freed by the committer made each small file a
// contended free on the committing thread.
class ChunkSlots {
 public:
  size_t size() const { return size_; }
  ChunkSlot& operator[](size_t index) { return index == 0 ? first_ : rest_[index - 1]; }
  ChunkSlot& emplace_back() {
    ChunkSlot& slot = size_ == 0 ? first_ : rest_.emplace_back();
    ++size_;
    return slot;
  }
  void clear() {
    first_ = ChunkSlot();
    rest_.clear();
    size_ = 0;
  }

 private:
  ChunkSlot first_;
  std::vector<ChunkSlot> rest_;
  size_t size_ = 0;
};

// The data blob ids this backup committed, remembered by their first 64 bits in an open-address
// table (8 bytes an id, no allocation per id): the sealers ask it to skip chunks that are
// already stored. A prefix shared by two ids only makes a chunk look present, which the
// committer checks again against the writer before it relies on it, so the set may err that
// way. Not thread-safe.
class CommittedIdPrefixes {
 public:
  void insert(std::string_view id);
  bool mayContain(std::string_view id) const;

 private:
  static uint64_t keyOf(std::string_view id);
  size_t slotOf(uint64_t key) const;

  std::vector<uint64_t> slots_;  // 0: empty; a power of two in size, at most half used
  size_t used_ = 0;
};

// One file whose content is stored by the pipeline.
struct FileJob {
  std::string path;
  ListedSourceFile listed;
  uint64_t size = 0;  // listed.size
  // Set by the reader before readDone: the bytes read and whether the file changed meanwhile.
  uint64_t bytesRead = 0;
  bool changedWhileRead = false;
  uint64_t sequence = 0;  // its place among the pipeline's jobs, in the order they are read
  ChunkSlots chunks;
  bool readDone = false;
  bool readFailed = false;
  // The committer left it early: its reader stops (read without the chunk lock by the pool's
  // wait, hence atomic).
  std::atomic<bool> abandoned{false};
  ResticError readError;
};

// The worker threads of one walk: readers that open and cut the files handed to them in order,
// sealers that hash, compress and encrypt chunks, and a bounded queue of events from the
// scanner. The destructor stops and joins every thread.
//
// Locking: each hand-over has its own mutex (scanner to committer, scanner to readers, readers
// to sealers, and the chunk slots between readers, sealers and the committer), and no thread
// ever holds two of them, so a busy stage does not stall the others on one shared lock. A
// reader waiting for a chunk buffer waits in the pool, holding none of them.
class WalkPipeline {
 public:
  WalkPipeline(BackupWalkContext& context, unsigned threads);
  ~WalkPipeline();
  WalkPipeline(const WalkPipeline&) = delete;
  WalkPipeline& operator=(const WalkPipeline&) = delete;

  void shutdown();

  // Runs `scan` on a thread of its own; its end (or its exception) closes the event stream.
  void startScanner(std::function<void()> scan);

  // The scanner's side. startJob hands a file whose content is to be stored to the readers as
  // soon as the scanner meets it; pushEvents appends the scanner's events to the queue (and
  // empties `events`), blocking while the queue is full. The scanner hands events over in
  // batches and a sleeping side is woken only when it waits, so a busy pipeline pays neither a
  // lock nor a wake-up per entry. Both false once the walk is stopping.
  bool startJob(WalkEvent& event);
  bool pushEvents(std::vector<WalkEvent>& events);

  // The committer's side: every event queued so far, in order, into `batch`, once there is a
  // batch's worth or the scanner is done. False once the
  // scanner ended and every event was taken (*scannerError then holds the exception that
  // ended it early, if one did).
  bool popEvents(std::deque<WalkEvent>* batch, std::optional<ResticError>* scannerError);

  // A job outside the scanner's stream (the single file of a file source).
  std::shared_ptr<FileJob> submit(const std::string& path, const ListedSourceFile& listed);

  // Commits the job's chunks in file order as they become ready; the value is the content.
  // `outcome` tells a failure to open or read the file itself from a failure to seal or store
  // its chunks, and how many bytes were stored.
  ResticResult<nlohmann::json> commitJob(FileJob& job, ContentReadOutcome* outcome);

 private:
  struct SealTask {
    std::shared_ptr<FileJob> job;
    size_t index;
    PooledBuffer plaintext;
    std::optional<RawBlobId> id;  // hashed by the reader's chunker
  };

  struct Chunks;

  bool queueJob(std::shared_ptr<FileJob> job);

  // The committer's wait on `condition` (under `lock`) until `ready`, with `waiting` set while
  // it sleeps so that the other side wakes it only then.
  template <typename Ready>
  void committerWait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                     bool& waiting, Ready ready);

  void wakeAll();

  void readerLoop();

  // Reads and cuts the file; sets the job's bytesRead and changedWhileRead.
  std::optional<ResticError> readJob(const std::shared_ptr<FileJob>& job);

  // Records that the read of job `sequence` is done (under chunkMutex_); true when the reserve
  // moved on to a later file.
  bool finishRead(uint64_t sequence);

  // Found in the index as data, or committed by this backup: sealing it would be wasted work.
  bool knownDataBlob(const std::string& id);

  void sealerLoop();
  // Hashes (unless its id is given), compresses and encrypts one chunk (or finds it present).
  ChunkSlot seal(PooledBuffer plaintext, const std::optional<RawBlobId>& knownId);
  // Puts a sealed chunk into its slot and wakes the committer if it waits for one.
  void deliver(FileJob& job, size_t index, ChunkSlot sealed);

  BackupWalkContext& context_;
  platform::FileSystem& files_;
  const ResticRepository& repository_;
  BufferPool& pool_;

  // With no more sealers than readers (two processors), a reader seals the one chunk of a file
  // below the chunker's minimum itself: there is no idle processor for a hand-over to use, and
  // each cost two thread switches, which cost more than sealing a small file. On more
  // processors the same holds for a file of a few KiB: hashing, compressing and encrypting it
  // takes less than waking a sealer for it (a folder of 1 KiB files spent half its time in the
  // kernel switching threads).
  bool sealsOwnChunks_ = false;
  static constexpr uint64_t kSealedByReaderMax = 16384;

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
  uint64_t nextSequence_ = 0;

  // Chunks waiting for a sealer.
  std::mutex sealMutex_;
  std::condition_variable sealReady_;
  unsigned idleSealers_ = 0;
  std::deque<SealTask> sealTasks_;

  // The jobs' chunk slots and read outcomes.
  std::mutex chunkMutex_;
  std::condition_variable chunkReady_;
  bool committerWaitingChunk_ = false;
  // The job whose chunks the committer waits for: what arrives for the others cannot end its
  // wait, and waking it for every chunk of the files read ahead cost a thread switch each.
  const FileJob* awaitedJob_ = nullptr;
  // The reader of the first file (in walk order) whose read is not done may use the pool's
  // reserve: everything before it is read, so the committer's progress waits for this file
  // next, and the files behind it can never hold it up. Reads finish out of order (two
  // readers), so those done past it are kept (in order, in a list that keeps its room: a read
  // finishes out of order for every other small file) until it moves over them. Under
  // chunkMutex_; the pool's wait reads the atomic without it.
  std::atomic<uint64_t> oldestReading_{0};
  std::vector<uint64_t> readsDoneAhead_;

  std::mutex committedMutex_;
  CommittedIdPrefixes committedIds_;

  std::vector<std::thread> threads_;
};

}  // namespace brimlow
