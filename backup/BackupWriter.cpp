#include "backup/BackupWriter.h"

#include <algorithm>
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

#include "backup/WriteVerification.h"
#include "core/BlobCompression.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "core/ZstdDecompression.h"
#include "platform/System.h"

namespace brimlow {
namespace {

using nlohmann::json;

constexpr uint64_t kMaxStoredLength = std::numeric_limits<uint32_t>::max();
// The largest frame buffer a sealing thread keeps between blobs: above the largest chunk.
constexpr size_t kKeptFrameCapacity = 16777216;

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

// Helper threads writing packs, and the packs handed to them and not yet taken back: enough
// to keep the disk busy while the next one fills, few enough that memory stays a few packs
// above a synchronous writer's. On one or two processors a pack fills more slowly than the
// one before it is written, so a second one in flight would only hold another pack's memory.
constexpr size_t kPackWriterThreads = 2;
size_t packsInFlight() { return platform::availableProcessors() <= 2 ? 1 : 2; }
constexpr size_t kCollectDone = std::numeric_limits<size_t>::max();

}  // namespace

bool hashBlobPlaintext(const Bytes& plaintext, std::string* id, RawBlobId* rawId) {
  const Bytes digest = sha256Bytes(plaintext);
  if (digest.size() != rawId->size()) return false;
  std::memcpy(rawId->data(), digest.data(), rawId->size());
  *id = toHex(digest);
  return true;
}

ResticError hashBlobError() {
  return ResticError(InternalError, "Failed to hash blob", "SHA-256 unavailable");
}

ResticResult<PreparedBlob> sealBlobForPack(const ResticRepository& repository,
                                           const Bytes& plaintext, const BlobType& type,
                                           std::string id, const RawBlobId& rawId,
                                           int32_t compressionLevel, const char* encryptFailure) {
  // One frame buffer per thread, reused for every blob it seals; a buffer grown by an unusually
  // large blob is let go afterwards rather than held for the thread's lifetime.
  thread_local Bytes frame;
  struct FrameRelease {
    ~FrameRelease() {
      if (frame.capacity() > kKeptFrameCapacity) Bytes().swap(frame);
    }
  } release;
  const bool compressed = compressBlobInto(plaintext, type, repository.version,
                                           repository.compression, compressionLevel, frame);
  ResticResult<Bytes> encrypted =
      encryptResticBlob(compressed ? frame : plaintext, repository.masterKey);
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

bool packWouldOutgrow(const PendingPack& pack, uint64_t storedLength) {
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

std::string appendSealedBlob(PendingPack& pack, PreparedBlob blob) {
  const uint64_t storedLength = blob.stored.size();
  PendingBlob pending;
  pending.id = blob.id;
  pending.type = std::move(blob.type);
  pending.rawId = blob.rawId;
  pending.offset = pack.bodySize;
  pending.length = storedLength;
  pending.uncompressedLength = blob.uncompressedLength;

  // A failed allocation cannot leave a blob half recorded: both lists grow first, then the
  // position is inserted (the only step left that can throw), and the pushes into reserved
  // room cannot fail.
  const std::string key = PendingPack::positionKey(pending.id, pending.type);
  reserveOneMore(pack.blobs);
  reserveOneMore(pack.pieces);
  pack.positions.emplace(key, static_cast<uint32_t>(pack.blobs.size()));
  pack.pieces.push_back(std::move(blob.stored));
  pack.blobs.push_back(std::move(pending));
  pack.bodySize += storedLength;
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

ResticResult<WrittenPackFile> writePackFile(const ResticRepository& repository,
                                            const PendingPack& pack,
                                            platform::FileSystem* fileSystem,
                                            const char* headerEncryptFailure) {
  Bytes header;
  header.reserve(pack.blobs.size() * kPackHeaderCompressedEntrySize);
  for (const PendingBlob& blob : pack.blobs) {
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

  // The file is hashed and written straight from the blobs' own buffers, then the header and
  // its length: the pack itself is not touched.
  Bytes& trailer = encryptedHeader.value;
  appendUint32LE(trailer, static_cast<uint32_t>(trailer.size()));
  std::vector<ByteSpan> parts;
  parts.reserve(pack.pieces.size() + 1);
  for (const Bytes& piece : pack.pieces) parts.emplace_back(piece);
  parts.emplace_back(trailer);

  WrittenPackFile written;
  const Bytes digest = sha256Bytes(parts);
  if (digest.empty()) return hashBlobError();
  const std::string packId = toHex(digest);
  const std::filesystem::path folder = utf8ToWidePath(repository.dataDir) / packId.substr(0, 2);
  VoidResult made = ensureDirectory(pathToUtf8(folder));
  if (!made.ok) return made.error;
  written.path = pathToUtf8(folder / packId);
  VoidResult stored = writeFileAtomic(written.path, parts, fileSystem);
  if (!stored.ok) return stored.error;

  PendingIndexEntry& entry = written.entry;
  entry.packId = packId;
  entry.entries.reserve(pack.blobs.size());
  for (const PendingBlob& blob : pack.blobs) {
    entry.entries.push_back(
        PackBlobEntry{blob.id, blob.type, blob.offset, blob.length, blob.uncompressedLength});
    entry.blobIds.insert(blob.id);
  }
  entry.packJson = indexPackJson(packId, entry.entries);
  return written;
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const json& document,
                                              platform::FileSystem* fileSystem,
                                              const char* encryptFailure, bool write) {
  return writeIndexFile(repository, document.dump(), fileSystem, encryptFailure, write);
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              platform::FileSystem* fileSystem,
                                              const char* encryptFailure, bool write) {
  const Bytes encoded = encodeRepositoryJson(Bytes(text.begin(), text.end()), repository.version);
  ResticResult<Bytes> encrypted = encryptResticBlob(encoded, repository.masterKey);
  if (!encrypted.ok) return ResticError(InternalError, encryptFailure, encrypted.error.message);
  WrittenIndexFile written;
  written.id = sha256Hex(encrypted.value);
  if (written.id.empty()) return hashBlobError();
  written.path = pathToUtf8(utf8ToWidePath(repository.indexDir) / written.id);
  if (write) {
    VoidResult stored = writeFileAtomic(written.path, encrypted.value, fileSystem);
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
  bodySize = 0;
  blobs.clear();
  positions.clear();
}

const PendingBlob* PendingPack::find(const std::string& id, const BlobType& type) const {
  auto it = positions.find(positionKey(id, type));
  if (it == positions.end()) return nullptr;
  return &blobs[it->second];
}

// The packs handed to the helper thread, oldest first. The writer's thread alone adds and
// removes jobs (under the mutex); the helper writes each job's pack and frees its pieces,
// leaving its blobs and positions untouched, so the writer may look blobs up in a pack being
// written.
struct BackupWriter::BackgroundWrites {
  struct Job {
    PendingPack pack;
    bool started = false;
    bool done = false;
    ResticResult<WrittenPackFile> written;
  };

  std::mutex mutex;
  std::condition_variable queued;    // a job was added, or stop
  std::condition_variable finished;  // a job is done
  std::deque<std::unique_ptr<Job>> jobs;
  bool stop = false;
  bool writeFailed = false;  // the packs queued behind a failed one are not worth writing
  // Writer side only: the first failure taken back, reported from then on.
  std::optional<ResticError> failure;
  std::vector<std::thread> threads;

  // Ends every helper thread once it has finished the pack in its hands.
  void stopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    queued.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }
};

BackupWriter::BackupWriter(ResticRepository& repository, DirectBackupOptions options,
                           DirectBackupResult& result)
    : repository_(repository),
      options_(std::move(options)),
      result_(result),
      treeSizeLimit_(kMaxDecompressedBytes) {
  dataPack_.targetSize = options_.dataPackSize != 0 ? options_.dataPackSize : kDefaultDataPackSize;
  treePack_.targetSize = options_.treePackSize != 0 ? options_.treePackSize : kDefaultTreePackSize;
}

BackupWriter::~BackupWriter() {
  if (background_) background_->stopAndJoin();
}

void BackupWriter::writePacksInBackground() {
  if (background_) return;
  background_ = std::make_unique<BackgroundWrites>();
  BackgroundWrites* background = background_.get();
  try {
    for (size_t i = 0; i < kPackWriterThreads; ++i) {
      background_->threads.emplace_back([this, background] { writeInBackground(*background); });
    }
  } catch (...) {
    // Without all its threads the writer stays synchronous, which writes the same packs.
    background->stopAndJoin();
    background_.reset();
  }
}

void BackupWriter::writeInBackground(BackgroundWrites& background) {
  for (;;) {
    BackgroundWrites::Job* job = nullptr;
    bool failedBefore = false;
    {
      std::unique_lock<std::mutex> lock(background.mutex);
      auto next = [&]() -> BackgroundWrites::Job* {
        for (const auto& queued : background.jobs) {
          if (!queued->started) return queued.get();
        }
        return nullptr;
      };
      background.queued.wait(lock, [&] { return background.stop || next() != nullptr; });
      if (background.stop) return;
      job = next();
      job->started = true;
      failedBefore = background.writeFailed;
    }
    ResticResult<WrittenPackFile> written =
        failedBefore ? ResticResult<WrittenPackFile>(
                           ResticError(IoError, "Pack not written", "an earlier pack write failed"))
                     : guarded<WrittenPackFile>("flushPack", [&]() -> ResticResult<WrittenPackFile> {
                         ResticResult<WrittenPackFile> file = writePackFile(
                             repository_, job->pack, fileSystem_, "Failed to encrypt pack header");
                         if (!file.ok || !options_.verifyWrites) return file;
                         VoidResult verified =
                             verifyWrittenPack(file.value.path, file.value.entry.packId,
                                               repository_.masterKey, file.value.entry.entries);
                         if (!verified.ok) return verified.error;
                         return file;
                       });
    // The stored bytes are not needed once the file is written (and a failed pack is dropped):
    // they are freed here, after the job is handed back, rather than by the committing thread.
    std::vector<Bytes> pieces = std::move(job->pack.pieces);
    {
      std::lock_guard<std::mutex> lock(background.mutex);
      if (!written.ok) background.writeFailed = true;
      job->written = std::move(written);
      job->done = true;
    }
    background.finished.notify_all();
    pieces.clear();
    // A pack's worth of buffers, allocated by the sealer threads, went back to their pools just
    // now; without handing them to the system the backup's resident size climbs far above what
    // it holds.
    platform::releaseFreedMemory();
  }
}

VoidResult BackupWriter::collectBackgroundWrites(size_t inFlightLeft) {
  if (!background_) return VoidResult::success();
  BackgroundWrites& background = *background_;
  if (background.failure) return *background.failure;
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
    if (!job->written.ok) {
      background.failure = job->written.error;
      return job->written.error;
    }
    VoidResult recorded = recordWrittenPack(job->pack.blobs, std::move(job->written.value));
    if (!recorded.ok) {
      background.failure = recorded.error;
      return recorded;
    }
  }
  return VoidResult::success();
}

PendingPack* BackupWriter::packForType(const BlobType& type) {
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

ResticResult<std::string> BackupWriter::saveBlob(const Bytes& plaintext, const BlobType& type,
                                                 bool* alreadyPresent) {
  if (alreadyPresent != nullptr) *alreadyPresent = false;
  PendingPack* pack = packForType(type);
  if (pack == nullptr) return ResticError(InvalidArgument, "Invalid blob type", type);
  return addBlob(*pack, plaintext, type, alreadyPresent);
}

ResticResult<std::string> BackupWriter::addBlob(PendingPack& pack, const Bytes& plaintext,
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
  PendingPack* pack = packForType(blob.type);
  if (pack == nullptr) return ResticError(InvalidArgument, "Invalid blob type", blob.type);
  return commitPreparedBlob(*pack, std::move(blob), alreadyPresent);
}

ResticResult<std::string> BackupWriter::commitPreparedBlob(PendingPack& pack, PreparedBlob blob,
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

ResticResult<std::string> BackupWriter::appendToPack(PendingPack& pack, PreparedBlob blob) {
  if (packWouldOutgrow(pack, blob.stored.size())) {
    VoidResult flushed = flushPackImpl(pack);
    if (!flushed.ok) return flushed.error;
  }
  return appendSealedBlob(pack, std::move(blob));
}

VoidResult BackupWriter::flushPack(PendingPack& pack) {
  return guarded<void>("flushPack", [&]() { return flushPackImpl(pack); });
}

VoidResult BackupWriter::flushPackImpl(PendingPack& pack) {
  if (background_) {
    if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) return written;
  }
  if (pack.blobs.empty()) return VoidResult::success();
  if (!isOpen(repository_)) return notOpenError();

  if (background_) {
    if (VoidResult room = collectBackgroundWrites(packsInFlight() - 1); !room.ok) return room;
    auto job = std::make_unique<BackgroundWrites::Job>();
    job->pack.targetSize = pack.targetSize;
    // The full pack goes to the job and the job's empty one stays: the pack keeps its target.
    std::swap(job->pack.pieces, pack.pieces);
    std::swap(job->pack.bodySize, pack.bodySize);
    std::swap(job->pack.blobs, pack.blobs);
    std::swap(job->pack.positions, pack.positions);
    {
      std::lock_guard<std::mutex> lock(background_->mutex);
      background_->jobs.push_back(std::move(job));
    }
    background_->queued.notify_one();
    return VoidResult::success();
  }

  ResticResult<WrittenPackFile> written =
      writePackFile(repository_, pack, fileSystem_, "Failed to encrypt pack header");
  if (!written.ok) return written.error;

  if (options_.verifyWrites) {
    VoidResult verified = verifyWrittenPack(written.value.path, written.value.entry.packId,
                                            repository_.masterKey, written.value.entry.entries);
    if (!verified.ok) return verified;
  }

  // The pack is complete now: on disk, and next in the in-memory index and queued. It is
  // emptied before the index flush so that a failing index write cannot lead to the same
  // blobs being packed a second time.
  std::vector<PendingBlob> blobs = std::move(pack.blobs);
  pack.clear();
  return recordWrittenPack(blobs, std::move(written.value));
}

VoidResult BackupWriter::recordWrittenPack(const std::vector<PendingBlob>& blobs,
                                           WrittenPackFile written) {
  const std::string& packId = written.entry.packId;
  {
    std::lock_guard<std::mutex> lock(*repository_.indexMutex);
    for (const PendingBlob& blob : blobs) {
      BlobLocation location{packId, blob.offset, blob.length, blob.type, blob.uncompressedLength};
      std::vector<BlobLocation>& locations = repository_.blobIndex[blob.id];
      if (std::find(locations.begin(), locations.end(), location) == locations.end()) {
        locations.push_back(std::move(location));
      }
    }
  }
  indexQueue_.push_back(std::move(written.entry));
  if (indexQueue_.size() >= kPacksPerIndex) return flushIndexImpl();
  return VoidResult::success();
}

VoidResult BackupWriter::flushIndex() {
  return guarded<void>("flushIndex", [&]() {
    // Every pack in flight must be durable before an index file may name it.
    if (VoidResult written = collectBackgroundWrites(0); !written.ok) return written;
    return flushIndexImpl();
  });
}

VoidResult BackupWriter::flushIndexImpl() {
  if (indexQueue_.empty()) return VoidResult::success();
  if (!isOpen(repository_)) return notOpenError();

  // The text of {"packs": [...]} put together from each entry's own serialisation: the same
  // bytes as dumping the whole document, without copying every entry into it first.
  std::string text = "{\"packs\":[";
  for (size_t i = 0; i < indexQueue_.size(); ++i) {
    if (i != 0) text += ',';
    text += indexQueue_[i].packJson.dump();
  }
  text += "]}";
  ResticResult<WrittenIndexFile> written =
      writeIndexFile(repository_, text, fileSystem_, "Failed to encrypt index");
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
        verifyWrittenIndexPacks(indexFile, indexId, repository_.masterKey, expected);
    if (!verified.ok) return verified;
  }

  {
    std::lock_guard<std::mutex> lock(*repository_.indexMutex);
    std::set<std::string>& contributed = repository_.indexBlobs[indexId];
    for (const PendingIndexEntry& entry : indexQueue_) {
      contributed.insert(entry.blobIds.begin(), entry.blobIds.end());
    }
  }
  indexQueue_.clear();
  return VoidResult::success();
}

}  // namespace brimlow
