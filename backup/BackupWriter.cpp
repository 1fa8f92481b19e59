#include "backup/BackupWriter.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "backup/BlobSealing.h"
#include "backup/IndexText.h"
#include "backup/PackStream.h"
#include "backup/PackWriteLanes.h"
#include "backup/WriteVerification.h"
#include "core/ExceptionBoundary.h"
#include "core/ResticRepository.h"
#include "core/ZstdDecompression.h"
#include "platform/System.h"

namespace brimlow {
namespace {

ResticError notOpenError() { return ResticError(IoError, "Repository is not open", ""); }

bool isOpen(const ResticRepository& repo) {
  return repo.hasIndex() && !repo.repositoryPath.empty() && !repo.dataDir.empty() &&
         !repo.indexDir.empty();
}

bool validType(const BlobType& type) { return type == kBlobTypeData || type == kBlobTypeTree; }

template <typename T, typename Fn>
ResticResult<T> guarded(const char* operation, Fn&& fn) {
  return guardedOperation<T>(operation, "invalid JSON", std::forward<Fn>(fn));
}

constexpr unsigned kProcessorsForSecondLane = 4;
constexpr size_t kCollectDone = std::numeric_limits<size_t>::max();

}  // namespace

void BackupWriter::setChunkBudgetForTesting(std::vector<BufferPool::SizeClass> budget) {
  chunkPool_ = std::make_unique<BufferPool>(std::move(budget));
  if (lanes_) chunkPool_->setStarvedHook([this] { releaseQueuedWrites(); });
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
  // The lanes complete what was handed to them and stop before the packs they write go.
  lanes_.reset();
}

void BackupWriter::writePacksInBackground(size_t lanes) {
  if (lanes_) return;
  // One appending thread can hash and write about one processor's worth of pack bytes; with
  // processors to spare a second one keeps up with the sealing threads.
  if (lanes == 0) lanes = platform::availableProcessors() >= kProcessorsForSecondLane ? 2 : 1;
  try {
    lanes_ = std::make_unique<PackWriteLanes>(repository_, options_.verifyWrites, lanes);
  } catch (...) {
    // Without its threads the writer stays synchronous, which writes the same packs.
    return;
  }
  // A chunk reader waiting for a buffer may be waiting for one that a blob queued here still
  // holds: the appending threads write what they have at once then.
  chunkPool_->setStarvedHook([this] { releaseQueuedWrites(); });
}

VoidResult BackupWriter::collectBackgroundWrites(size_t inFlightLeft) {
  if (failure_) return *failure_;
  if (!lanes_) return VoidResult::success();
  while (std::unique_ptr<PackWriteLanes::Job> job = lanes_->takeDone(inFlightLeft)) {
    if (!job->written.ok) return failWith(job->written.error);
    VoidResult recorded = recordWrittenPack(std::move(job->written.value));
    if (!recorded.ok) return failWith(recorded.error);
    std::vector<PendingBlob>& spare = spareRecordsFor(job->pack);
    if (job->pack.blobs.capacity() > spare.capacity()) {
      job->pack.blobs.clear();
      spare = std::move(job->pack.blobs);
    }
  }
  // A blob write that failed shows up here at once, not only when its pack is finished.
  if (inFlightLeft == kCollectDone) {
    if (std::optional<ResticError> failed = lanes_->helperFailure()) return VoidResult(*failed);
  }
  return VoidResult::success();
}

VoidResult BackupWriter::failWith(ResticError error) {
  if (!failure_) {
    failure_ = std::move(error);
    // The packs already handed on are completed (or dropped) before the failure is reported,
    // so what the caller sees on disk afterwards stays as it is; none of them is recorded.
    if (lanes_) lanes_->waitAllDone();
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
  if (lanes_ && lanes_->holds(id, type)) return true;
  return repository_.isBlobIndexed(id, type);
}

bool BackupWriter::isBlobPresent(const std::string& id, const BlobType& type) const {
  if (!repository_.hasIndex()) return false;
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
    if (lanes_) pack.lane = nextLane_++ % lanes_->laneCount();
  }
  if (lanes_) {
    lanes_->appendBlob(pack.lane, pack.file.get(), std::move(blob));
    return VoidResult::success();
  }
  VoidResult part = pack.file->appendBlob(blob);
  blob.ciphertext.reset();
  return part;
}

void BackupWriter::releaseQueuedWrites() {
  if (lanes_) lanes_->releaseQueued();
}

VoidResult BackupWriter::flushPack(StreamedPack& pack) {
  return guarded<void>("flushPack", [&]() { return flushPackImpl(pack); });
}

VoidResult BackupWriter::flushPackImpl(StreamedPack& pack) {
  if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) return written;
  if (pack.blobs.empty()) return VoidResult::success();
  if (!isOpen(repository_)) return notOpenError();

  if (lanes_) {
    if (VoidResult room = collectBackgroundWrites(PackWriteLanes::kPacksFinishing - 1); !room.ok) {
      return room;
    }
    auto job = std::make_unique<PackWriteLanes::Job>();
    // The full pack goes to the job and an empty one stays: the pack keeps its target.
    job->pack = std::move(pack);
    pack = StreamedPack();
    pack.targetSize = job->pack.targetSize;
    pack.blobs.swap(spareRecordsFor(job->pack));
    // The next pack most likely holds as many blobs as this one.
    pack.blobs.reserve(job->pack.blobs.size());
    pack.positions.reserve(job->pack.positions.size());
    lanes_->finishPack(std::move(job));
    return VoidResult::success();
  }

  // The pack is done with whatever the outcome: a file that failed is not repaired, and the
  // writer fails from here on.
  std::unique_ptr<PackStream> file = std::move(pack.file);
  ResticResult<WrittenPackFile> written =
      file->finish(pack.blobs, "Failed to encrypt pack header", options_.verifyWrites);
  file.reset();
  if (!written.ok) return failWith(written.error);
  // The pack is complete now: on disk, and next in the in-memory index and queued. It is
  // emptied before the index flush so that a failing index write cannot lead to the same
  // blobs being packed a second time.
  pack.clearRecords();
  return recordWrittenPack(std::move(written.value));
}

VoidResult BackupWriter::recordWrittenPack(WrittenPackFile written) {
  const PendingIndexEntry& pack = written.entry;
  if (VoidResult added = repository_.addPackLocations(pack.packId, pack.entries); !added.ok) {
    return added;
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
    if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) return written;
    if (lanes_) {
      // Once every chunk is written its buffer is idle: the index file in the making need not
      // come on top of the chunk buffers.
      lanes_->waitAppended();
      chunkPool_->releaseIdle();
      // Every pack in flight must be durable before an index file may name it, but its text
      // need not wait: the packs taken back are encoded while the next ones are synced.
      for (size_t inFlight = lanes_->inFlight(); inFlight != 0; inFlight = lanes_->inFlight()) {
        if (!indexQueue_.empty()) encodeQueuedPacks();
        if (VoidResult written = collectBackgroundWrites(inFlight - 1); !written.ok) {
          return written;
        }
      }
      if (VoidResult written = collectBackgroundWrites(kCollectDone); !written.ok) return written;
    } else {
      chunkPool_->releaseIdle();
    }
    return flushIndexImpl();
  });
}

void BackupWriter::encodeQueuedPacks() {
  if (!indexEncoder_) indexEncoder_ = std::make_unique<IndexFileEncoder>(repository_.version);
  try {
    for (size_t i = indexEncoder_->packCount(); i < indexQueue_.size(); ++i) {
      indexEncoder_->addPack(indexQueue_[i]);
    }
  } catch (...) {
    // A pack half taken in leaves the file unusable; the next attempt starts it again.
    indexEncoder_.reset();
    throw;
  }
}

VoidResult BackupWriter::flushIndexImpl() {
  if (indexQueue_.empty()) return VoidResult::success();
  if (!isOpen(repository_)) return notOpenError();

  encodeQueuedPacks();
  const Bytes encoded = indexEncoder_->finish(indexQueue_);
  // Spent either way: a failed write makes the file again from the queue.
  indexEncoder_.reset();
  ResticResult<WrittenIndexFile> written =
      writeEncodedIndexFile(repository_, encoded, "Failed to encrypt index");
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
  ids.reserve(indexQueueBlobs_);
  for (const PendingIndexEntry& entry : indexQueue_) {
    for (const PackBlobEntry& blob : entry.entries) ids.push_back(blob.id);
  }
  repository_.addIndexFile(indexId, ids);
  indexQueue_.clear();
  indexQueueBlobs_ = 0;
  return VoidResult::success();
}

}  // namespace brimlow
