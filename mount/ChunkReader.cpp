#include "mount/ChunkReader.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>

#include "core/ResticRepository.h"

namespace brimlow::mount {

namespace {

// How far ahead of a reader going through a file in order its next chunks are decoded: enough
// chunks to keep several workers busy on one file, never more than this many bytes for it.
constexpr size_t kAheadChunks = 4;
constexpr uint64_t kAheadBytesPerFile = 8388608;  // 8 MiB

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One chunk's decode: claimed by whoever runs it first (a worker, or a reader that would
// otherwise wait for it), its result shared by everyone who asked for it.
struct ReadWindow::Job {
  std::string blobId;
  std::atomic<bool> claimed{false};
  // When the decode began (steady clock, nanoseconds): a failure older than a read is not that
  // read's failure.
  std::atomic<int64_t> began{0};
  std::promise<ResticResult<DecodedChunk>> promise;
  std::shared_future<ResticResult<DecodedChunk>> result = promise.get_future().share();
};

ReadWindow::Entry::Entry(std::shared_ptr<Job> j, uint64_t b,
                         std::shared_ptr<std::atomic<uint64_t>> h)
    : job(std::move(j)), bytes(b), held(std::move(h)) {
  held->fetch_add(bytes);
}

ReadWindow::Entry::Entry(Entry&& other) noexcept
    : job(std::move(other.job)), bytes(other.bytes), held(std::move(other.held)) {
  other.bytes = 0;
}

ReadWindow::Entry::~Entry() {
  if (held) held->fetch_sub(bytes);
}

ChunkReader::ChunkReader(const ResticRepository* repository, unsigned workers,
                         uint64_t aheadBudget)
    : repository_(repository), aheadBudget_(aheadBudget) {
  for (unsigned i = 0; i < std::max(1u, workers); ++i) workers_.emplace_back([this] { work(); });
}

ChunkReader::~ChunkReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  // Decodes nobody ran: whoever still holds one (a window outliving the reader) sees a failure
  // rather than waiting for ever.
  for (auto* queue : {&urgent_, &ahead_}) {
    for (const std::shared_ptr<Job>& job : *queue) {
      if (!job->claimed.exchange(true)) {
        job->promise.set_value(ResticError(IoError, "Read cancelled", job->blobId));
      }
    }
  }
}

std::shared_ptr<ChunkReader::Job> ChunkReader::acquire(const std::string& blobId, Queue queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto running = running_.find(blobId);
  if (running != running_.end() && !failed(*running->second)) return running->second;
  auto job = std::make_shared<Job>();
  job->blobId = blobId;
  running_.insert_or_assign(blobId, job);
  if (queue == Queue::kUrgent) urgent_.push_back(job);
  if (queue == Queue::kAhead) ahead_.push_back(job);
  if (queue != Queue::kNone) wake_.notify_one();
  return job;
}

void ChunkReader::run(const std::shared_ptr<Job>& job) {
  if (job->claimed.exchange(true)) return;
  job->began.store(steadyNanoseconds());
  ResticResult<DecodedChunk> loaded;
  try {
    loaded = repository_->loadChunkShared(job->blobId);
  } catch (const std::exception& e) {
    loaded = ResticError(IoError, "Chunk read failed", e.what());
  }
  job->promise.set_value(std::move(loaded));
  std::lock_guard<std::mutex> lock(mutex_);
  auto running = running_.find(job->blobId);
  if (running != running_.end() && running->second == job) running_.erase(running);
}

bool ChunkReader::failed(const Job& job) {
  return job.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
         !job.result.get().ok;
}

const ResticResult<DecodedChunk>& ChunkReader::wait(const std::shared_ptr<Job>& job) {
  run(job);
  return job->result.get();
}

void ChunkReader::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !urgent_.empty() || !ahead_.empty(); });
      if (stopping_) return;
      std::deque<std::shared_ptr<Job>>& queue = urgent_.empty() ? ahead_ : urgent_;
      job = std::move(queue.front());
      queue.pop_front();
    }
    run(job);
  }
}

ResticResult<RangeSlices> ChunkReader::read(const std::vector<FileChunk>& chunks,
                                            uint64_t offset, uint64_t length,
                                            ReadWindow* window) {
  const int64_t begun = steadyNanoseconds();
  RangeSlices out;
  if (length == 0) return out;
  const size_t first = firstChunkAt(chunks, offset);
  if (first == chunks.size()) return out;
  const uint64_t fileEnd = chunks.back().offset + chunks.back().length;
  const uint64_t end = length > fileEnd - offset ? fileEnd : offset + length;
  const size_t last = std::max(first, firstChunkAt(chunks, end - 1));

  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(window->mutex_);
    auto& entries = window->entries_;
    // The kernel's read-ahead requests for one file arrive on several threads at once, so not
    // always in file order: a read near the previous one still counts as reading on.
    const bool inOrder = window->started_ ? first + 1 >= window->lastChunk_ &&
                                                first <= window->lastChunk_ + kAheadChunks
                                          : first == 0;
    // What lies behind this read, or (after a jump) anywhere outside it, is let go.
    for (auto it = entries.begin(); it != entries.end();) {
      const bool keep = it->first >= first && (inOrder || it->first <= last);
      it = keep ? std::next(it) : entries.erase(it);
    }
    // The first chunk nobody decodes yet is decoded by this thread; the others go to the
    // workers at once, so a wide read decodes its chunks side by side.
    bool inlineTaken = false;
    for (size_t i = first; i <= last; ++i) {
      auto found = entries.find(i);
      // A failure is not kept: this read tries the repository again.
      if (found != entries.end() && failed(*found->second.job)) {
        entries.erase(found);
        found = entries.end();
      }
      if (found == entries.end()) {
        const Queue queue = inlineTaken ? Queue::kUrgent : Queue::kNone;
        inlineTaken = true;
        found = entries.emplace(i, ReadWindow::Entry(acquire(chunks[i].blobId, queue),
                                                     chunks[i].length, held_))
                    .first;
      }
      jobs.push_back(found->second.job);
    }
    // A read that reaches the file's end leaves nothing to read on to, and the window may
    // outlive its reader (a file the kernel reads without opening keeps it between reads): from
    // then on the window keeps nothing, each read holding its own chunks until it has answered,
    // also for the read-ahead requests that arrive after the last one. A read from the start
    // begins a new pass.
    if (end == fileEnd) {
      window->finished_ = true;
    } else if (offset == 0) {
      window->finished_ = false;
    }
    if (window->finished_) entries.clear();
    if (inOrder && !window->finished_) {
      uint64_t ahead = 0;
      for (size_t i = last + 1; i < chunks.size() && i <= last + kAheadChunks; ++i) {
        ahead += chunks[i].length;
        if (ahead > kAheadBytesPerFile && i > last + 1) break;
        auto found = entries.find(i);
        if (found != entries.end() && !failed(*found->second.job)) continue;
        if (found != entries.end()) entries.erase(found);
        if (held_->load() + chunks[i].length > aheadBudget_) break;
        entries.emplace(i, ReadWindow::Entry(acquire(chunks[i].blobId, Queue::kAhead),
                                             chunks[i].length, held_));
      }
    }
    window->lastChunk_ = inOrder ? std::max(window->lastChunk_, last) : last;
    window->started_ = true;
  }

  out.held.reserve(jobs.size());
  out.slices.reserve(jobs.size());
  for (size_t i = first; i <= last; ++i) {
    std::shared_ptr<Job> job = jobs[i - first];
    // A decode that failed before this read began (one decoded ahead while a pack was
    // unreadable, say) is tried again: a read fails only for what went wrong during it.
    if (!wait(job).ok && job->began.load() < begun) {
      job = acquire(chunks[i].blobId, Queue::kNone);
      std::lock_guard<std::mutex> lock(window->mutex_);
      auto stale = window->entries_.find(i);
      if (stale != window->entries_.end()) stale->second.job = job;
    }
    const ResticResult<DecodedChunk>& decoded = wait(job);
    if (!decoded.ok) return forwardError<RangeSlices>(decoded);
    const FileChunk& chunk = chunks[i];
    if (decoded.value->size() != chunk.length) {
      return makeCorruptError("File chunk size changed", chunk.blobId);
    }
    const uint64_t from = std::max(offset, chunk.offset) - chunk.offset;
    const uint64_t to = std::min(end, chunk.offset + chunk.length) - chunk.offset;
    out.slices.push_back(fsp::FSP_READ_SLICE{decoded.value->data() + from, to - from});
    out.size += to - from;
    out.held.push_back(decoded.value);
  }
  return out;
}

}  // namespace brimlow::mount
