#include "backup/DirectoryWalker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "backup/BackupWriter.h"
#include "backup/Chunker.h"
#include "backup/ExcludeFilter.h"
#include "backup/MetadataCapture.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "core/SortOrders.h"
#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLogCategory = "ResticRepository";
// A link's node mode: the link bit and the permission bits every link has here (0777).
constexpr uint32_t kSymlinkNodeMode = kNodeModeSymlink | 0777;

// Read buffer sizes, the same as the content saver's: larger files are read in fewer, larger
// reads; the chunk boundaries do not depend on it.
constexpr uint64_t kMinReadBuffer = 131072;
constexpr uint64_t kMaxReadBuffer = 4194304;

uint64_t readBufferSize(uint64_t configured, uint64_t fileSize) {
  if (configured != 0) return std::clamp(configured, kMinReadBuffer, kMaxReadBuffer);
  if (fileSize < 16777216) return 262144;
  if (fileSize < 134217728) return 524288;
  if (fileSize < 1073741824) return 1048576;
  return 2097152;
}

// Limits of the pipeline. The scanner may run this many events ahead of the committer; the
// readers stop reading while this many bytes of chunks wait to be committed, except for the
// file being committed, which may always have kCurrentFileCap bytes in flight (so the file the
// committer waits for is never held up by files behind it).
constexpr size_t kMaxQueuedEvents = 4096;
// The committer takes events in batches of at least this many (or whatever is left once the
// scanner is done): waking it per entry would cost more than most entries take to commit.
constexpr size_t kEventBatch = 64;
constexpr uint64_t kCurrentFileCap = 33554432;  // 32 MiB
constexpr unsigned kMaxThreads = 8;

uint64_t inFlightBudget(unsigned threads) {
  return std::clamp<uint64_t>(uint64_t{threads} * 6291456, 25165824, 50331648);
}

bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// --- the real source reader ------------------------------------------------------------------

class PosixSourceFile final : public SourceFile {
 public:
  explicit PosixSourceFile(int fd) : fd_(fd) {}
  ~PosixSourceFile() override { ::close(fd_); }
  int read(uint8_t* data, size_t size, size_t* got) override {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

 private:
  int fd_;
};

class PosixSourceReader final : public BackupSourceReader {
 public:
  int openFile(const fs::path& path, std::unique_ptr<SourceFile>* file) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *file = std::make_unique<PosixSourceFile>(fd);
    return 0;
  }

  void listDirectory(const fs::path& path, bool skipDenied, DirectoryListing* listing) override {
    std::error_code ec;
    const fs::directory_options options =
        skipDenied ? fs::directory_options::skip_permission_denied : fs::directory_options::none;
    fs::directory_iterator it(path, options, ec);
    if (ec) {
      listing->openError = ec.value() != 0 ? ec.value() : EIO;
      return;
    }
    const fs::directory_iterator end;
    while (it != end) {
      listing->entries.push_back(*it);
      it.increment(ec);
      if (ec) {
        listing->readError = ec.value() != 0 ? ec.value() : EIO;
        return;
      }
    }
  }
};

// --- metadata of one entry, read once --------------------------------------------------------

// Every metadata question about one entry (type, time, mode, owner, attributes, link identity)
// is answered by the same status; this keeps the status calls of the entry in hand, so each
// kind (following links or not) costs one system call. A status of an entry that is not a link
// is also its status following links. Forwards everything else; one thread at a time.
class StatusMemo final : public platform::FileMetadata {
 public:
  explicit StatusMemo(platform::FileMetadata& base) : base_(base) {}

  void reset(const fs::path& path) {
    path_ = path.native();
    own_.known = false;
    followed_.known = false;
  }

  int status(const fs::path& path, bool followLinks, platform::FileStatus* out) override {
    if (path.native() != path_) return base_.status(path, followLinks, out);
    Slot& slot = followLinks ? followed_ : own_;
    if (!slot.known) {
      slot.err = base_.status(path, followLinks, &slot.status);
      slot.known = true;
      if (!followLinks && slot.err == 0 && !S_ISLNK(slot.status.mode) && !followed_.known) {
        followed_ = slot;
      }
    }
    if (slot.err == 0) *out = slot.status;
    return slot.err;
  }
  int listStreams(const fs::path& path, bool followLinks, std::vector<std::string>* names) override {
    return base_.listStreams(path, followLinks, names);
  }
  int readStream(const fs::path& path, bool followLinks, const std::string& name,
                 std::vector<uint8_t>* content) override {
    return base_.readStream(path, followLinks, name, content);
  }
  int readLinkTarget(const fs::path& path, std::string* target) override {
    return base_.readLinkTarget(path, target);
  }

 private:
  struct Slot {
    bool known = false;
    int err = 0;
    platform::FileStatus status;
  };
  platform::FileMetadata& base_;
  std::string path_;
  Slot own_;
  Slot followed_;
};

// Equality of two nodes with some keys left out, without copying either.
bool equalExcept(const json& a, const json& b, bool skipName) {
  if (!a.is_object() || !b.is_object()) return a == b;
  auto skipped = [skipName](const std::string& key) {
    return key == "content" || key == "subtree" || (skipName && key == "name");
  };
  size_t compared = 0;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (skipped(it.key())) continue;
    auto other = b.find(it.key());
    if (other == b.end() || !(*other == it.value())) return false;
    ++compared;
  }
  size_t inB = 0;
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (!skipped(it.key())) ++inB;
  }
  return compared == inB;
}

std::string storedNodeName(const json& node) {
  auto name = node.find("name");
  if (name == node.end() || !name->is_string()) return {};
  return unescapeNodeName(name->get_ref<const std::string&>());
}

// The nodes of a parent tree by their decoded name (the first of equal names wins), so that a
// large folder does not cost a scan of its parent's node list per entry.
class ParentNodeIndex {
 public:
  explicit ParentNodeIndex(const json* tree) {
    if (tree == nullptr || !tree->is_object()) return;
    auto nodes = tree->find("nodes");
    if (nodes == tree->end() || !nodes->is_array()) return;
    byName_.reserve(nodes->size());
    for (const json& node : *nodes) {
      if (node.is_object()) byName_.emplace(storedNodeName(node), &node);
    }
  }
  const json* find(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string, const json*> byName_;
};

// --- file content: reading and cutting --------------------------------------------------------

// Reads `file` (`expectedSize` bytes as its status said) to its end and hands each chunk to
// `onChunk` as soon as it is cut; the first failure (a read, or of `onChunk`) ends it.
template <typename OnChunk>
VoidResult cutFile(SourceFile& file, Chunker& chunker, uint64_t bufferSize, uint64_t expectedSize,
                   OnChunk&& onChunk) {
  // Not zero-filled: every file would pay for clearing a buffer most of which it never uses.
  const size_t size = static_cast<size_t>(bufferSize);
  const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
  // Every chunk but a file's last is at least the chunker's minimum, so that much room (or the
  // rest of the file) is always used; it spares the chunk most of its growing by copies.
  uint64_t emitted = 0;
  auto reserveNext = [&](Bytes& chunk) {
    if (expectedSize > emitted) {
      const uint64_t room = std::min<uint64_t>(expectedSize - emitted, Chunker::kMinSize);
      chunk.reserve(static_cast<size_t>(room));
    }
  };
  Bytes chunk;
  reserveNext(chunk);
  for (;;) {
    size_t got = 0;
    if (int err = file.read(buffer.get(), size, &got); err != 0) {
      return ResticError(IoError, "Failed to read input file", platform::errnoText(err));
    }
    if (got == 0) break;
    VoidResult fed = feedChunker(chunker, buffer.get(), got, chunk, [&](Bytes& cut) {
      emitted += cut.size();
      VoidResult handed = onChunk(std::move(cut));
      cut.clear();
      reserveNext(cut);
      return handed;
    });
    if (!fed.ok) return fed;
  }
  if (!chunk.empty()) return onChunk(std::move(chunk));
  return VoidResult::success();
}

// Opens the file and makes its chunker; the errors the content saver reports for the same.
std::optional<ResticError> openForCutting(BackupSourceReader& reader, const std::string& path,
                                          uint64_t polynomial, std::unique_ptr<SourceFile>* file,
                                          std::optional<Chunker>* chunker) {
  if (int err = reader.openFile(utf8ToWidePath(path), file); err != 0) {
    return ResticError(IoError, "Unable to open input file", platform::errnoText(err));
  }
  chunker->emplace(polynomial);
  if (!(*chunker)->isValid()) {
    return makeCorruptError("Invalid chunker polynomial", std::to_string(polynomial));
  }
  return std::nullopt;
}

// The counters and progress call of one data chunk handed to the writer.
void countChunk(BackupWriter& writer, uint64_t size, bool present) {
  DirectBackupResult& result = writer.result();
  result.dataBlobs += 1;
  result.totalBytesProcessed += size;
  if (!present) {
    result.newDataBlobs += 1;
    result.dataAdded += size;
  }
  const DirectBackupOptions& options = writer.options();
  if (options.progress) options.progress(result.totalBytesProcessed, result.totalFilesProcessed);
}

// The whole file on the calling thread.
ResticResult<json> storeFileInline(BackupWalkContext& context, BackupSourceReader& reader,
                                   const std::string& path, uint64_t size) {
  BackupWriter& writer = context.writer;
  std::unique_ptr<SourceFile> file;
  std::optional<Chunker> chunker;
  std::optional<ResticError> opened =
      openForCutting(reader, path, writer.repository().chunkerPolynomial, &file, &chunker);
  if (opened) return *opened;
  json content = json::array();
  VoidResult cut = cutFile(*file, *chunker, readBufferSize(writer.options().readBufferSize, size),
                           size, [&](Bytes&& chunk) -> VoidResult {
                             bool present = false;
                             ResticResult<std::string> saved =
                                 writer.saveBlob(chunk, kBlobTypeData, &present);
                             if (!saved.ok) return saved.error;
                             countChunk(writer, chunk.size(), present);
                             content.push_back(std::move(saved.value));
                             return VoidResult::success();
                           });
  if (!cut.ok) return cut.error;
  return content;
}

// --- the pipeline's shared state --------------------------------------------------------------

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
  bool abandoned = false;        // the committer left it early: its reader stops
  ResticError readError;
};

// What the scanner hands the committer, in walk order.
struct WalkEvent {
  enum class Kind {
    DirBegin,     // a folder's walk starts (countDir: a subfolder, counted now)
    DirLog,       // a folder-level skip warning (phase, reason)
    DirFail,      // a folder's walk failed (error)
    DirEnd,       // a folder's entries are complete: store its tree
    Skip,         // an entry passed over with a warning (countFile: it was a file or link)
    Fail,         // an entry that fails the walk (error)
    Symlink,      // a finished link node (linkClass: 0 new, 1 changed, 2 unmodified)
    ReusedFile,   // a file node with the parent's content
    ContentFile,  // a file node whose content is to be stored
    SubdirNode,   // the node of the subfolder whose walk ended last (or its time's error)
  };
  Kind kind = Kind::Skip;
  std::string path;
  bool countDir = false;
  bool countFile = false;
  std::string phase;
  std::string reason;
  bool failed = false;
  ResticError error;
  json node;
  int linkClass = 0;
  uint64_t size = 0;
  const json* parentNode = nullptr;  // lives in the parent-tree cache for the whole backup
  bool parentSameMetadata = false;
  std::shared_ptr<FileJob> job;
};

class WalkSink {
 public:
  virtual ~WalkSink() = default;
  // False once the consumer wants nothing more (the walk finished or failed).
  virtual bool emit(WalkEvent event) = 0;
};

// The worker threads of one walk: readers that open and cut the files handed to them in order,
// sealers that hash, compress and encrypt chunks, and a bounded queue of events from the
// scanner. The destructor stops and joins every thread.
//
// Locking: each hand-over has its own mutex (scanner to committer, scanner to readers, readers
// to sealers, and the chunk slots between readers, sealers and the committer), and no thread
// ever holds two of them, so a busy stage does not stall the others on one shared lock.
class Pipeline {
 public:
  Pipeline(BackupWalkContext& context, BackupSourceReader& reader, unsigned threads)
      : context_(context),
        reader_(reader),
        repository_(context.writer.repository()),
        budget_(inFlightBudget(threads)) {
    const unsigned readers = std::min(2u, threads);
    try {
      for (unsigned i = 0; i < readers; ++i) threads_.emplace_back([this] { readerLoop(); });
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { sealerLoop(); });
    } catch (...) {
      shutdown();
      throw;
    }
  }
  ~Pipeline() { shutdown(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void shutdown() {
    stop_.store(true);
    // Every waiter checks the flag under its own mutex: taking each one once after setting it
    // means no waiter can miss the wake-up below.
    for (std::mutex* mutex : {&eventMutex_, &jobMutex_, &sealMutex_, &chunkMutex_}) {
      std::lock_guard<std::mutex> lock(*mutex);
    }
    wakeAll();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  // Runs `scan` on a thread of its own; its end (or its exception) closes the event stream.
  template <typename Fn>
  void startScanner(Fn scan) {
    threads_.emplace_back([this, scan = std::move(scan)]() mutable {
      std::optional<ResticError> error;
      try {
        scan();
      } catch (const fs::filesystem_error& e) {
        error = makeIoError("backupDirectory: file system error", e.path1(), e.code().value());
      } catch (const json::exception& e) {
        error = makeCorruptError("backupDirectory: invalid JSON", e.what());
      } catch (const std::bad_alloc&) {
        error = ResticError(InternalError, "backupDirectory failed", "out of memory");
      } catch (const std::exception& e) {
        error = ResticError(InternalError, "backupDirectory failed", e.what());
      }
      {
        std::lock_guard<std::mutex> lock(eventMutex_);
        scannerDone_ = true;
        scannerError_ = std::move(error);
      }
      eventsReady_.notify_all();
    });
  }

  // The scanner's side of the event queue; blocks while the queue is full. A sleeping side is
  // woken only when it waits, so a busy pipeline does not pay a wake-up per entry.
  bool pushEvent(WalkEvent event) {
    if (event.kind == WalkEvent::Kind::ContentFile) {
      auto job = std::make_shared<FileJob>();
      job->path = event.path;
      job->size = event.size;
      event.job = job;
      if (!queueJob(std::move(job))) return false;
    }
    std::unique_lock<std::mutex> lock(eventMutex_);
    if (!stop_ && events_.size() >= kMaxQueuedEvents) {
      scannerWaiting_ = true;
      eventsRoom_.wait(lock, [&] { return stop_ || events_.size() < kMaxQueuedEvents; });
      scannerWaiting_ = false;
    }
    if (stop_) return false;
    events_.push_back(std::move(event));
    if (committerWaiting_ && events_.size() >= kEventBatch) eventsReady_.notify_one();
    return true;
  }

  // The committer's side: every event queued so far, in order, into `batch`, once there is a
  // batch's worth or the scanner is done. False once the
  // scanner ended and every event was taken (*scannerError then holds the exception that
  // ended it early, if one did).
  bool popEvents(std::deque<WalkEvent>* batch, std::optional<ResticError>* scannerError) {
    std::unique_lock<std::mutex> lock(eventMutex_);
    auto ready = [&] { return stop_ || events_.size() >= kEventBatch || scannerDone_; };
    if (!ready()) {
      committerWaiting_ = true;
      eventsReady_.wait(lock, ready);
      committerWaiting_ = false;
    }
    if (events_.empty()) {
      *scannerError = scannerError_;
      return false;
    }
    batch->swap(events_);
    if (scannerWaiting_) eventsRoom_.notify_one();
    return true;
  }

  // A job outside the scanner's stream (the single file of a file source).
  std::shared_ptr<FileJob> submit(const std::string& path, uint64_t size) {
    auto job = std::make_shared<FileJob>();
    job->path = path;
    job->size = size;
    queueJob(job);
    return job;
  }

  // Commits the job's chunks in file order as they become ready; the value is the content.
  ResticResult<json> commitJob(FileJob& job) {
    BackupWriter& writer = context_.writer;
    {
      std::lock_guard<std::mutex> lock(chunkMutex_);
      current_ = &job;
    }
    readerRoom_.notify_all();
    // The bytes of the chunk committed last, handed back to the readers' budget together with
    // the next chunk's hand-over (or at the end), so each chunk costs one lock.
    uint64_t released = 0;
    struct ClearCurrent {
      Pipeline& pipeline;
      FileJob& job;
      uint64_t& released;
      ~ClearCurrent() {
        bool wake = false;
        {
          std::lock_guard<std::mutex> lock(pipeline.chunkMutex_);
          wake = pipeline.releaseLocked(job, released);
          // A file left half-way (a failed chunk or commit) gives back everything it still
          // holds, and its reader stops, so a skipped file does not shrink the budget for good.
          if (!job.readDone || job.outstanding != 0) {
            pipeline.outstanding_ -= job.outstanding;
            job.outstanding = 0;
            job.abandoned = true;
            wake = true;
          }
          pipeline.current_ = nullptr;
        }
        if (wake) pipeline.readerRoom_.notify_all();
      }
    } clearCurrent{*this, job, released};

    json content = json::array();
    for (size_t index = 0;; ++index) {
      ChunkSlot taken;
      {
        std::unique_lock<std::mutex> lock(chunkMutex_);
        if (releaseLocked(job, released)) readerRoom_.notify_all();
        auto ready = [&] {
          return stop_ || (index < job.chunks.size() && job.chunks[index].ready) ||
                 (job.readDone && index >= job.chunks.size());
        };
        if (!ready()) {
          committerWaitingChunk_ = true;
          chunkReady_.wait(lock, ready);
          committerWaitingChunk_ = false;
        }
        if (stop_) return ResticError(Cancelled, "Backup stopped", job.path);
        if (index >= job.chunks.size()) {
          if (job.readFailed) return job.readError;
          break;
        }
        taken = std::move(job.chunks[index]);
        job.chunks[index] = ChunkSlot();
      }
      if (taken.failed) return taken.error;

      bool present = false;
      ResticResult<std::string> committed;
      if (taken.present && writer.isBlobPresent(taken.id, kBlobTypeData)) {
        present = true;
        committed = ResticResult<std::string>(taken.id);
      } else if (taken.present) {
        committed = writer.addBlob(writer.dataPack(), taken.plaintext, kBlobTypeData, &present);
      } else {
        committed = writer.commitPreparedBlob(std::move(taken.prepared), &present);
      }
      if (!committed.ok) return committed.error;
      {
        std::lock_guard<std::mutex> lock(committedMutex_);
        committedIds_.insert(committed.value);
      }
      countChunk(writer, taken.length, present);
      content.push_back(std::move(committed.value));
      released = taken.length;
    }
    return content;
  }

 private:
  struct SealTask {
    std::shared_ptr<FileJob> job;
    size_t index;
    Bytes plaintext;
  };

  // Hands the committed chunk's bytes back to the budget; true when a reader waits for room.
  // Called with chunkMutex_ held.
  bool releaseLocked(FileJob& job, uint64_t& released) {
    if (released == 0) return false;
    job.outstanding -= released;
    outstanding_ -= released;
    released = 0;
    return blockedReaders_ > 0;
  }

  bool queueJob(std::shared_ptr<FileJob> job) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(jobMutex_);
      if (stop_) return false;
      jobs_.push_back(std::move(job));
      wake = idleReaders_ > 0;
    }
    if (wake) jobsReady_.notify_one();
    return true;
  }

  void wakeAll() {
    eventsRoom_.notify_all();
    eventsReady_.notify_all();
    jobsReady_.notify_all();
    readerRoom_.notify_all();
    sealReady_.notify_all();
    chunkReady_.notify_all();
  }

  void readerLoop() {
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
        failure = ResticError(InternalError, "saveFileContent failed", "out of memory");
      } catch (const std::exception& e) {
        failure = ResticError(InternalError, "saveFileContent failed", e.what());
      }
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(chunkMutex_);
        job->readDone = true;
        if (failure) {
          job->readFailed = true;
          job->readError = std::move(*failure);
        }
        wake = committerWaitingChunk_;
      }
      if (wake) chunkReady_.notify_all();
    }
  }

  std::optional<ResticError> readJob(const std::shared_ptr<FileJob>& job) {
    std::unique_ptr<SourceFile> file;
    std::optional<Chunker> chunker;
    std::optional<ResticError> opened =
        openForCutting(reader_, job->path, repository_.chunkerPolynomial, &file, &chunker);
    if (opened) return opened;
    const uint64_t bufferSize =
        readBufferSize(context_.writer.options().readBufferSize, job->size);
    VoidResult cut = cutFile(*file, *chunker, bufferSize, job->size,
                             [&](Bytes&& chunk) -> VoidResult {
      const uint64_t length = chunk.size();
      size_t index = 0;
      {
        std::unique_lock<std::mutex> lock(chunkMutex_);
        auto room = [&] {
          return stop_ || job->abandoned || outstanding_ < budget_ ||
                 (current_ == job.get() && job->outstanding < kCurrentFileCap);
        };
        if (!room()) {
          ++blockedReaders_;
          readerRoom_.wait(lock, room);
          --blockedReaders_;
        }
        if (stop_ || job->abandoned) return ResticError(Cancelled, "Backup stopped", job->path);
        ChunkSlot& slot = job->chunks.emplace_back();
        slot.length = length;
        job->outstanding += length;
        outstanding_ += length;
        index = job->chunks.size() - 1;
      }
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(sealMutex_);
        sealTasks_.push_back(SealTask{job, index, std::move(chunk)});
        wake = idleSealers_ > 0;
      }
      if (wake) sealReady_.notify_one();
      return VoidResult::success();
    });
    if (!cut.ok) return cut.error;
    return std::nullopt;
  }

  // Found in the index as data, or committed by this backup: sealing it would be wasted work.
  bool knownDataBlob(const std::string& id) {
    {
      std::lock_guard<std::mutex> lock(committedMutex_);
      if (committedIds_.count(id) != 0) return true;
    }
    std::lock_guard<std::mutex> lock(*repository_.indexMutex);
    auto it = repository_.blobIndex.find(id);
    if (it == repository_.blobIndex.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [](const BlobLocation& location) { return location.type == kBlobTypeData; });
  }

  void sealerLoop() {
    for (;;) {
      SealTask task;
      {
        std::unique_lock<std::mutex> lock(sealMutex_);
        ++idleSealers_;
        sealReady_.wait(lock, [&] { return stop_ || !sealTasks_.empty(); });
        --idleSealers_;
        if (stop_) return;
        task = std::move(sealTasks_.front());
        sealTasks_.pop_front();
      }
      Bytes& plaintext = task.plaintext;
      ChunkSlot sealed;
      sealed.length = plaintext.size();
      try {
        RawBlobId rawId;
        if (!hashBlobPlaintext(plaintext, &sealed.id, &rawId)) {
          sealed.failed = true;
          sealed.error = hashBlobError();
        } else if (knownDataBlob(sealed.id)) {
          sealed.present = true;
          sealed.plaintext = std::move(plaintext);
        } else {
          // The id is hashed once: the writer takes it instead of hashing the chunk again.
          ResticResult<PreparedBlob> prepared =
              context_.writer.prepareHashedBlob(plaintext, kBlobTypeData, sealed.id, rawId);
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
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(chunkMutex_);
        task.job->chunks[task.index] = std::move(sealed);
        wake = committerWaitingChunk_;
      }
      if (wake) chunkReady_.notify_all();
    }
  }

  BackupWalkContext& context_;
  BackupSourceReader& reader_;
  const ResticRepository& repository_;
  const uint64_t budget_;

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

// --- the committer: everything that a single-threaded walk does in order ----------------------

class WalkCommitter {
 public:
  WalkCommitter(BackupWalkContext& context, BackupSourceReader& reader, Pipeline* pipeline)
      : context_(context),
        reader_(reader),
        pipeline_(pipeline),
        continueOnError_(context.writer.options().continueOnError) {}

  bool finished() const { return finished_; }
  ResticResult<WrittenBlobInfo>& outcome() { return outcome_; }

  // Applies one event; false once the walk has its outcome.
  bool handle(WalkEvent& event) {
    if (finished_) return false;
    DirectBackupResult& result = context_.writer.result();
    using Kind = WalkEvent::Kind;
    switch (event.kind) {
      case Kind::DirBegin:
        if (event.countDir) result.totalDirsProcessed += 1;
        frames_.push_back(json::array());
        break;
      case Kind::DirLog:
        logBackupSkip(event.path, event.phase, event.reason);
        break;
      case Kind::DirFail:
        frames_.pop_back();
        closeFrame(ResticResult<WrittenBlobInfo>(std::move(event.error)));
        break;
      case Kind::DirEnd: {
        json nodes = std::move(frames_.back());
        frames_.pop_back();
        closeFrame(saveTree(context_.writer, std::move(nodes)));
        break;
      }
      case Kind::Skip:
        if (event.countFile) result.totalFilesProcessed += 1;
        logBackupSkip(event.path, event.phase, event.reason);
        break;
      case Kind::Fail:
        if (event.countFile) result.totalFilesProcessed += 1;
        fail(std::move(event.error));
        break;
      case Kind::Symlink:
        result.totalFilesProcessed += 1;
        if (event.linkClass == 2) {
          result.filesUnmodified += 1;
        } else if (event.linkClass == 1) {
          result.filesChanged += 1;
        } else {
          result.filesNew += 1;
        }
        reportProgress();
        frames_.back().push_back(std::move(event.node));
        break;
      case Kind::ReusedFile:
        result.totalFilesProcessed += 1;
        result.filesUnmodified += 1;
        frames_.back().push_back(std::move(event.node));
        break;
      case Kind::ContentFile:
        result.totalFilesProcessed += 1;
        commitFile(event);
        break;
      case Kind::SubdirNode:
        commitSubdir(event);
        break;
    }
    return !finished_;
  }

  void fail(ResticError error) {
    finished_ = true;
    outcome_ = ResticResult<WrittenBlobInfo>(std::move(error));
  }

 private:
  bool skippable(const ResticError& error) const {
    return continueOnError_ && error.code == IoError;
  }

  void reportProgress() {
    const DirectBackupOptions& options = context_.writer.options();
    const DirectBackupResult& result = context_.writer.result();
    if (options.progress) options.progress(result.totalBytesProcessed, result.totalFilesProcessed);
  }

  void closeFrame(ResticResult<WrittenBlobInfo> stored) {
    if (frames_.empty()) {
      finished_ = true;
      outcome_ = std::move(stored);
      return;
    }
    // A subfolder that failed with an error the parent may not skip fails everything: every
    // level would pass it on unchanged.
    if (!stored.ok && !skippable(stored.error)) {
      fail(std::move(stored.error));
      return;
    }
    lastChild_ = std::move(stored);
  }

  void commitFile(WalkEvent& event) {
    ResticResult<json> content =
        event.job ? pipeline_->commitJob(*event.job)
                  : storeFileInline(context_, reader_, event.path, event.size);
    event.job.reset();
    if (!content.ok) {
      if (skippable(content.error)) {
        logBackupSkip(event.path, "reading file contents", content.error.detail);
        return;
      }
      fail(std::move(content.error));
      return;
    }
    DirectBackupResult& result = context_.writer.result();
    if (event.parentNode != nullptr) {
      auto old = event.parentNode->find("content");
      if (old != event.parentNode->end() && *old == content.value) {
        result.filesUnmodified += 1;
      } else {
        result.filesChanged += 1;
      }
    } else {
      result.filesNew += 1;
    }
    event.node["content"] = std::move(content.value);
    reportProgress();
    frames_.back().push_back(std::move(event.node));
  }

  void commitSubdir(WalkEvent& event) {
    ResticResult<WrittenBlobInfo> child = std::move(lastChild_);
    lastChild_ = ResticResult<WrittenBlobInfo>();
    if (!child.ok) {
      logBackupSkip(event.path, "backing up directory", child.error.detail);
      return;
    }
    if (event.failed) {
      if (continueOnError_) {
        logBackupSkip(event.path, "reading directory metadata", event.error.detail);
        return;
      }
      fail(std::move(event.error));
      return;
    }
    DirectBackupResult& result = context_.writer.result();
    if (event.parentNode != nullptr) {
      const bool unchanged = nodeStringField(*event.parentNode, "type") == "dir" &&
                             event.parentSameMetadata &&
                             nodeStringField(*event.parentNode, "subtree") == child.value.id;
      if (unchanged) {
        result.dirsUnmodified += 1;
      } else {
        result.dirsChanged += 1;
      }
    } else {
      result.dirsNew += 1;
    }
    event.node["subtree"] = std::move(child.value.id);
    frames_.back().push_back(std::move(event.node));
  }

  BackupWalkContext& context_;
  BackupSourceReader& reader_;
  Pipeline* pipeline_;
  const bool continueOnError_;
  std::vector<json> frames_;  // the node lists of the folders being walked, innermost last
  ResticResult<WrittenBlobInfo> lastChild_;
  bool finished_ = false;
  ResticResult<WrittenBlobInfo> outcome_;
};

class DirectSink final : public WalkSink {
 public:
  explicit DirectSink(WalkCommitter& committer) : committer_(committer) {}
  bool emit(WalkEvent event) override { return committer_.handle(event); }

 private:
  WalkCommitter& committer_;
};

class QueueSink final : public WalkSink {
 public:
  explicit QueueSink(Pipeline& pipeline) : pipeline_(pipeline) {}
  bool emit(WalkEvent event) override { return pipeline_.pushEvent(std::move(event)); }

 private:
  Pipeline& pipeline_;
};

// --- the scanner: listings, metadata and parent matching, in walk order ------------------------

class WalkScanner {
 public:
  WalkScanner(BackupWalkContext& context, BackupSourceReader& reader, WalkSink& sink)
      : context_(context),
        reader_(reader),
        sink_(sink),
        memo_(context.metadata ? *context.metadata : platform::FileMetadata::real()),
        continueOnError_(context.writer.options().continueOnError) {}

  // Emits the events of one folder; false when the walk is to stop (an event that fails the
  // walk was emitted, or the committer wants no more).
  bool scanDirectory(const std::string& path, const json* parentTree, bool countDir) {
    WalkEvent begin;
    begin.kind = WalkEvent::Kind::DirBegin;
    begin.path = path;
    begin.countDir = countDir;
    if (!sink_.emit(std::move(begin))) return false;

    const fs::path dir = utf8ToWidePath(path);
    memo_.reset(dir);
    platform::FileStatus status;
    if (int err = memo_.status(dir, true, &status); err != 0) {
      return emitDirFail(
          ResticError(IoError, "Directory not found", isMissing(err) ? path : platform::errnoText(err)));
    }
    pathIds_.emplace_back(status.deviceId, status.inode);
    struct PopId {
      std::vector<std::pair<uint64_t, uint64_t>>& ids;
      ~PopId() { ids.pop_back(); }
    } popId{pathIds_};

    DirectoryListing listing;
    reader_.listDirectory(dir, continueOnError_, &listing);
    if (listing.openError != 0) {
      if (!continueOnError_) {
        return emitDirFail(makeIoError("Failed to open directory", dir, listing.openError));
      }
      if (!emitDirLog(path, "opening directory", platform::errnoText(listing.openError))) {
        return false;
      }
      return emitDirEnd(path);
    }
    if (listing.readError != 0) {
      if (!continueOnError_) {
        return emitDirFail(makeIoError("Failed to read directory", dir, listing.readError));
      }
      if (!emitDirLog(path, "reading directory", platform::errnoText(listing.readError))) {
        return false;
      }
    }

    sortDirectoryEntriesDirsFirst(listing.entries);
    const ParentNodeIndex parentNodes(parentTree);
    for (const fs::directory_entry& entry : listing.entries) {
      if (!scanEntry(entry, parentNodes)) return false;
    }
    listing.entries.clear();
    return emitDirEnd(path);
  }

 private:
  bool emitDirFail(ResticError error) {
    WalkEvent event;
    event.kind = WalkEvent::Kind::DirFail;
    const bool fatal = !continueOnError_ || error.code != IoError;
    event.error = std::move(error);
    return sink_.emit(std::move(event)) && !fatal;
  }
  bool emitDirLog(const std::string& path, const char* phase, std::string reason) {
    WalkEvent event;
    event.kind = WalkEvent::Kind::DirLog;
    event.path = path;
    event.phase = phase;
    event.reason = std::move(reason);
    return sink_.emit(std::move(event));
  }
  bool emitDirEnd(const std::string& path) {
    WalkEvent event;
    event.kind = WalkEvent::Kind::DirEnd;
    event.path = path;
    return sink_.emit(std::move(event));
  }

  // An entry that cannot be read: skipped with a warning, or the end of the walk.
  bool skipOrFail(const std::string& path, bool countFile, const char* phase, std::string reason,
                  ResticError error) {
    WalkEvent event;
    event.path = path;
    event.countFile = countFile;
    if (continueOnError_) {
      event.kind = WalkEvent::Kind::Skip;
      event.phase = phase;
      event.reason = std::move(reason);
      return sink_.emit(std::move(event));
    }
    event.kind = WalkEvent::Kind::Fail;
    event.error = std::move(error);
    sink_.emit(std::move(event));
    return false;
  }

  bool scanEntry(const fs::directory_entry& entry, const ParentNodeIndex& parentNodes) {
    const fs::path& path = entry.path();
    if (isExcluded(context_.filter, path)) return true;
    const std::string pathText = pathToUtf8(path);
    const std::string name = pathFilenameToUtf8(path);

    memo_.reset(path);
    platform::FileStatus own;
    if (int err = memo_.status(path, false, &own); err != 0) {
      return skipOrFail(pathText, false, "reading file type", platform::errnoText(err),
                        makeIoError("Failed to read file type", path, err));
    }
    const json* parentNode = parentNodes.find(name);
    if (S_ISLNK(own.mode)) return scanSymlink(path, pathText, name, parentNode);

    platform::FileStatus status;
    if (int err = memo_.status(path, true, &status); err != 0) {
      return skipOrFail(pathText, false, "reading file type", platform::errnoText(err),
                        makeIoError("Failed to read file type", path, err));
    }
    if (S_ISDIR(status.mode)) return scanSubdirectory(entry, pathText, name, status, parentNode);
    if (S_ISREG(status.mode)) return scanFile(entry, pathText, name, status, parentNode);
    return true;  // devices, sockets, pipes: not backed up
  }

  bool scanSymlink(const fs::path& path, const std::string& pathText, const std::string& name,
                   const json* parentNode) {
    ResticResult<std::string> time = readSymlinkTime(path, &memo_);
    if (!time.ok) {
      return skipOrFail(pathText, true, "reading symlink metadata", time.error.detail,
                        time.error);
    }
    std::string target;
    if (int err = memo_.readLinkTarget(path, &target); err != 0) {
      return skipOrFail(pathText, true, "reading symlink target", platform::errnoText(err),
                        makeIoError("Failed to read symlink target", path, err));
    }
    WalkEvent event;
    event.kind = WalkEvent::Kind::Symlink;
    event.path = pathText;
    event.node = makeSymlinkNode(pathText, name, time.value, target, &memo_);
    if (parentNode != nullptr) {
      event.linkClass = nodeStringField(*parentNode, "type") == "symlink" &&
                                sameNodeMetadataByName(event.node, *parentNode)
                            ? 2
                            : 1;
    }
    return sink_.emit(std::move(event));
  }

  bool scanSubdirectory(const fs::directory_entry& entry, const std::string& pathText,
                        const std::string& name, const platform::FileStatus& status,
                        const json* parentNode) {
    const std::pair<uint64_t, uint64_t> id{status.deviceId, status.inode};
    if (std::find(pathIds_.begin(), pathIds_.end(), id) != pathIds_.end()) {
      WalkEvent event;
      event.kind = WalkEvent::Kind::Skip;
      event.path = pathText;
      event.phase = "backing up directory";
      event.reason = "folder is already being backed up on this path (file-system loop)";
      return sink_.emit(std::move(event));
    }
    const json* childParent = nullptr;
    if (parentNode != nullptr && nodeStringField(*parentNode, "type") == "dir") {
      childParent = context_.parentTrees.load(nodeStringField(*parentNode, "subtree"));
    }
    if (!scanDirectory(pathText, childParent, true)) return false;

    WalkEvent event;
    event.kind = WalkEvent::Kind::SubdirNode;
    event.path = pathText;
    event.parentNode = parentNode;
    memo_.reset(entry.path());
    ResticResult<std::string> time = readFileTime(entry.path(), &memo_);
    if (!time.ok) {
      event.failed = true;
      event.error = std::move(time.error);
      return sink_.emit(std::move(event)) && continueOnError_;
    }
    const NodeOwner owner = readNodeOwner(pathText, false, &memo_);
    json node = {{"name", name},
                 {"type", "dir"},
                 {"mode", dirModeFor(entry, &memo_) | kNodeModeDir},
                 {"mtime", time.value},
                 {"atime", time.value},
                 {"ctime", time.value},
                 {"uid", owner.uid},
                 {"gid", owner.gid}};
    json attributes = readGenericAttributes(pathText, false, true, &memo_);
    if (attributes.is_object() && !attributes.empty()) {
      node["generic_attributes"] = std::move(attributes);
    }
    if (parentNode != nullptr) event.parentSameMetadata = sameNodeMetadataByName(node, *parentNode);
    event.node = std::move(node);
    return sink_.emit(std::move(event));
  }

  bool scanFile(const fs::directory_entry& entry, const std::string& pathText,
                const std::string& name, const platform::FileStatus& status,
                const json* parentNode) {
    ResticResult<std::string> time = readFileTime(entry.path(), &memo_);
    if (!time.ok) {
      return skipOrFail(pathText, true, "reading file metadata", time.error.detail, time.error);
    }
    WalkEvent event;
    event.path = pathText;
    event.size = status.size;
    event.node = makeFileNode(entry, name, time.value, status.size, &memo_);
    if (const json* content =
            reusableContent(context_.writer.repository(), event.node, parentNode)) {
      event.kind = WalkEvent::Kind::ReusedFile;
      event.node["content"] = *content;
    } else {
      event.kind = WalkEvent::Kind::ContentFile;
      event.parentNode = parentNode;
    }
    return sink_.emit(std::move(event));
  }

  BackupWalkContext& context_;
  BackupSourceReader& reader_;
  WalkSink& sink_;
  StatusMemo memo_;
  const bool continueOnError_;
  // (device, inode) of every folder on the path from the walk's root to the current folder.
  std::vector<std::pair<uint64_t, uint64_t>> pathIds_;
};

// --- parent trees loaded ahead of the scanner ---------------------------------------------------

// Loads the parent snapshot's trees below the walk's root on helper threads, roughly in walk
// order, so that the scanner finds them in the cache instead of decrypting, decompressing and
// parsing each one when it reaches its folder. Only the moment a tree enters the cache changes:
// every document is the one the scanner would have loaded itself, and a tree that fails to load
// here is simply loaded (or not) by the scanner as before. The helpers stop when the object is
// destroyed; the cache and the repository must outlive it.
class ParentTreePrefetch {
 public:
  ParentTreePrefetch(ParentTreeCache& cache, const json* root, unsigned threads) : cache_(cache) {
    if (root == nullptr) return;
    queueSubtrees(*root);
    if (pending_.empty()) return;
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::exception&) {
      // Fewer helpers (or none) only leave more loading to the scanner.
    }
  }
  ~ParentTreePrefetch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  ParentTreePrefetch(const ParentTreePrefetch&) = delete;
  ParentTreePrefetch& operator=(const ParentTreePrefetch&) = delete;

 private:
  // Pushes the subtrees of `tree`'s folders, the first one on top. Called with the lock held
  // (or before any helper runs).
  void queueSubtrees(const json& tree) {
    if (!tree.is_object()) return;
    auto nodes = tree.find("nodes");
    if (nodes == tree.end() || !nodes->is_array()) return;
    for (auto node = nodes->rbegin(); node != nodes->rend(); ++node) {
      if (!node->is_object() || nodeStringField(*node, "type") != "dir") continue;
      std::string id = nodeStringField(*node, "subtree");
      if (!id.empty() && queued_.insert(id).second) pending_.push_back(std::move(id));
    }
  }

  void run() noexcept {
    try {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty() || active_ == 0; });
        // Nothing queued and nobody loading who could queue more: every tree is there.
        if (stopping_ || pending_.empty()) return;
        const std::string id = std::move(pending_.back());
        pending_.pop_back();
        ++active_;
        lock.unlock();
        const json* tree = cache_.load(id);
        lock.lock();
        --active_;
        if (tree != nullptr) queueSubtrees(*tree);
        wake_.notify_all();
      }
    } catch (...) {
      // Out of memory or a damaged tree: the scanner meets the same tree itself and decides.
      // A helper that left here still counts as loading, so the others wait for the stop.
    }
  }

  ParentTreeCache& cache_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> pending_;       // a stack: the next tree the walk needs is on top
  std::unordered_set<std::string> queued_;  // every id ever queued: shared subtrees load once
  unsigned active_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Helpers loading parent trees: a few are enough to keep ahead of one scanner.
constexpr unsigned kMaxPrefetchThreads = 4;

template <typename T, typename Fn>
ResticResult<T> guarded(const char* operation, Fn&& fn) {
  try {
    return fn();
  } catch (const fs::filesystem_error& e) {
    return makeIoError(std::string(operation) + ": file system error", e.path1(),
                       e.code().value());
  } catch (const json::exception& e) {
    return makeCorruptError(std::string(operation) + ": invalid JSON", e.what());
  } catch (const std::bad_alloc&) {
    return ResticError(InternalError, std::string(operation) + " failed", "out of memory");
  } catch (const std::exception& e) {
    return ResticError(InternalError, std::string(operation) + " failed", e.what());
  }
}

ResticResult<WrittenBlobInfo> walk(BackupWalkContext& context, const std::string& path,
                                   const json* parentTree) {
  BackupSourceReader& reader = context.reader ? *context.reader : BackupSourceReader::real();
  const unsigned threads = effectiveWorkerThreads(context.workerThreads);
  if (threads <= 1) {
    WalkCommitter committer(context, reader, nullptr);
    DirectSink sink(committer);
    WalkScanner scanner(context, reader, sink);
    scanner.scanDirectory(path, parentTree, false);
    if (!committer.finished()) {
      return ResticError(InternalError, "backupDirectory failed", "walk ended early");
    }
    return std::move(committer.outcome());
  }

  ParentTreePrefetch prefetch(context.parentTrees, parentTree,
                              std::min(threads, kMaxPrefetchThreads));
  Pipeline pipeline(context, reader, threads);
  WalkCommitter committer(context, reader, &pipeline);
  QueueSink sink(pipeline);
  WalkScanner scanner(context, reader, sink);
  // Whatever way this scope is left (an exception included), the threads end before the
  // scanner, the sink and the committer they use are destroyed.
  struct StopPipeline {
    Pipeline& pipeline;
    ~StopPipeline() { pipeline.shutdown(); }
  } stopPipeline{pipeline};
  pipeline.startScanner([&scanner, &path, parentTree] {
    scanner.scanDirectory(path, parentTree, false);
  });
  std::optional<ResticError> scannerError;
  std::deque<WalkEvent> batch;
  bool more = true;
  while (more && pipeline.popEvents(&batch, &scannerError)) {
    for (WalkEvent& event : batch) {
      if (!committer.handle(event)) {
        more = false;
        break;
      }
    }
    batch.clear();
  }
  // The walk has its outcome (or its end): nothing more is wanted from the threads.
  pipeline.shutdown();
  if (!committer.finished()) {
    if (scannerError) return *scannerError;
    return ResticError(InternalError, "backupDirectory failed", "walk ended early");
  }
  return std::move(committer.outcome());
}

}  // namespace

// --- public pieces ----------------------------------------------------------------------------

BackupSourceReader& BackupSourceReader::real() {
  static PosixSourceReader* instance = new PosixSourceReader();
  return *instance;
}

const json* ParentTreeCache::load(const std::string& treeId) {
  if (treeId.empty()) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto it = trees_.find(treeId);
    if (it != trees_.end()) return &it->second;
    // Not loaded and nobody loading it (any more: a failed load ends too): this thread loads.
    if (loading_.count(treeId) == 0) break;
    loaded_.wait(lock);
  }
  loading_.insert(treeId);
  // Whatever way the load ends, waiters must learn of it.
  struct EndLoad {
    ParentTreeCache& cache;
    const std::string& id;
    std::unique_lock<std::mutex>& lock;
    ~EndLoad() {
      if (!lock.owns_lock()) lock.lock();
      cache.loading_.erase(id);
      cache.loaded_.notify_all();
    }
  } endLoad{*this, treeId, lock};
  lock.unlock();
  ResticResult<json> loaded = repository_.readTreeObject(treeId);
  lock.lock();
  if (!loaded.ok) return nullptr;
  return &trees_.emplace(treeId, std::move(loaded.value)).first->second;
}

const json* findParentNode(const json& tree, const std::string& name) {
  if (!tree.is_object()) return nullptr;
  auto nodes = tree.find("nodes");
  if (nodes == tree.end() || !nodes->is_array()) return nullptr;
  for (const json& node : *nodes) {
    if (node.is_object() && storedNodeName(node) == name) return &node;
  }
  return nullptr;
}

bool sameNodeMetadata(const json& a, const json& b) { return equalExcept(a, b, false); }

bool sameNodeMetadataByName(const json& node, const json& parentNode) {
  return equalExcept(node, parentNode, true);
}

std::string nodeStringField(const json& node, const char* key) {
  if (!node.is_object()) return {};
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void logBackupSkip(const std::string& path, const std::string& phase, const std::string& reason) {
  Logger::instance().log(kLogCategory, LogWarning, "backupDirect: skipping '%s' while %s: %s",
                         path.c_str(), phase.c_str(), reason.c_str());
}

unsigned effectiveWorkerThreads(unsigned requested) {
  if (requested != 0) return std::min(requested, kMaxThreads);
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(hardware, 1u, kMaxThreads);
}

ResticResult<WrittenBlobInfo> backupDirectory(BackupWalkContext& context, const std::string& path,
                                              const json* parentTree) {
  return guarded<WrittenBlobInfo>("backupDirectory",
                                  [&]() { return walk(context, path, parentTree); });
}

ResticResult<json> backupFileContent(BackupWalkContext& context, const std::string& path,
                                     uint64_t size) {
  return guarded<json>("saveFileContent", [&]() -> ResticResult<json> {
    BackupSourceReader& reader = context.reader ? *context.reader : BackupSourceReader::real();
    const unsigned threads = effectiveWorkerThreads(context.workerThreads);
    if (threads <= 1) return storeFileInline(context, reader, path, size);
    Pipeline pipeline(context, reader, threads);
    std::shared_ptr<FileJob> job = pipeline.submit(path, size);
    ResticResult<json> content = pipeline.commitJob(*job);
    pipeline.shutdown();
    return content;
  });
}

ResticResult<std::string> readSymlinkTime(const fs::path& path, platform::FileMetadata* meta) {
  platform::FileMetadata& metadata = meta ? *meta : platform::FileMetadata::real();
  platform::FileStatus status;
  if (int err = metadata.status(path, false, &status); err != 0) {
    return makeIoError("Failed to read file metadata", path, err);
  }
  return fileTimeToRfc3339(status.lastWriteTime);
}

json makeSymlinkNode(const std::string& path, const std::string& name, const std::string& time,
                     const std::string& target, platform::FileMetadata* meta) {
  const NodeOwner owner = readNodeOwner(path, true, meta);
  json node = {{"name", name},
               {"type", "symlink"},
               {"mode", kSymlinkNodeMode},
               {"mtime", time},
               {"atime", time},
               {"ctime", time},
               {"uid", owner.uid},
               {"gid", owner.gid}};
  node.update(linkTargetFields(target));
  json attributes = readGenericAttributes(path, true, true, meta);
  if (attributes.is_object() && !attributes.empty()) {
    node["generic_attributes"] = std::move(attributes);
  }
  return node;
}

json makeFileNode(const fs::directory_entry& entry, const std::string& name,
                  const std::string& time, uint64_t size, platform::FileMetadata* meta) {
  const std::string path = pathToUtf8(entry.path());
  const NodeOwner owner = readNodeOwner(path, false, meta);
  json node = {{"name", name},
               {"type", "file"},
               {"mode", fileModeFor(entry, meta)},
               {"mtime", time},
               {"atime", time},
               {"ctime", time},
               {"uid", owner.uid},
               {"gid", owner.gid},
               {"size", size}};
  json attributes = readGenericAttributes(path, false, false, meta);
  if (attributes.is_object() && !attributes.empty()) {
    node["generic_attributes"] = std::move(attributes);
  }
  json links = readHardLinkInfo(path, meta);
  if (links.is_object()) node.update(links);
  json streams = readAlternateStreams(path, meta);
  if (streams.is_array() && !streams.empty()) node["extended_attributes"] = std::move(streams);
  return node;
}

const json* reusableContent(const ResticRepository& repository, const json& node,
                            const json* parentNode) {
  if (parentNode == nullptr || nodeStringField(*parentNode, "type") != "file") return nullptr;
  auto content = parentNode->find("content");
  if (content == parentNode->end() || !content->is_array()) return nullptr;
  if (!sameNodeMetadataByName(node, *parentNode)) return nullptr;
  if (!repository.indexMutex) return nullptr;
  std::lock_guard<std::mutex> lock(*repository.indexMutex);
  for (const json& id : *content) {
    if (!id.is_string()) return nullptr;
    auto it = repository.blobIndex.find(id.get_ref<const std::string&>());
    if (it == repository.blobIndex.end()) return nullptr;
    const bool data = std::any_of(it->second.begin(), it->second.end(), [](const BlobLocation& l) {
      return l.type == kBlobTypeData;
    });
    if (!data) return nullptr;
  }
  return &*content;
}

}  // namespace brimlow
