#include "backup/BackupWriter.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "backup/NodeText.h"
#include "backup/PackStream.h"
#include "backup/WriteVerification.h"
#include "core/BlobCompression.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "core/ZstdDecompression.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

using nlohmann::json;

constexpr uint64_t kMaxStoredLength = std::numeric_limits<uint32_t>::max();
// The largest frame buffer a sealing thread keeps between blobs: above the largest chunk.
constexpr size_t kKeptFrameCapacity = 16777216;
// The frame of the largest chunk (8 MiB) with zstd's worst-case growth, which is below 1/128.
constexpr size_t kChunkFrameCapacity = 8388608 + 8388608 / 128 + 65536;

ResticError notOpenError() { return ResticError(IoError, "Repository is not open", ""); }

bool isOpen(const ResticRepository& repo) {
  return repo.indexMutex && !repo.repositoryPath.empty() && !repo.dataDir.empty() &&
         !repo.indexDir.empty();
}

bool validType(const BlobType& type) { return type == kBlobTypeData || type == kBlobTypeTree; }

template <typename T, typename Fn>
ResticResult<T> guarded(const char* operation, Fn&& fn) {
  return guardedOperation<T>(operation, "invalid JSON", std::forward<Fn>(fn));
}

void appendUint32LE(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The pieces of a blob's stored form, in file order, into `out` (room for three); the count.
size_t storedParts(const PreparedBlob& blob, platform::WritePart* out) {
  if (!blob.ciphertext) {
    out[0] = {blob.stored.data(), blob.stored.size()};
    return 1;
  }
  out[0] = {blob.nonce.data(), blob.nonce.size()};
  out[1] = {blob.ciphertext.data(), blob.ciphertext.size()};
  out[2] = {blob.tag.data(), blob.tag.size()};
  return 3;
}

// A sealed blob's stored bytes onto the end of its pack file; one sealed in place is written
// as its nonce, ciphertext and tag in one call.
VoidResult appendStoredBlob(PackStream& file, const PreparedBlob& blob) {
  platform::WritePart parts[3];
  return file.appendParts(parts, storedParts(blob, parts));
}

// Full packs being finished (synced, named, verified) at once in the background: a pack costs
// no memory while it is finished, only an open file, so a few may wait for the disk.
constexpr size_t kPacksFinishing = 4;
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
constexpr unsigned kProcessorsForSecondLane = 4;
constexpr size_t kCollectDone = std::numeric_limits<size_t>::max();
// About the most one blob's entry takes in an index file's text.
constexpr size_t kIndexEntryTextBytes = 160;

// The frame buffer a thread compresses into, one per thread and reused for every blob it seals:
// with room for the largest chunk's frame from the start (a frame grown step by step would
// leave each smaller one behind in the allocator, where it is memory no one uses), and let go
// after an unusually large blob (a tree) rather than held for the thread's lifetime.
struct SealingFrame {
  FrameBytes& frame;
  SealingFrame() : frame(threadFrame()) {
    if (frame.capacity() < kChunkFrameCapacity) frame.reserve(kChunkFrameCapacity);
  }
  ~SealingFrame() {
    if (frame.capacity() > kKeptFrameCapacity) FrameBytes().swap(frame);
  }
  static FrameBytes& threadFrame() {
    thread_local FrameBytes buffer;
    return buffer;
  }
};

}  // namespace

bool hashBlobPlaintext(const Bytes& plaintext, std::string* id, RawBlobId* rawId) {
  const ByteSpan whole(plaintext.data(), plaintext.size());
  if (!sha256Into(std::span<const ByteSpan>(&whole, 1), rawId->data())) return false;
  *id = toHex(rawId->data(), rawId->size());
  return true;
}

ResticError hashBlobError() {
  return ResticError(InternalError, "Failed to hash blob", "SHA-256 unavailable");
}

ResticResult<PreparedBlob> sealBlobForPack(const ResticRepository& repository,
                                           const Bytes& plaintext, const BlobType& type,
                                           std::string id, const RawBlobId& rawId,
                                           int32_t compressionLevel, const char* encryptFailure) {
  SealingFrame sealing;
  FrameBytes& frame = sealing.frame;
  const size_t frameSize = compressBlobInto(plaintext, type, repository.version,
                                            repository.compression, compressionLevel, frame);
  const bool compressed = frameSize != 0;
  ResticResult<Bytes> encrypted =
      compressed ? encryptResticBlob(frame.data(), frameSize, repository.masterKey)
                 : encryptResticBlob(plaintext, repository.masterKey);
  if (!encrypted.ok) return ResticError(InternalError, encryptFailure, encrypted.error.message);
  if (encrypted.value.size() > kMaxStoredLength) {
    return ResticError(InvalidArgument, "Encrypted blob too large", "");
  }
  PreparedBlob blob;
  blob.id = std::move(id);
  blob.type = type;
  blob.rawId = rawId;
  blob.stored = std::move(encrypted.value);
  blob.uncompressedLength = compressed ? static_cast<uint32_t>(plaintext.size()) : 0;
  blob.plaintextLength = plaintext.size();
  return blob;
}

ResticResult<PreparedBlob> sealPooledBlob(const ResticRepository& repository,
                                          PooledBuffer plaintext, const BlobType& type,
                                          std::string id, const RawBlobId& rawId,
                                          int32_t compressionLevel, const char* encryptFailure) {
  SealingFrame sealing;
  FrameBytes& frame = sealing.frame;
  Bytes& bytes = plaintext.bytes();
  const uint64_t plaintextLength = bytes.size();
  const size_t frameSize = compressBlobInto(bytes, type, repository.version,
                                            repository.compression, compressionLevel, frame);
  const bool compressed = frameSize != 0;
  const size_t sealedSize = compressed ? frameSize : bytes.size();
  if (sealedSize + kBlobNonceSize + kBlobTagSize > kMaxStoredLength) {
    return ResticError(InvalidArgument, "Encrypted blob too large", "");
  }
  // A compressed chunk is encrypted from its frame straight into the chunk's buffer, whose
  // plaintext is no longer needed; under "auto" the frame is smaller, and a larger one ("max")
  // grows the buffer, which the pool then lets go of when it comes back.
  PreparedBlob blob;
  if (compressed) bytes.resize(frameSize);
  const uint8_t* source = compressed ? frame.data() : bytes.data();
  VoidResult sealed = encryptResticBlobInto(source, bytes.size(), repository.masterKey,
                                            blob.nonce.data(), bytes.data(), blob.tag.data());
  if (!sealed.ok) return ResticError(InternalError, encryptFailure, sealed.error.message);
  blob.id = std::move(id);
  blob.type = type;
  blob.rawId = rawId;
  blob.ciphertext = std::move(plaintext);
  blob.uncompressedLength = compressed ? static_cast<uint32_t>(plaintextLength) : 0;
  blob.plaintextLength = plaintextLength;
  return blob;
}

Bytes PreparedBlob::takeStored() {
  if (!ciphertext) return std::move(stored);
  Bytes out;
  out.reserve(static_cast<size_t>(storedLength()));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ciphertext.bytes().begin(), ciphertext.bytes().end());
  out.insert(out.end(), tag.begin(), tag.end());
  ciphertext.reset();
  return out;
}

bool packWouldOutgrow(const PackRecords& pack, uint64_t storedLength) {
  // Equal to the target does not flush; an empty pack takes any blob, however large.
  return pack.targetSize != 0 && !pack.blobs.empty() &&
         pack.bodySize + storedLength > pack.targetSize;
}

// Room for one more element; grows geometrically (reserving size + 1 would move every element
// on every append).
template <typename T>
void reserveOneMore(std::vector<T>& items) {
  if (items.size() == items.capacity()) items.reserve(std::max<size_t>(16, items.size() * 2));
}

void PackRecords::record(PendingBlob blob, uint64_t storedLength) {
  // A failed allocation cannot leave a blob half recorded: the list grows first, then the
  // position is inserted (the only step left that can throw), and the push into reserved room
  // cannot fail.
  const std::string key = positionKey(blob.id, blob.type);
  reserveOneMore(blobs);
  positions.emplace(key, static_cast<uint32_t>(blobs.size()));
  blob.offset = bodySize;
  blob.length = storedLength;
  blobs.push_back(std::move(blob));
  bodySize += storedLength;
}

void PackRecords::clearRecords() {
  bodySize = 0;
  blobs.clear();
  positions.clear();
}

const PendingBlob* PackRecords::find(const std::string& id, const BlobType& type) const {
  auto it = positions.find(positionKey(id, type));
  if (it == positions.end()) return nullptr;
  return &blobs[it->second];
}

namespace {

PendingBlob pendingBlobOf(const PreparedBlob& blob) {
  PendingBlob pending;
  pending.id = blob.id;
  pending.type = blob.type;
  pending.rawId = blob.rawId;
  pending.uncompressedLength = blob.uncompressedLength;
  return pending;
}

}  // namespace

std::string appendSealedBlob(PendingPack& pack, PreparedBlob blob) {
  const uint64_t storedLength = blob.storedLength();
  reserveOneMore(pack.pieces);
  pack.record(pendingBlobOf(blob), storedLength);
  pack.pieces.push_back(blob.takeStored());
  return std::move(blob.id);
}

json indexBlobJson(const PackBlobEntry& entry) {
  json blob = {{"id", entry.id},
               {"length", entry.length},
               {"offset", entry.offset},
               {"type", entry.type}};
  // Other readers need the plaintext size of a compressed blob to read it at all.
  if (entry.uncompressedLength != 0) blob["uncompressed_length"] = entry.uncompressedLength;
  return blob;
}

json indexPackJson(const std::string& packId, const std::vector<PackBlobEntry>& entries) {
  json blobs = json::array();
  for (const PackBlobEntry& entry : entries) blobs.push_back(indexBlobJson(entry));
  return json{{"blobs", std::move(blobs)}, {"id", packId}};
}

void appendIndexPackText(std::string& out, const std::string& packId,
                         const std::vector<PackBlobEntry>& entries) {
  // The members in the library's (sorted) key order: "blobs" before "id"; in each blob "id",
  // "length", "offset", "type", "uncompressed_length". Numbers go straight into the text: a
  // temporary string for each of three numbers per blob cost most of the index write.
  auto appendNumber = [&out](uint64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  out += "{\"blobs\":[";
  bool first = true;
  for (const PackBlobEntry& entry : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    appendJsonString(out, entry.id);
    out += ",\"length\":";
    appendNumber(entry.length);
    out += ",\"offset\":";
    appendNumber(entry.offset);
    out += ",\"type\":";
    appendJsonString(out, entry.type);
    if (entry.uncompressedLength != 0) {
      out += ",\"uncompressed_length\":";
      appendNumber(entry.uncompressedLength);
    }
    out += '}';
  }
  out += "],\"id\":";
  appendJsonString(out, packId);
  out += '}';
}

ResticResult<Bytes> packTrailer(const ResticRepository& repository,
                                const std::vector<PendingBlob>& blobs,
                                const char* headerEncryptFailure) {
  Bytes header;
  header.reserve(blobs.size() * kPackHeaderCompressedEntrySize);
  for (const PendingBlob& blob : blobs) {
    uint8_t typeByte = blob.type == kBlobTypeTree ? 1 : 0;
    if (blob.uncompressedLength != 0) typeByte += 2;
    header.push_back(typeByte);
    appendUint32LE(header, static_cast<uint32_t>(blob.length));
    if (blob.uncompressedLength != 0) appendUint32LE(header, blob.uncompressedLength);
    header.insert(header.end(), blob.rawId.begin(), blob.rawId.end());
  }
  ResticResult<Bytes> encryptedHeader = encryptResticBlob(header, repository.masterKey);
  if (!encryptedHeader.ok) {
    return ResticError(InternalError, headerEncryptFailure, encryptedHeader.error.message);
  }
  if (encryptedHeader.value.size() > kMaxStoredLength) {
    return ResticError(InvalidArgument, "Encrypted header too large", "");
  }
  Bytes& trailer = encryptedHeader.value;
  appendUint32LE(trailer, static_cast<uint32_t>(trailer.size()));
  return std::move(trailer);
}

PendingIndexEntry packIndexEntry(const std::string& packId, const std::vector<PendingBlob>& blobs) {
  PendingIndexEntry entry;
  entry.packId = packId;
  entry.entries.reserve(blobs.size());
  for (const PendingBlob& blob : blobs) {
    entry.entries.push_back(
        PackBlobEntry{blob.id, blob.type, blob.offset, blob.length, blob.uncompressedLength});
  }
  return entry;
}

ResticResult<WrittenPackFile> writePackFile(const ResticRepository& repository,
                                            const PendingPack& pack,
                                            const char* headerEncryptFailure) {
  ResticResult<Bytes> trailer = packTrailer(repository, pack.blobs, headerEncryptFailure);
  if (!trailer.ok) return trailer.error;

  // The file is hashed and written straight from the blobs' own buffers, then the header and
  // its length: the pack itself is not touched.
  std::vector<ByteSpan> parts;
  parts.reserve(pack.pieces.size() + 1);
  for (const Bytes& piece : pack.pieces) parts.emplace_back(piece);
  parts.emplace_back(trailer.value);

  WrittenPackFile written;
  const Bytes digest = sha256Bytes(parts);
  if (digest.empty()) return hashBlobError();
  const std::string packId = toHex(digest);
  const std::filesystem::path folder = utf8ToWidePath(repository.dataDir) / packId.substr(0, 2);
  VoidResult made = ensureDirectory(pathToUtf8(folder), &repository.files(), nullptr,
                                    repository.sharing);
  if (!made.ok) return made.error;
  written.path = pathToUtf8(folder / packId);
  VoidResult stored =
      writeFileAtomic(written.path, parts, &repository.files(), repository.sharing);
  if (!stored.ok) return stored.error;
  written.entry = packIndexEntry(packId, pack.blobs);
  return written;
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const json& document,
                                              const char* encryptFailure, bool write) {
  return writeIndexFile(repository, document.dump(), encryptFailure, write);
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              const char* encryptFailure, bool write) {
  const Bytes encoded = encodeRepositoryJson(Bytes(text.begin(), text.end()), repository.version);
  ResticResult<Bytes> encrypted = encryptResticBlob(encoded, repository.masterKey);
  if (!encrypted.ok) return ResticError(InternalError, encryptFailure, encrypted.error.message);
  WrittenIndexFile written;
  written.id = sha256Hex(encrypted.value);
  if (written.id.empty()) return hashBlobError();
  written.path = pathToUtf8(utf8ToWidePath(repository.indexDir) / written.id);
  if (write) {
    VoidResult stored =
        writeFileAtomic(written.path, encrypted.value, &repository.files(), repository.sharing);
    if (!stored.ok) return stored.error;
  }
  return written;
}

Bytes PendingPack::body() const {
  Bytes out;
  out.reserve(static_cast<size_t>(bodySize));
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

void PendingPack::clear() {
  pieces.clear();
  clearRecords();
}

StreamedPack::StreamedPack() = default;
StreamedPack::~StreamedPack() = default;
StreamedPack::StreamedPack(StreamedPack&&) noexcept = default;
StreamedPack& StreamedPack::operator=(StreamedPack&&) noexcept = default;

// The helper threads of a writer in background mode. The committing thread hands the appending
// thread each blob's stored bytes (its pooled buffer or its own bytes, moved, never copied) and,
// at the end of a pack, the pack itself; the appending thread writes the bytes to the pack's
// file in that order and hands a full pack on to the finishing thread, which completes and
// checks the file. The committing thread alone adds jobs to `jobs` and takes them back (under
// the mutex), in flush order; the helpers leave a job's records untouched, so the writer may
// look blobs up in a pack being written.
struct BackupWriter::BackgroundWrites {
  struct Job {
    StreamedPack pack;
    bool done = false;
    ResticResult<WrittenPackFile> written;
  };
  // One step for the appending thread: a blob's bytes for `file`, or the pack `job` complete.
  struct Step {
    PackStream* file = nullptr;
    PreparedBlob blob;
    Job* job = nullptr;
  };

  // The steps of one appending thread. Each pack is written by one lane, so its bytes stay in
  // order; packs take turns between the lanes, so the next pack's bytes are written (and
  // hashed) while the lane before is still behind with the last one.
  struct Lane {
    std::deque<Step> steps;
    std::condition_variable queued;  // a step was added, or stop
    bool waiting = false;            // woken only when it waits: a wake-up per blob costs
  };

  std::mutex mutex;
  std::vector<Lane> lanes;
  std::condition_variable toFinish;   // a pack was handed to the finishing thread, or the end
  std::condition_variable finished;  // a job is done
  std::condition_variable drained;   // loose bytes were written
  std::deque<Job*> finishing;
  std::deque<std::unique_ptr<Job>> jobs;
  uint64_t looseBytes = 0;
  bool stop = false;
  size_t appendersDone = 0;
  // The first failure on a helper thread: the steps behind it are not worth doing.
  std::optional<ResticError> helperFailure;
  // Writer side only: the first failure taken back, reported from then on.
  std::optional<ResticError> failure;
  std::vector<std::thread> threads;

  // Wakes every waiting lane that has steps queued. Called with `mutex` held.
  void wakeLanesWithSteps() {
    for (Lane& lane : lanes) {
      if (lane.waiting && !lane.steps.empty()) lane.queued.notify_one();
    }
  }

  // Ends both helpers once they have done what was handed to them: a pack flushed before a
  // failure or an early end is still completed (after a failure on a helper, the steps behind it
  // are skipped and their temporary files removed).
  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    for (Lane& lane : lanes) lane.queued.notify_all();
    toFinish.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    for (Lane& lane : lanes) lane.steps.clear();
    finishing.clear();
  }
};

std::vector<BufferPool::SizeClass> backupChunkBudget(unsigned processors) {
  const uint32_t cpus = std::clamp(processors, 1u, 8u);
  // Every buffer of the two larger sizes, the reserve included.
  const bool spare = cpus >= 4;
  const uint32_t typical = (spare ? 2 * cpus : 4u) + 1;
  const uint32_t large = (spare ? cpus : std::max(1u, cpus / 2)) + 1;
  return {
      {kSmallChunkCapacity, 128, 1},
      {kMediumChunkCapacity, 4 * cpus, 1},
      {kTypicalChunkCapacity, typical - typical / 2, typical / 2},
      {kLargeChunkCapacity, large - large / 2, large / 2},
  };
}

void BackupWriter::setChunkBudgetForTesting(std::vector<BufferPool::SizeClass> budget) {
  chunkPool_ = std::make_unique<BufferPool>(std::move(budget));
  if (background_) chunkPool_->setStarvedHook([this] { releaseQueuedWrites(); });
}

BackupWriter::BackupWriter(ResticRepository& repository, DirectBackupOptions options,
                           DirectBackupResult& result)
    : repository_(repository),
      options_(std::move(options)),
      result_(result),
      treeSizeLimit_(kMaxDecompressedBytes) {
  chunkPool_ = std::make_unique<BufferPool>(backupChunkBudget(platform::availableProcessors()));
  dataPack_.targetSize = options_.dataPackSize != 0 ? options_.dataPackSize : kDefaultDataPackSize;
  treePack_.targetSize = options_.treePackSize != 0 ? options_.treePackSize : kDefaultTreePackSize;
}

BackupWriter::~BackupWriter() {
  if (background_) background_->stopAndJoin();
}

void BackupWriter::writePacksInBackground(size_t lanes) {
  if (background_) return;
  background_ = std::make_unique<BackgroundWrites>();
  BackgroundWrites* background = background_.get();
  // One appending thread can hash and write about one processor's worth of pack bytes; with
  // processors to spare a second one keeps up with the sealing threads.
  if (lanes == 0) lanes = platform::availableProcessors() >= kProcessorsForSecondLane ? 2 : 1;
  background->lanes = std::vector<BackgroundWrites::Lane>(lanes);
  // A chunk reader waiting for a buffer may be waiting for one that a blob queued here still
  // holds: the appending threads write what they have at once then.
  chunkPool_->setStarvedHook([this] { releaseQueuedWrites(); });
  try {
    for (size_t lane = 0; lane < background->lanes.size(); ++lane) {
      background_->threads.emplace_back(
          [this, background, lane] { appendInBackground(*background, lane); });
    }
    background_->threads.emplace_back([this, background] { finishInBackground(*background); });
  } catch (...) {
    // Without both threads the writer stays synchronous, which writes the same packs.
    background->stopAndJoin();
    background_.reset();
  }
}

ResticResult<WrittenPackFile> BackupWriter::finishPackFile(
    PackStream& file, const std::vector<PendingBlob>& blobs) const {
  ResticResult<WrittenPackFile> written = file.finish(blobs, "Failed to encrypt pack header");
  if (!written.ok || !options_.verifyWrites) return written;
  VoidResult verified =
      verifyWrittenPack(written.value.path, written.value.entry.packId, repository_.masterKey,
                        written.value.entry.entries, &repository_.files());
  if (!verified.ok) return verified.error;
  return written;
}

void BackupWriter::appendInBackground(BackgroundWrites& background, size_t laneIndex) {
  BackgroundWrites::Lane& lane = background.lanes[laneIndex];
  std::vector<BackgroundWrites::Step> batch;
  std::vector<platform::WritePart> parts;
  for (;;) {
    bool failedBefore = false;
    {
      std::unique_lock<std::mutex> lock(background.mutex);
      if (!background.stop && lane.steps.empty()) {
        lane.waiting = true;
        lane.queued.wait(lock, [&] { return background.stop || !lane.steps.empty(); });
        lane.waiting = false;
      }
      if (lane.steps.empty()) {
        background.appendersDone += 1;
        lock.unlock();
        background.toFinish.notify_all();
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
      failedBefore = background.helperFailure.has_value();
    }
    std::optional<ResticError> failure;
    uint64_t loose = 0;
    BackgroundWrites::Job* finished = nullptr;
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
        VoidResult written = guarded<void>("flushPack", [&]() -> VoidResult {
          return file->appendParts(parts.data(), parts.size());
        });
        if (!written.ok) failure = written.error;
      }
      // The bytes are written (or not worth writing): the chunks' buffers go back to their pool.
      for (size_t i = first; i < end; ++i) batch[i].blob = PreparedBlob();
      first = end;
    }
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(background.mutex);
      if (failure && !background.helperFailure) background.helperFailure = std::move(failure);
      background.looseBytes -= loose;
      if (finished != nullptr) background.finishing.push_back(finished);
    }
    if (finished != nullptr) background.toFinish.notify_all();
    if (loose != 0) background.drained.notify_all();
  }
}

void BackupWriter::finishInBackground(BackgroundWrites& background) {
  for (;;) {
    BackgroundWrites::Job* job = nullptr;
    std::optional<ResticError> failedBefore;
    {
      std::unique_lock<std::mutex> lock(background.mutex);
      background.toFinish.wait(
          lock, [&] {
            return background.appendersDone == background.lanes.size() ||
                   !background.finishing.empty();
          });
      if (background.finishing.empty()) return;
      job = background.finishing.front();
      background.finishing.pop_front();
      failedBefore = background.helperFailure;
    }
    ResticResult<WrittenPackFile> written =
        failedBefore ? ResticResult<WrittenPackFile>(*failedBefore)
                     : guarded<WrittenPackFile>("flushPack", [&]() {
                         return finishPackFile(*job->pack.file, job->pack.blobs);
                       });
    // A pack not completed removes its temporary file now.
    job->pack.file.reset();
    {
      std::lock_guard<std::mutex> lock(background.mutex);
      if (!written.ok && !background.helperFailure) background.helperFailure = written.error;
      job->written = std::move(written);
      job->done = true;
    }
    background.finished.notify_all();
  }
}

VoidResult BackupWriter::collectBackgroundWrites(size_t inFlightLeft) {
  if (failure_) return *failure_;
  if (!background_) return VoidResult::success();
  BackgroundWrites& background = *background_;
  for (;;) {
    std::unique_ptr<BackgroundWrites::Job> job;
    {
      std::unique_lock<std::mutex> lock(background.mutex);
      if (background.jobs.empty()) break;
      if (!background.jobs.front()->done) {
        if (background.jobs.size() <= inFlightLeft) break;
        background.finished.wait(lock, [&] { return background.jobs.front()->done; });
      }
      job = std::move(background.jobs.front());
      background.jobs.pop_front();
    }
    if (!job->written.ok) return failWith(job->written.error);
    VoidResult recorded = recordWrittenPack(job->pack.blobs, std::move(job->written.value));
    if (!recorded.ok) return failWith(recorded.error);
    std::vector<PendingBlob>& spare = spareRecordsFor(job->pack);
    if (job->pack.blobs.capacity() > spare.capacity()) {
      job->pack.blobs.clear();
      spare = std::move(job->pack.blobs);
    }
  }
  // A blob write that failed shows up here at once, not only when its pack is finished.
  std::lock_guard<std::mutex> lock(background.mutex);
  if (background.helperFailure && inFlightLeft == kCollectDone) {
    return VoidResult(*background.helperFailure);
  }
  return VoidResult::success();
}

VoidResult BackupWriter::failWith(ResticError error) {
  if (!failure_) {
    failure_ = std::move(error);
    // The packs already handed on are completed (or dropped) before the failure is reported,
    // so what the caller sees on disk afterwards stays as it is; none of them is recorded.
    if (background_) {
      std::unique_lock<std::mutex> lock(background_->mutex);
      background_->finished.wait(lock, [&] {
        return std::all_of(background_->jobs.begin(), background_->jobs.end(),
                           [](const auto& job) { return job->done; });
      });
    }
  }
  return *failure_;
}

std::vector<PendingBlob>& BackupWriter::spareRecordsFor(const PackRecords& full) {
  // A pack is flushed only with blobs in it, all of its own type.
  return full.blobs.front().type == kBlobTypeTree ? spareTreeRecords_ : spareDataRecords_;
}

StreamedPack* BackupWriter::packForType(const BlobType& type) {
  if (type == kBlobTypeData) return &dataPack_;
  if (type == kBlobTypeTree) return &treePack_;
  return nullptr;
}

bool BackupWriter::presentInIndex(const std::string& id, const BlobType& type) const {
  if (background_) {
    std::lock_guard<std::mutex> lock(background_->mutex);
    for (const auto& job : background_->jobs) {
      if (job->pack.find(id, type) != nullptr) return true;
    }
  }
  std::lock_guard<std::mutex> lock(*repository_.indexMutex);
  auto it = repository_.blobIndex.find(id);
  if (it == repository_.blobIndex.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const BlobLocation& location) { return location.type == type; });
}

bool BackupWriter::isBlobPresent(const std::string& id, const BlobType& type) const {
  if (!repository_.indexMutex) return false;
  if (dataPack_.find(id, type) != nullptr || treePack_.find(id, type) != nullptr) return true;
  return presentInIndex(id, type);
}

ResticResult<PreparedBlob> BackupWriter::sealBlob(const Bytes& plaintext, const BlobType& type,
                                                  std::string id, const RawBlobId& rawId) const {
  // A tree the reader would refuse to decompress would leave the snapshot unreadable; refusing
  // it here fails the backup instead of storing it.
  if (type == kBlobTypeTree && plaintext.size() > treeSizeLimit_) {
    return makeCorruptError("Tree document too large",
                            "id=" + id + " size=" + std::to_string(plaintext.size()) +
                                " limit=" + std::to_string(treeSizeLimit_));
  }
  return sealBlobForPack(repository_, plaintext, type, std::move(id), rawId,
                         options_.compressionLevel, "Failed to encrypt blob");
}

ResticResult<PreparedBlob> BackupWriter::prepareBlob(const Bytes& plaintext,
                                                     const BlobType& type) const {
  return guarded<PreparedBlob>("prepareBlob", [&]() -> ResticResult<PreparedBlob> {
    if (!validType(type)) return ResticError(InvalidArgument, "Invalid blob type", type);
    std::string id;
    RawBlobId rawId;
    if (!hashBlobPlaintext(plaintext, &id, &rawId)) return hashBlobError();
    return sealBlob(plaintext, type, std::move(id), rawId);
  });
}

ResticResult<PreparedBlob> BackupWriter::prepareHashedBlob(const Bytes& plaintext,
                                                           const BlobType& type, std::string id,
                                                           const RawBlobId& rawId) const {
  return guarded<PreparedBlob>("prepareBlob", [&]() -> ResticResult<PreparedBlob> {
    if (!validType(type)) return ResticError(InvalidArgument, "Invalid blob type", type);
    return sealBlob(plaintext, type, std::move(id), rawId);
  });
}

ResticResult<PreparedBlob> BackupWriter::prepareHashedBlob(PooledBuffer plaintext,
                                                           const BlobType& type, std::string id,
                                                           const RawBlobId& rawId) const {
  return guarded<PreparedBlob>("prepareBlob", [&]() -> ResticResult<PreparedBlob> {
    if (!validType(type)) return ResticError(InvalidArgument, "Invalid blob type", type);
    if (type == kBlobTypeTree && plaintext.size() > treeSizeLimit_) {
      return sealBlob(plaintext.bytes(), type, std::move(id), rawId);  // refused there
    }
    return sealPooledBlob(repository_, std::move(plaintext), type, std::move(id), rawId,
                          options_.compressionLevel, "Failed to encrypt blob");
  });
}

ResticResult<std::string> BackupWriter::saveBlob(const Bytes& plaintext, const BlobType& type,
                                                 bool* alreadyPresent) {
  if (alreadyPresent != nullptr) *alreadyPresent = false;
  StreamedPack* pack = packForType(type);
  if (pack == nullptr) return ResticError(InvalidArgument, "Invalid blob type", type);
  return addBlob(*pack, plaintext, type, alreadyPresent);
}

ResticResult<std::string> BackupWriter::addBlob(StreamedPack& pack, const Bytes& plaintext,
                                                const BlobType& type, bool* alreadyPresent) {
  bool present = false;
  ResticResult<std::string> added =
      guarded<std::string>("addBlob", [&]() -> ResticResult<std::string> {
        if (!isOpen(repository_)) return notOpenError();
        if (!validType(type)) return ResticError(InvalidArgument, "Invalid blob type", type);
        if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) {
          return written.error;
        }
        std::string id;
        RawBlobId rawId;
        if (!hashBlobPlaintext(plaintext, &id, &rawId)) return hashBlobError();
        // Nothing is compressed or encrypted for a blob that is already stored or pending.
        if (presentInIndex(id, type) || pack.find(id, type) != nullptr) {
          present = true;
          return id;
        }
        ResticResult<PreparedBlob> sealed = sealBlob(plaintext, type, std::move(id), rawId);
        if (!sealed.ok) return sealed.error;
        return appendToPack(pack, std::move(sealed.value));
      });
  if (alreadyPresent != nullptr) *alreadyPresent = added.ok && present;
  return added;
}

ResticResult<std::string> BackupWriter::commitPreparedBlob(PreparedBlob blob,
                                                           bool* alreadyPresent) {
  if (alreadyPresent != nullptr) *alreadyPresent = false;
  StreamedPack* pack = packForType(blob.type);
  if (pack == nullptr) return ResticError(InvalidArgument, "Invalid blob type", blob.type);
  return commitPreparedBlob(*pack, std::move(blob), alreadyPresent);
}

ResticResult<std::string> BackupWriter::commitPreparedBlob(StreamedPack& pack, PreparedBlob blob,
                                                           bool* alreadyPresent) {
  bool present = false;
  ResticResult<std::string> committed =
      guarded<std::string>("commitPreparedBlob", [&]() -> ResticResult<std::string> {
        if (!isOpen(repository_)) return notOpenError();
        if (!validType(blob.type)) {
          return ResticError(InvalidArgument, "Invalid blob type", blob.type);
        }
        if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) {
          return written.error;
        }
        if (presentInIndex(blob.id, blob.type) || pack.find(blob.id, blob.type) != nullptr) {
          present = true;
          return blob.id;
        }
        return appendToPack(pack, std::move(blob));
      });
  if (alreadyPresent != nullptr) *alreadyPresent = committed.ok && present;
  return committed;
}

ResticResult<std::string> BackupWriter::appendToPack(StreamedPack& pack, PreparedBlob blob) {
  const uint64_t storedLength = blob.storedLength();
  if (packWouldOutgrow(pack, storedLength)) {
    VoidResult flushed = flushPackImpl(pack);
    if (!flushed.ok) return flushed.error;
  }
  std::string id = blob.id;
  PendingBlob pending = pendingBlobOf(blob);
  if (VoidResult written = writeBlob(pack, blob); !written.ok) {
    pack.file.reset();  // its temporary file goes: the pack cannot be completed
    return failWith(written.error).error;
  }
  pack.record(std::move(pending), storedLength);
  return id;
}

VoidResult BackupWriter::writeBlob(StreamedPack& pack, PreparedBlob& blob) {
  if (!pack.file) {
    ResticResult<std::unique_ptr<PackStream>> created = PackStream::create(repository_);
    if (!created.ok) return created.error;
    pack.file = std::move(created.value);
    if (background_) pack.lane = nextLane_++ % background_->lanes.size();
  }
  if (background_) {
    BackgroundWrites& background = *background_;
    const uint64_t loose = blob.ciphertext ? 0 : blob.stored.size();
    bool wake = false;
    BackgroundWrites::Lane* lane = nullptr;
    {
      std::unique_lock<std::mutex> lock(background.mutex);
      // Bytes held by no pool wait for the disk in bounded amounts; a pooled buffer is bounded
      // by its pool already.
      if (loose != 0) {
        auto roomy = [&] {
          return background.looseBytes == 0 || background.looseBytes + loose <= kMaxLooseQueuedBytes;
        };
        if (!roomy()) {
          background.wakeLanesWithSteps();
          background.drained.wait(lock, roomy);
        }
      }
      background.looseBytes += loose;
      const uint64_t stored = blob.storedLength();
      BackgroundWrites::Step step;
      step.file = pack.file.get();
      step.blob = std::move(blob);
      lane = &background.lanes[pack.lane];
      lane->steps.push_back(std::move(step));
      wake = lane->waiting &&
             (lane->steps.size() >= kAppendWakeSteps || stored >= kAppendWakeBytes);
    }
    if (wake) lane->queued.notify_one();
    return VoidResult::success();
  }
  VoidResult part = appendStoredBlob(*pack.file, blob);
  blob.ciphertext.reset();
  return part;
}

void BackupWriter::releaseQueuedWrites() {
  if (!background_) return;
  std::lock_guard<std::mutex> lock(background_->mutex);
  background_->wakeLanesWithSteps();
}

VoidResult BackupWriter::flushPack(StreamedPack& pack) {
  return guarded<void>("flushPack", [&]() { return flushPackImpl(pack); });
}

VoidResult BackupWriter::flushPackImpl(StreamedPack& pack) {
  if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) return written;
  if (pack.blobs.empty()) return VoidResult::success();
  if (!isOpen(repository_)) return notOpenError();

  if (background_) {
    if (VoidResult room = collectBackgroundWrites(kPacksFinishing - 1); !room.ok) return room;
    auto job = std::make_unique<BackgroundWrites::Job>();
    // The full pack goes to the job and an empty one stays: the pack keeps its target.
    job->pack = std::move(pack);
    pack = StreamedPack();
    pack.targetSize = job->pack.targetSize;
    pack.blobs.swap(spareRecordsFor(job->pack));
    // The next pack most likely holds as many blobs as this one.
    pack.blobs.reserve(job->pack.blobs.size());
    pack.positions.reserve(job->pack.positions.size());
    BackgroundWrites::Job* handed = job.get();
    BackgroundWrites::Lane& lane = background_->lanes[handed->pack.lane];
    {
      std::lock_guard<std::mutex> lock(background_->mutex);
      background_->jobs.push_back(std::move(job));
      BackgroundWrites::Step step;
      step.job = handed;
      lane.steps.push_back(std::move(step));
    }
    lane.queued.notify_one();
    return VoidResult::success();
  }

  // The pack is done with whatever the outcome: a file that failed is not repaired, and the
  // writer fails from here on.
  std::unique_ptr<PackStream> file = std::move(pack.file);
  ResticResult<WrittenPackFile> written = finishPackFile(*file, pack.blobs);
  file.reset();
  if (!written.ok) return failWith(written.error);
  // The pack is complete now: on disk, and next in the in-memory index and queued. It is
  // emptied before the index flush so that a failing index write cannot lead to the same
  // blobs being packed a second time.
  std::vector<PendingBlob> blobs = std::move(pack.blobs);
  pack.clearRecords();
  return recordWrittenPack(blobs, std::move(written.value));
}

VoidResult BackupWriter::recordWrittenPack(const std::vector<PendingBlob>& blobs,
                                           WrittenPackFile written) {
  const SharedText packId = written.entry.packId;  // one copy for all the pack's locations
  {
    std::lock_guard<std::mutex> lock(*repository_.indexMutex);
    for (const PendingBlob& blob : blobs) {
      BlobLocation location{packId, blob.offset, blob.length, blob.type, blob.uncompressedLength};
      if (VoidResult added = repository_.blobIndex.add(blob.id, location); !added.ok) return added;
    }
  }
  indexQueueBlobs_ += written.entry.entries.size();
  indexQueue_.push_back(std::move(written.entry));
  if (indexQueue_.size() >= kPacksPerIndex || indexQueueBlobs_ >= kBlobsPerIndex) {
    return flushIndexImpl();
  }
  return VoidResult::success();
}

VoidResult BackupWriter::flushIndex() {
  return guarded<void>("flushIndex", [&]() {
    // Every pack in flight must be durable before an index file may name it.
    if (VoidResult written = collectBackgroundWrites(0); !written.ok) return written;
    if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) return written;
    // Every chunk is written: the index text, as large as the index itself, need not come on
    // top of the chunk buffers.
    chunkPool_->releaseIdle();
    return flushIndexImpl();
  });
}

VoidResult BackupWriter::flushIndexImpl() {
  if (indexQueue_.empty()) return VoidResult::success();
  if (!isOpen(repository_)) return notOpenError();

  // The text of {"packs": [...]} put together from each entry's own serialisation: the same
  // bytes as dumping the whole document, without copying every entry into it first.
  // Room for all of it at once (an entry is about 150 bytes): grown by doubling, the text was
  // briefly twice over in memory at its last move.
  size_t entries = 0;
  for (const PendingIndexEntry& entry : indexQueue_) entries += entry.entries.size();
  std::string text;
  text.reserve(entries * kIndexEntryTextBytes + indexQueue_.size() * 128 + 16);
  text += "{\"packs\":[";
  for (size_t i = 0; i < indexQueue_.size(); ++i) {
    if (i != 0) text += ',';
    appendIndexPackText(text, indexQueue_[i].packId, indexQueue_[i].entries);
  }
  text += "]}";
  ResticResult<WrittenIndexFile> written =
      writeIndexFile(repository_, text, "Failed to encrypt index");
  if (!written.ok) return written.error;
  const std::string& indexId = written.value.id;
  const std::string& indexFile = written.value.path;

  if (options_.verifyWrites) {
    std::vector<std::pair<std::string, std::vector<PackBlobEntry>>> expected;
    expected.reserve(indexQueue_.size());
    for (const PendingIndexEntry& entry : indexQueue_) {
      expected.emplace_back(entry.packId, entry.entries);
    }
    VoidResult verified =
        verifyWrittenIndexPacks(indexFile, indexId, repository_.masterKey, expected,
                                &repository_.files());
    if (!verified.ok) return verified;
  }

  // Views of the ids: a copy of every id's text would cost as much memory as the index text
  // itself, at the moment it peaks.
  std::vector<std::string_view> ids;
  ids.reserve(entries);
  for (const PendingIndexEntry& entry : indexQueue_) {
    for (const PackBlobEntry& blob : entry.entries) ids.push_back(blob.id);
  }
  {
    std::lock_guard<std::mutex> lock(*repository_.indexMutex);
    repository_.blobIndex.addIndexFile(indexId, ids);
  }
  indexQueue_.clear();
  indexQueueBlobs_ = 0;
  return VoidResult::success();
}

}  // namespace brimlow
