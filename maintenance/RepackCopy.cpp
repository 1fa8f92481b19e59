// The repack's copy: workers read and prove the source packs, the caller's thread writes the
// new packs in the plan's order (see RepackCopy.h).

#include "maintenance/RepackCopy.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "backup/BlobSealing.h"
#include "backup/DirectBackupOptions.h"
#include "backup/PackStream.h"
#include "core/BlobCompression.h"
#include "core/BlobDecoding.h"
#include "core/BlobIndex.h"
#include "core/BlobTypes.h"
#include "core/Encoding.h"
#include "maintenance/ByteBudget.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

// Kept blobs closer than this are read in one go: reading the gap costs less than another
// request, above all on a network or USB drive.
constexpr uint64_t kReadGap = 256u << 10;
// One read holds at most this much (unless a single blob is larger).
constexpr uint64_t kLargestRead = 8u << 20;

constexpr const char* kEncryptFailure = "Failed to encrypt repack blob";

// What the index says of one blob to copy, taken out under the index mutex.
struct ItemInfo {
  std::string id;
  RawBlobId rawId{};
  bool objectId = false;  // the id is 64 lowercase hex digits (rawId holds it)
  bool tree = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t uncompressedLength = 0;
  size_t read = 0;  // the read that holds it
};

// One read of a source pack: [offset, offset + bytes.size()).
struct PackRead {
  uint64_t offset = 0;
  uint64_t length = 0;
  Bytes bytes;
  bool ok = false;
};

// A blob ready for a new pack: its record, and its stored form, either a view into the source
// pack's reads (copied as stored) or sealed afresh.
struct ReadyBlob {
  PendingBlob record;
  const uint8_t* stored = nullptr;
  uint64_t storedLength = 0;
  PreparedBlob sealed;
  bool asStored = false;
};

// One source pack, read and proved.
struct ReadyPack {
  std::vector<PackRead> reads;
  std::vector<ReadyBlob> blobs;
  ByteBudget::Grant grant;
  bool failed = false;
  ResticError error;
};

// Whether sealing would give a blob the stored form it has: compressed (as the index's
// uncompressed length says, and as long as the plaintext), in a repository whose settings
// compress it with the default level. Anything else is sealed afresh.
bool keepsStoredForm(const ResticRepository& repository, const ItemInfo& item,
                     size_t plaintextSize) {
  if (item.uncompressedLength == 0 || item.uncompressedLength != plaintextSize) return false;
  if (repository.version < 2) return false;
  const CompressionMode mode = normalizeCompressionMode(repository.compression);
  if (mode == kCompressionAuto) return true;
  return item.tree && mode != "max";
}

// The reads that cover `items` (in offset order), each item told which read holds it.
std::vector<PackRead> planReads(std::vector<ItemInfo>& items) {
  std::vector<PackRead> reads;
  for (ItemInfo& item : items) {
    const uint64_t end = item.offset + item.length;
    if (!reads.empty()) {
      PackRead& last = reads.back();
      const uint64_t lastEnd = last.offset + last.length;
      if (item.offset >= last.offset && item.offset <= lastEnd + kReadGap &&
          std::max(end, lastEnd) - last.offset <= kLargestRead) {
        last.length = std::max(end, lastEnd) - last.offset;
        item.read = reads.size() - 1;
        continue;
      }
    }
    reads.push_back(PackRead{item.offset, item.length, {}, false});
    item.read = reads.size() - 1;
  }
  return reads;
}

class Copier {
 public:
  Copier(const ResticRepository& repository, const std::vector<RepackSource>& sources,
         const RepackCopyOptions& options)
      : repository_(repository),
        sources_(sources),
        options_(options),
        budget_(options.bytesInFlight),
        ready_(sources.size()) {
    data_.records.targetSize = kDefaultDataPackSize;
    tree_.records.targetSize = kDefaultTreePackSize;
  }

  ResticResult<RepackCopy> run() {
    VoidResult written = VoidResult::success();
    {
      // Declared after the state they use: an exception while starting them still waits for
      // the started ones (a std::async future blocks in its destructor).
      std::vector<std::future<void>> workers;
      const size_t count = std::min<size_t>(std::max(1u, options_.workers), sources_.size());
      try {
        for (size_t i = 0; i < count; ++i) {
          workers.push_back(std::async(std::launch::async, &Copier::work, this));
        }
        written = writeAll();
      } catch (...) {
        stop();
        throw;
      }
      stop();
      for (std::future<void>& worker : workers) worker.get();
    }
    if (!written.ok) return written.error;
    return std::move(copy_);
  }

 private:
  // A new pack being streamed to its file.
  struct Output {
    PackRecords records;
    std::unique_ptr<PackStream> stream;
  };

  // --- the workers -------------------------------------------------------------------------

  void work() {
    try {
      for (;;) {
        size_t seq = 0;
        std::vector<ItemInfo> items;
        std::vector<PackRead> reads;
        ByteBudget::Grant grant;
        {
          // Sources are claimed and granted in order, so the bytes out always belong to
          // sources before the one waiting: the writer, which takes them in order, frees them.
          std::lock_guard<std::mutex> claim(claimMutex_);
          if (stopped()) return;
          if (next_ >= sources_.size()) return;
          seq = next_++;
          items = describe(sources_[seq]);
          reads = planReads(items);
          uint64_t cost = 0;
          for (const PackRead& read : reads) cost += read.length;
          for (const ItemInfo& item : items) {
            if (!keepsStoredFormLikely(item)) cost += std::max<uint64_t>(item.length,
                                                                         item.uncompressedLength);
          }
          grant = budget_.acquire(std::max<uint64_t>(cost, 1));
        }
        auto pack = std::make_unique<ReadyPack>();
        pack->grant = std::move(grant);
        if (!stopped()) prepare(sources_[seq], std::move(items), std::move(reads), pack.get());
        std::lock_guard<std::mutex> lock(mutex_);
        ready_[seq] = std::move(pack);
        wake_.notify_all();
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  // A blob stored compressed is usually copied as stored; others are sealed afresh and hold a
  // second buffer meanwhile, which the grant counts.
  bool keepsStoredFormLikely(const ItemInfo& item) const {
    return keepsStoredForm(repository_, item, item.uncompressedLength);
  }

  // The index's facts of the source's blobs, in offset order.
  std::vector<ItemInfo> describe(const RepackSource& source) const {
    std::vector<ItemInfo> items;
    items.reserve(source.items.size());
    const ResticRepository::IndexView view = repository_.viewIndex();
    const BlobIndex& index = *view;
    for (const RepackItem& planned : source.items) {
      const BlobIndex::CompactLocation location = index.compactAt(planned.location);
      ItemInfo item;
      item.id = index.idAt(planned.location);
      item.objectId = location.rawId != nullptr;
      if (item.objectId) item.rawId = *location.rawId;
      item.tree = planned.tree;
      item.offset = location.offset;
      item.length = location.length;
      item.uncompressedLength = location.uncompressedLength;
      items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(), [](const ItemInfo& a, const ItemInfo& b) {
      return a.offset < b.offset;
    });
    return items;
  }

  void prepare(const RepackSource& source, std::vector<ItemInfo> items,
               std::vector<PackRead> reads, ReadyPack* pack) {
    readPack(source.packId, &reads);
    pack->blobs.reserve(items.size());
    for (ItemInfo& item : items) {
      ResticResult<ReadyBlob> blob = proveBlob(item, reads[item.read]);
      if (!blob.ok) {
        pack->failed = true;
        pack->error = std::move(blob.error);
        return;
      }
      pack->blobs.push_back(std::move(blob.value));
    }
    pack->reads = std::move(reads);
  }

  // A read that fails leaves its blobs to be loaded one by one from wherever they are.
  void readPack(const std::string& packId, std::vector<PackRead>* reads) const {
    const std::string path = repository_.packPath(packId);
    if (path.empty()) return;
    std::unique_ptr<platform::ReadableFile> file;
    if (repository_.files().openForReading(path, platform::ReadAccess::Sequential, &file) != 0) {
      return;
    }
    for (PackRead& read : *reads) {
      read.bytes.resize(read.length);
      read.ok = file->readAt(read.offset, read.bytes.data(), read.bytes.size()) == 0;
      if (!read.ok) Bytes().swap(read.bytes);
    }
  }

  ResticResult<ReadyBlob> proveBlob(const ItemInfo& item, const PackRead& read) const {
    // No plaintext hashes to a text that is not 64 lowercase hex digits.
    if (!item.objectId) return makeCorruptError("Blob hash mismatch during repack", item.id);
    ReadyBlob blob;
    blob.record.id = item.id;
    blob.record.type = item.tree ? kBlobTypeTree : kBlobTypeData;
    blob.record.rawId = item.rawId;

    bool fromPack = false;
    Bytes plaintext;
    if (read.ok) {
      const uint8_t* stored = read.bytes.data() + (item.offset - read.offset);
      // Decoded in a copy: the stored form itself may go into the new pack as it is.
      ResticResult<Bytes> decoded =
          decodeBlob(repository_.masterKey, Bytes(stored, stored + item.length),
                     BlobExpectation{item.id, item.uncompressedLength, std::nullopt});
      if (decoded.ok) {
        fromPack = true;
        plaintext = std::move(decoded.value);
        blob.stored = stored;
      }
    }
    if (!fromPack) {
      // Another copy may be sound: the index's other locations, as any read would try them.
      ResticResult<Bytes> loaded = repository_.loadBlob(item.id);
      if (!loaded.ok) return loaded.error;
      plaintext = std::move(loaded.value);
    }
    if (fromPack && keepsStoredForm(repository_, item, plaintext.size())) {
      blob.asStored = true;
      blob.storedLength = item.length;
      blob.record.uncompressedLength = item.uncompressedLength;
      return blob;
    }
    blob.stored = nullptr;
    ResticResult<PreparedBlob> sealed = sealBlobForPack(
        repository_, plaintext, blob.record.type, item.id, item.rawId, 0, kEncryptFailure);
    if (!sealed.ok) return sealed.error;
    blob.record.uncompressedLength = sealed.value.uncompressedLength;
    blob.storedLength = sealed.value.storedLength();
    blob.sealed = std::move(sealed.value);
    return blob;
  }

  // --- the writer (the caller's thread) ------------------------------------------------------

  VoidResult writeAll() {
    for (size_t seq = 0; seq < sources_.size(); ++seq) {
      std::unique_ptr<ReadyPack> pack;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return ready_[seq] != nullptr || stop_; });
        if (ready_[seq] == nullptr) return VoidResult::success();  // a worker threw
        pack = std::move(ready_[seq]);
      }
      if (pack->failed) return pack->error;
      for (ReadyBlob& blob : pack->blobs) {
        if (VoidResult appended = append(blob); !appended.ok) return appended;
      }
      // The pack's reads and its grant go back here, when `pack` ends.
    }
    for (Output* output : {&data_, &tree_}) {
      if (VoidResult flushed = flush(*output); !flushed.ok) return flushed;
    }
    return VoidResult::success();
  }

  VoidResult append(ReadyBlob& blob) {
    Output& output = blob.record.type == kBlobTypeTree ? tree_ : data_;
    if (packWouldOutgrow(output.records, blob.storedLength)) {
      if (VoidResult flushed = flush(output); !flushed.ok) return flushed;
    }
    if (!output.stream) {
      ResticResult<std::unique_ptr<PackStream>> created = PackStream::create(repository_);
      if (!created.ok) return created.error;
      output.stream = std::move(created.value);
    }
    VoidResult appended = blob.asStored
                              ? output.stream->append(blob.stored, blob.storedLength)
                              : output.stream->appendBlob(blob.sealed);
    if (!appended.ok) return appended;
    output.records.record(std::move(blob.record), blob.storedLength);
    return VoidResult::success();
  }

  // Finishes the pack, reads it back, and keeps its entries for the index that stays.
  VoidResult flush(Output& output) {
    if (output.records.empty()) return VoidResult::success();
    ResticResult<WrittenPackFile> written = output.stream->finish(
        output.records.blobs, "Failed to encrypt repack pack header", true);
    output.stream.reset();
    if (!written.ok) return written.error;
    copy_.writtenPackIds.insert(written.value.entry.packId);
    copy_.written.push_back(std::move(written.value.entry));
    output.records.clearRecords();
    return VoidResult::success();
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // Ends the copy: the workers stop at the next source, and what was read and not written is
  // let go, so that a worker waiting for its grant gets it and sees the stop.
  void stop() {
    std::vector<std::unique_ptr<ReadyPack>> unused;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      for (std::unique_ptr<ReadyPack>& pack : ready_) {
        if (pack) unused.push_back(std::move(pack));
      }
      wake_.notify_all();
    }
  }

  const ResticRepository& repository_;
  const std::vector<RepackSource>& sources_;
  const RepackCopyOptions& options_;
  ByteBudget budget_;

  std::mutex claimMutex_;  // held while a source is claimed and granted
  size_t next_ = 0;        // the next source to claim

  std::mutex mutex_;  // guards ready_ and stop_
  std::condition_variable wake_;
  std::vector<std::unique_ptr<ReadyPack>> ready_;
  bool stop_ = false;

  // The writer's own.
  Output data_;
  Output tree_;
  RepackCopy copy_;
};

}  // namespace

ResticResult<RepackCopy> copyRepackSources(const ResticRepository& repository,
                                           const std::vector<RepackSource>& sources,
                                           const RepackCopyOptions& options) {
  return Copier(repository, sources, options).run();
}

}  // namespace brimlow
