/*
 * Spreads the storing of file contents over threads while the committer still sees everything in
 * walk order. Files queued as jobs are cut into chunks by reader threads, sealed by sealer threads
 * (small files by the reader itself), and committed one chunk after another by commitJob. The
 * scanner's events travel beside them through a bounded queue. Events, jobs, seal tasks and chunk
 * slots each have their own mutex, and the stop flag ends every wait. A job is shared by its
 * event, its reader and its seal tasks, so it outlives whichever of them finishes first.
 */
#include "backup/WalkPipeline.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <utility>

#include "backup/Chunker.h"
#include "backup/FileContentCutting.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/ResticRepository.h"

namespace brimlow {

namespace fs = std::filesystem;
using nlohmann::json;

// The key is the first 8 bytes of a hex id, so two ids that share their first 16 digits share a
// key. That is allowed: a match is only a hint, and commitJob asks again with the full id.
uint64_t CommittedIdPrefixes::keyOf(std::string_view id) {
  uint8_t bytes[8];
  uint64_t key = 0;
  if (id.size() >= 16 && fromHex(id.substr(0, 16), bytes, sizeof bytes)) {
    std::memcpy(&key, bytes, sizeof key);
  } else {
    key = std::hash<std::string_view>()(id);
  }
  return key == 0 ? 1 : key;  // 0 marks an empty slot
}

// Finds the slot holding the key, or the empty one where it belongs. The table size must be a
// power of two for the mask to work, and one slot must be empty or the search for a missing key
// would not end. With 1024 slots, key 2049 starts at slot 1.
size_t CommittedIdPrefixes::slotOf(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = static_cast<size_t>(key) & mask;
  while (slots_[slot] != 0 && slots_[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

void CommittedIdPrefixes::insert(std::string_view id) {
  // Growing first keeps the table at most half full: 1024 slots hold 512 keys, and the next insert
  // doubles them to 2048. The new table is in place before the old keys are put back, since slotOf
  // works on slots_.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<uint64_t> old = std::exchange(slots_, std::vector<uint64_t>(
                                                          std::max<size_t>(1024, slots_.size() * 2)));
    for (uint64_t key : old) {
      if (key != 0) slots_[slotOf(key)] = key;
    }
  }
  const uint64_t key = keyOf(id);
  uint64_t& slot = slots_[slotOf(key)];
  if (slot == 0) ++used_;
  slot = key;
}

bool CommittedIdPrefixes::mayContain(std::string_view id) const {
  // Without slots the mask would wrap around to the largest size_t and the lookup would read
  // outside the table.
  if (slots_.empty()) return false;
  return slots_[slotOf(keyOf(id))] != 0;
}

// The chunks of one job's reader: buffers from the writer's pool, the reserve allowed while
// no file before this one is still being read, the wait given up once the walk stops or the
// committer left the job.
struct WalkPipeline::Chunks {
  using Chunk = PooledBuffer;
  WalkPipeline& pipeline;
  const FileJob& job;

  // A chunk starts in a buffer of at most the typical size and grows when the chunker cuts
  // later.
  ResticResult<Chunk> make(size_t bound) {
    return take(std::min<size_t>(bound, kTypicalChunkCapacity));
  }
  ResticResult<Chunk> take(size_t capacity) {
    // The committer takes files in order, so chunks of later files could fill the pool while it
    // waits for an earlier one. Letting the oldest file still being read use the reserve keeps
    // that file moving.
    PooledBuffer buffer = pipeline.pool_.acquire(
        capacity, [this] { return pipeline.oldestReading_.load() == job.sequence; },
        [this] { return pipeline.stop_.load() || job.abandoned.load(); });
    if (!buffer) return ResticError(Cancelled, "Backup stopped", job.path);
    buffer.bytes().clear();
    return buffer;
  }
  // Both buffers are held until the copy is done, so growing needs room for the two at once. If
  // the wait is given up, the chunk is left as it was.
  VoidResult grow(Chunk& chunk, size_t needed) {
    ResticResult<Chunk> larger = take(needed);
    if (!larger.ok) return larger.error;
    larger.value.bytes().assign(chunk.bytes().begin(), chunk.bytes().end());
    chunk = std::move(larger.value);  // the smaller buffer goes back to the pool
    return VoidResult::success();
  }
  static Bytes& bytes(Chunk& chunk) { return chunk.bytes(); }
};

WalkPipeline::WalkPipeline(BackupWalkContext& context, unsigned threads)
    : context_(context),
      files_(sourceFilesOf(context)),
      repository_(context.writer.repository()),
      pool_(context.writer.chunkPool()) {
  // Up to 2 readers run beside the sealers: 1 thread gives 1 reader and 1 sealer, 4 give 2 and 4.
  // With 1 or 2 threads, readers also seal the files that are below the chunker's minimum size.
  const unsigned readers = std::min(2u, threads);
  sealsOwnChunks_ = threads <= readers;
  try {
    for (unsigned i = 0; i < readers; ++i) threads_.emplace_back([this] { readerLoop(); });
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { sealerLoop(); });
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, and destroying a thread
    // that was not joined ends the process.
    shutdown();
    throw;
  }
}

WalkPipeline::~WalkPipeline() { shutdown(); }

// Must not be called from one of the pipeline's own threads, which would then join itself. A
// second call finds no threads left and does no harm.
void WalkPipeline::shutdown() {
  stop_.store(true);
  // Every waiter checks the flag under its own mutex: taking each one once after setting it
  // means no waiter can miss the wake-up below.
  for (std::mutex* mutex : {&eventMutex_, &jobMutex_, &sealMutex_, &chunkMutex_}) {
    std::lock_guard<std::mutex> lock(*mutex);
  }
  wakeAll();
  pool_.notifyWaiters();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WalkPipeline::startScanner(std::function<void()> scan) {
  threads_.emplace_back([this, scan = std::move(scan)]() mutable {
    std::optional<ResticError> error;
    try {
      scan();
    } catch (const std::exception& e) {
      // An exception leaving a thread would end the process, so it is kept for popEvents to hand
      // over after the last queued event.
      error = exceptionResult(e, {"backupDirectory", "backupDirectory: invalid JSON"});
    }
    {
      std::lock_guard<std::mutex> lock(eventMutex_);
      scannerDone_ = true;
      scannerError_ = std::move(error);
    }
    eventsReady_.notify_all();
  });
}

bool WalkPipeline::startJob(WalkEvent& event) {
  if (event.kind != WalkEvent::Kind::ContentFile) return true;
  auto job = std::make_shared<FileJob>();
  job->path = event.path;
  job->listed = event.listed;
  job->size = event.listed.size;
  event.job = job;
  // Reading may start before the event itself is queued. The job has its own copies of path and
  // listing, so the event can be moved meanwhile.
  return queueJob(std::move(job));
}

// The limit is tested before the batch goes in, so a queue one below it still takes the whole
// batch. On a stop the events stay with the caller.
bool WalkPipeline::pushEvents(std::vector<WalkEvent>& events) {
  std::unique_lock<std::mutex> lock(eventMutex_);
  if (!stop_ && events_.size() >= kMaxQueuedEvents) {
    scannerWaiting_ = true;
    eventsRoom_.wait(lock, [&] { return stop_ || events_.size() < kMaxQueuedEvents; });
    scannerWaiting_ = false;
  }
  if (stop_) return false;
  for (WalkEvent& event : events) events_.push_back(std::move(event));
  events.clear();
  // A smaller queue would not satisfy popEvents; what remains at the end is announced by the
  // scanner's exit.
  if (committerWaiting_ && events_.size() >= kEventBatch) eventsReady_.notify_one();
  return true;
}

template <typename Ready>
void WalkPipeline::committerWait(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& condition, bool& waiting, Ready ready) {
  if (ready()) return;
  // What the committer waits for may itself wait for a chunk buffer that a blob it queued for
  // its pack still holds: the appending threads write those first. A reader that starts to
  // wait for a buffer after this look pushes them on itself (the pool's starved hook).
  if (pool_.hasWaiters()) {
    // Held during the writes, the lock would block the very threads the committer waits for. They
    // may have made the condition true meanwhile, hence the second test.
    lock.unlock();
    context_.writer.releaseQueuedWrites();
    lock.lock();
    if (ready()) return;
  }
  waiting = true;
  condition.wait(lock, ready);
  waiting = false;
}

bool WalkPipeline::popEvents(std::deque<WalkEvent>* batch,
                             std::optional<ResticError>* scannerError) {
  std::unique_lock<std::mutex> lock(eventMutex_);
  auto ready = [&] { return stop_ || events_.size() >= kEventBatch || scannerDone_; };
  committerWait(lock, eventsReady_, committerWaiting_, ready);
  // The scanner's error comes out only once the queue is empty, so everything found before it is
  // committed first.
  if (events_.empty()) {
    *scannerError = scannerError_;
    return false;
  }
  // The batch must arrive empty: whatever it still held would be swapped into the queue and
  // handled again.
  batch->swap(events_);
  if (scannerWaiting_) eventsRoom_.notify_one();
  return true;
}

std::shared_ptr<FileJob> WalkPipeline::submit(const std::string& path, const ListedSourceFile& listed) {
  auto job = std::make_shared<FileJob>();
  job->path = path;
  job->listed = listed;
  job->size = listed.size;
  // After a stop the job is not queued, but it is still returned; commitJob then answers that the
  // backup stopped.
  queueJob(job);
  return job;
}

// Builds the content list in file order, whatever order the sealers finish in: if chunk 1 is ready
// before chunk 0, it waits in its slot. Blobs committed before a failure stay in the repository,
// though the file gets no node.
ResticResult<json> WalkPipeline::commitJob(FileJob& job, ContentReadOutcome* outcome) {
  BackupWriter& writer = context_.writer;
  *outcome = ContentReadOutcome();
  struct LeaveJob {
    WalkPipeline& pipeline;
    FileJob& job;
    ~LeaveJob() {
      {
        std::lock_guard<std::mutex> lock(pipeline.chunkMutex_);
        // A file left half-way (a failed chunk or commit) gives back everything it still
        // holds, and its reader stops, so a skipped file does not keep the budget.
        if (!job.readDone) job.abandoned.store(true);
        job.chunks.clear();
      }
      pipeline.pool_.notifyWaiters();
    }
  } leaveJob{*this, job};

  json content = json::array();
  for (size_t index = 0;; ++index) {
    ChunkSlot taken;
    {
      std::unique_lock<std::mutex> lock(chunkMutex_);
      auto ready = [&] {
        return stop_ || (index < job.chunks.size() && job.chunks[index].ready) ||
               (job.readDone && index >= job.chunks.size());
      };
      awaitedJob_ = &job;
      committerWait(lock, chunkReady_, committerWaitingChunk_, ready);
      awaitedJob_ = nullptr;
      if (stop_) return ResticError(Cancelled, "Backup stopped", job.path);
      // Past the last slot the reader must be done. A read that failed after 3 chunks is therefore
      // reported once chunks 0 to 2 are committed, and an empty file gives an empty list. Only
      // this failure sets `unreadable`, which lets the caller tell it from a repository error.
      if (index >= job.chunks.size()) {
        if (job.readFailed) {
          outcome->unreadable = true;
          return job.readError;
        }
        outcome->bytes = job.bytesRead;
        outcome->changedWhileRead = job.changedWhileRead;
        break;
      }
      taken = std::move(job.chunks[index]);
      // The slot is emptied, not removed, because readers and sealers address slots by index.
      job.chunks[index] = ChunkSlot();
    }
    if (taken.failed) return taken.error;

    bool present = false;
    ResticResult<std::string> committed;
    // The sealer's `present` may rest on a shared prefix or on another thread's view, so the full
    // id is checked here. If the blob is missing after all, the kept plaintext is added on this
    // thread.
    if (taken.present && writer.isBlobPresent(taken.id, kBlobTypeData)) {
      present = true;
      committed = ResticResult<std::string>(taken.id);
    } else if (taken.present) {
      committed =
          writer.addBlob(writer.dataPack(), taken.plaintext.bytes(), kBlobTypeData, &present);
    } else {
      committed = writer.commitPreparedBlob(std::move(taken.prepared), &present);
    }
    // A chunk found present gives its buffer back now; a stored one once it is written.
    taken.plaintext.reset();
    if (!committed.ok) return committed.error;
    {
      std::lock_guard<std::mutex> lock(committedMutex_);
      // Recorded only after a successful commit; from then on equal chunks are passed along
      // without being sealed.
      committedIds_.insert(committed.value);
    }
    countChunk(writer, taken.length, present);
    content.push_back(std::move(committed.value));
  }
  return content;
}

bool WalkPipeline::queueJob(std::shared_ptr<FileJob> job) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(jobMutex_);
    if (stop_) return false;
    // Numbered under the lock that queues the job, so queue order and sequence agree and
    // finishRead meets no gaps.
    job->sequence = nextSequence_++;
    jobs_.push_back(std::move(job));
    wake = idleReaders_ > 0;
  }
  if (wake) jobsReady_.notify_one();
  return true;
}

void WalkPipeline::wakeAll() {
  eventsRoom_.notify_all();
  eventsReady_.notify_all();
  jobsReady_.notify_all();
  sealReady_.notify_all();
  chunkReady_.notify_all();
}

void WalkPipeline::readerLoop() {
  for (;;) {
    std::shared_ptr<FileJob> job;
    {
      std::unique_lock<std::mutex> lock(jobMutex_);
      ++idleReaders_;
      jobsReady_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      --idleReaders_;
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::optional<ResticError> failure;
    try {
      failure = readJob(job);
    } catch (const std::bad_alloc&) {
      // InternalError is not among the errors WalkCommitter may skip, so running out of memory
      // ends the backup instead of leaving the file out.
      failure = ResticError(InternalError, "saveFileContent failed", "out of memory");
    } catch (const std::exception& e) {
      failure = ResticError(InternalError, "saveFileContent failed", e.what());
    }
    bool wake = false;
    bool handOn = false;
    {
      std::lock_guard<std::mutex> lock(chunkMutex_);
      job->readDone = true;
      if (failure) {
        job->readFailed = true;
        job->readError = std::move(*failure);
      }
      wake = committerWaitingChunk_ && awaitedJob_ == job.get();
      // Failed reads are finished too; otherwise oldestReading_ would stay at this file and no
      // later one could use the reserve. The chunk lock also guards readsDoneAhead_, which the
      // readers share.
      handOn = finishRead(job->sequence);
    }
    if (wake) chunkReady_.notify_all();
    // The reserve belongs to another file now; its reader may be waiting for it.
    if (handOn) pool_.notifyWaiters();
  }
}

// Moves oldestReading_ past every file read to its end. If it is 5 and files 7 and 6 end first,
// both are kept in sorted order; when 5 ends, it jumps to 8. True means that the reserve has
// passed on.
bool WalkPipeline::finishRead(uint64_t sequence) {
  if (sequence != oldestReading_.load()) {
    readsDoneAhead_.insert(
        std::upper_bound(readsDoneAhead_.begin(), readsDoneAhead_.end(), sequence), sequence);
    return false;
  }
  uint64_t next = sequence + 1;
  auto passed = readsDoneAhead_.begin();
  while (passed != readsDoneAhead_.end() && *passed == next) {
    ++passed;
    ++next;
  }
  readsDoneAhead_.erase(readsDoneAhead_.begin(), passed);
  oldestReading_.store(next);
  return true;
}

std::optional<ResticError> WalkPipeline::readJob(const std::shared_ptr<FileJob>& job) {
  std::unique_ptr<platform::ReadableFile> file;
  std::optional<Chunker> chunker;
  std::optional<ResticError> opened = openForCutting(
      files_, job->path, job->listed, repository_.chunkerPolynomial, &file, &chunker, true);
  if (opened) return opened;
  const uint64_t bufferSize = readBufferSize(context_.writer.options().readBufferSize, job->size);
  Chunks chunks{*this, *job};
  uint64_t bytesRead = 0;
  VoidResult cut = cutFile(
      *file, job->path, *chunker, bufferSize, job->size, chunks, &bytesRead,
      [&](PooledBuffer&& chunk) -> VoidResult {
        const uint64_t length = chunk.size();
        std::optional<RawBlobId> id;
        if (chunker->hashesChunks()) id = chunker->chunkDigest();
        size_t index = 0;
        {
          std::lock_guard<std::mutex> lock(chunkMutex_);
          // Tested under the lock commitJob holds when it leaves a job, so no slot is added after
          // its slots were cleared.
          if (stop_ || job->abandoned) return ResticError(Cancelled, "Backup stopped", job->path);
          // The slot is taken before sealing, which fixes the chunk's place in the file while
          // later chunks may be sealed sooner.
          ChunkSlot& slot = job->chunks.emplace_back();
          slot.length = length;
          index = job->chunks.size() - 1;
        }
        // Both tests look at the listed size of the whole file, not at this chunk's length.
        if ((sealsOwnChunks_ && job->size < Chunker::kMinSize) || job->size <= kSealedByReaderMax) {
          deliver(*job, index, seal(std::move(chunk), id));
          return VoidResult::success();
        }
        bool wake = false;
        {
          std::lock_guard<std::mutex> lock(sealMutex_);
          sealTasks_.push_back(SealTask{job, index, std::move(chunk), id});
          wake = idleSealers_ > 0;
        }
        if (wake) sealReady_.notify_one();
        return VoidResult::success();
      });
  if (!cut.ok) return cut.error;
  const bool changed = changedWhileRead(*file, job->listed, bytesRead);
  // Under the chunk lock: the committer reads them once it sees readDone, set under it too.
  std::lock_guard<std::mutex> lock(chunkMutex_);
  job->bytesRead = bytesRead;
  job->changedWhileRead = changed;
  return std::nullopt;
}

bool WalkPipeline::knownDataBlob(const std::string& id) {
  {
    // The ids committed in this walk are asked first, then the repository's index. A true answer
    // is a hint that spares the sealing.
    std::lock_guard<std::mutex> lock(committedMutex_);
    if (committedIds_.mayContain(id)) return true;
  }
  return repository_.isBlobIndexed(id, kBlobTypeData);
}

// Failures, including exceptions, are returned in the slot and `ready` is set for them as well:
// the committer would otherwise wait for this chunk until the walk stops. The length is noted
// first because the buffer is moved away later.
ChunkSlot WalkPipeline::seal(PooledBuffer plaintext, const std::optional<RawBlobId>& knownId) {
  ChunkSlot sealed;
  sealed.length = plaintext.size();
  try {
    RawBlobId rawId;
    bool hashed = true;
    // A chunker that hashes while cutting has the digest already, so the bytes are not hashed
    // twice.
    if (knownId) {
      rawId = *knownId;
      sealed.id = toHex(rawId.data(), rawId.size());
    } else {
      hashed = hashBlobPlaintext(plaintext.bytes(), &sealed.id, &rawId);
    }
    if (!hashed) {
      sealed.failed = true;
      sealed.error = hashBlobError();
    } else if (knownDataBlob(sealed.id)) {
      sealed.present = true;
      sealed.plaintext = std::move(plaintext);
    } else {
      // The id is hashed once, and the chunk is sealed where it lies: its buffer becomes the
      // ciphertext the pack file is written from.
      ResticResult<PreparedBlob> prepared = context_.writer.prepareHashedBlob(
          std::move(plaintext), kBlobTypeData, sealed.id, rawId);
      if (prepared.ok) {
        sealed.prepared = std::move(prepared.value);
      } else {
        sealed.failed = true;
        sealed.error = std::move(prepared.error);
      }
    }
  } catch (const std::bad_alloc&) {
    sealed.failed = true;
    sealed.error = ResticError(InternalError, "prepareBlob failed", "out of memory");
  } catch (const std::exception& e) {
    sealed.failed = true;
    sealed.error = ResticError(InternalError, "prepareBlob failed", e.what());
  }
  sealed.ready = true;
  return sealed;
}

void WalkPipeline::deliver(FileJob& job, size_t index, ChunkSlot sealed) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(chunkMutex_);
    // A job the committer has left has no slots any more: its sealed chunk is dropped.
    if (index < job.chunks.size()) job.chunks[index] = std::move(sealed);
    // Only the job being waited for wakes the committer; for other jobs it finds the slot ready
    // when it gets there.
    wake = committerWaitingChunk_ && awaitedJob_ == &job;
  }
  if (wake) chunkReady_.notify_all();
}

void WalkPipeline::sealerLoop() {
  for (;;) {
    // Declared inside the loop so that an idle sealer keeps no job or buffer alive.
    SealTask task;
    {
      std::unique_lock<std::mutex> lock(sealMutex_);
      ++idleSealers_;
      sealReady_.wait(lock, [&] { return stop_ || !sealTasks_.empty(); });
      --idleSealers_;
      // Tested before the queue is used, so tasks still waiting at a stop are not sealed.
      if (stop_) return;
      task = std::move(sealTasks_.front());
      sealTasks_.pop_front();
    }
    // Runs without the seal lock, which lets several sealers work at once.
    deliver(*task.job, task.index, seal(std::move(task.plaintext), task.id));
  }
}

}  // namespace brimlow
