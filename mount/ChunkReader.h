#pragma once
// Reads byte ranges of snapshot files for the mount. A range becomes slices of the file's
// decoded chunks, shared with the repository's blob cache and never copied here: the kernel's
// reply is written straight from them, and they stay alive until it has been sent.
//
// A chunk is decoded once however many readers want it at the same moment (the second waits for
// the first decode, or runs it itself when no worker has started it yet); the chunks of a range
// that spans several are decoded in parallel on the reader's workers; and a reader that goes
// through a file in order has the next chunks decoded ahead of it, within a budget of bytes that
// every open file shares. What one open file has decoded, the chunks of its last read and those
// decoded ahead of it, is kept with its handle in a ReadWindow, until a read reaches the file's
// end (and again once a read begins at its start).
//
// Thread safety: read() may run on any number of threads at once. A ReadWindow has its own mutex
// and may be shared by the threads that serve one open file. The destructor waits for the
// workers' current decodes; the repository must outlive the reader.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Bytes.h"
#include "core/RepositoryTypes.h"
#include "core/ResticResult.h"
#include "mount/FspInterface.h"

namespace brimlow {
class ResticRepository;
}

namespace brimlow::mount {

using DecodedChunk = std::shared_ptr<const Bytes>;

// A read's answer: slices, in file order, of the chunks it holds.
struct RangeSlices {
  std::vector<DecodedChunk> held;
  std::vector<fsp::FSP_READ_SLICE> slices;
  uint64_t size = 0;
};

class ChunkReader;

// What one open file keeps of its reading: chunk index -> the decode of that chunk (finished or
// running), for the chunks of its last read and those decoded ahead of it. Every byte it keeps
// counts against the reader's shared budget until it lets go of it.
class ReadWindow {
 public:
  ReadWindow() = default;
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

 private:
  friend class ChunkReader;
  struct Job;
  struct Entry {
    std::shared_ptr<Job> job;
    uint64_t bytes = 0;
    std::shared_ptr<std::atomic<uint64_t>> held;
    Entry() = default;
    Entry(std::shared_ptr<Job> j, uint64_t b, std::shared_ptr<std::atomic<uint64_t>> h);
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    ~Entry();
  };
  std::mutex mutex_;
  std::map<size_t, Entry> entries_;
  // The furthest chunk read in order so far; a read that starts near it reads on in order.
  size_t lastChunk_ = 0;
  bool started_ = false;
  // A read reached the file's end, and none has begun at its start since.
  bool finished_ = false;
};

class ChunkReader {
 public:
  // `workers` threads decode chunks ahead and the extra chunks of wide reads; `aheadBudget` is
  // what all windows together may keep decoded ahead of their readers.
  ChunkReader(const ResticRepository* repository, unsigned workers, uint64_t aheadBudget);
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The bytes [offset, offset + length) of the file whose chunk map is `chunks`, cut short at
  // its end (no slices at or past it). A chunk that cannot be loaded, or no longer has the size
  // the map says, fails the whole read; nothing of it is returned.
  ResticResult<RangeSlices> read(const std::vector<FileChunk>& chunks, uint64_t offset,
                                 uint64_t length, ReadWindow* window);

  // Bytes the windows keep at the moment (for tests and the benchmark).
  uint64_t heldBytes() const { return held_->load(); }

 private:
  using Job = ReadWindow::Job;
  enum class Queue { kNone, kUrgent, kAhead };

  std::shared_ptr<Job> acquire(const std::string& blobId, Queue queue);
  void run(const std::shared_ptr<Job>& job);
  const ResticResult<DecodedChunk>& wait(const std::shared_ptr<Job>& job);
  // The job has finished and failed.
  static bool failed(const Job& job);
  void work();

  const ResticRepository* repository_;
  const uint64_t aheadBudget_;
  std::shared_ptr<std::atomic<uint64_t>> held_ = std::make_shared<std::atomic<uint64_t>>(0);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> urgent_;
  std::deque<std::shared_ptr<Job>> ahead_;
  // Decodes not finished yet, by blob id: a second reader of the same chunk joins the first.
  std::unordered_map<std::string, std::shared_ptr<Job>> running_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace brimlow::mount
