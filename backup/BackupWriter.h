#pragma once
// The blob writer of one backup call. It takes file chunks and tree documents one at a time,
// deduplicates them against the repository's in-memory index and against the blobs already
// waiting in this backup, compresses and encrypts the new ones, collects them in one pending
// pack per blob type, writes a pack file before a pack would outgrow its target, makes the
// pack's blobs known to the in-memory index at once (so they deduplicate and read back), and
// writes an index file for every 32 packs, or sooner once they hold 50,000 blobs.
//
// A blob is identified by (id, type): the same bytes may be stored once as data and once as a
// tree, so every deduplication question asks for both.
//
// Storing a blob splits into two steps so that a backup can run the expensive one on worker
// threads without changing what it writes:
//   - prepareBlob: hash, compress, encrypt. Pure: reads only the repository's immutable
//     settings and key, touches no shared state, safe from any number of threads at once;
//   - commitPreparedBlob: deduplicate, append to the pending pack, flush. Runs on the backup's
//     one ordered thread; committing in the order a single-threaded run would store gives the
//     same packs, the same index and the same counters.
// saveBlob / addBlob do both in one call (and skip compression and encryption for a blob that
// is already present).
//
// The writer itself decides what is stored and in which order; the work is done by its parts:
// sealing by BlobSealing, the pack files by PackStream, the index text by IndexText, and the
// background writes by PackWriteLanes, which the writer owns.
//
// Thread safety: apart from prepareBlob, a BackupWriter is used by one thread. It holds the
// repository by reference (which must outlive it and stay opened) and reads and changes its
// in-memory index only through the repository's index methods, which hold the index mutex for
// the call alone, never across file work, compression or encryption. Every operation returns
// its error as a result.
//
// A pack is never assembled in memory: its file grows in the data folder as its blobs are
// added (a temporary name, see PackStream), and the flush adds the header, makes the file
// durable and gives it its name. With writePacksInBackground the writes happen on the write
// lanes, helper threads appending blobs as they come and finishing full packs, so the committing
// thread waits for the disk only when the bytes it handed on pile up. A written pack reaches
// the in-memory index and the index queue only once its file is durable, in flush order, so
// the index files are the ones a synchronous writer makes; until then its blobs still
// deduplicate. A failed pack write fails that flush (or the next add, commit or flush, in the
// background) and every one after it: a pack file cannot be mended half-way, and the backup
// fails anyway.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/BlobSealing.h"  // hashBlobPlaintext makes the ids prepareHashedBlob takes
#include "backup/DirectBackupOptions.h"
#include "backup/PackStream.h"
#include "backup/WriterRecords.h"
#include "core/BlobTypes.h"
#include "core/BufferPool.h"
#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {

class IndexFileEncoder;
class PackWriteLanes;
class ResticRepository;

class BackupWriter {
 public:
  // Packs flushed before an index file is written.
  static constexpr size_t kPacksPerIndex = 32;
  // Blobs in the queued packs at which an index file is written sooner: the queued entries and
  // the file's compressed and encrypted forms are all in memory at once while it is written,
  // and 32 packs of small files' chunks hold hundreds of thousands of entries (about 150 bytes
  // of text each). As many as the reference client puts into one index file.
  static constexpr size_t kBlobsPerIndex = 50000;

  // The data and tree packs get the options' target sizes (0 meaning 16 MiB and 4 MiB). The
  // result record is the one whose blob counters the content and tree savers keep.
  BackupWriter(ResticRepository& repository, DirectBackupOptions options,
               DirectBackupResult& result);
  // Waits for a pack still being written in the background (its result is dropped).
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  // From now on flushPack hands the pack to the write lanes (see the header comment) and
  // returns at once: the pack is empty again, and an earlier background failure is reported
  // instead. flushIndex waits for every pack in flight before it writes the index file. Call
  // before the first flush.
  // `lanes` appending threads take turns with the packs; 0: one, or two when the process may
  // use four processors or more.
  void writePacksInBackground(size_t lanes = 0);
  // In background mode small blobs are handed to the appending thread a few at a time, not
  // each with a wake-up of its own; a caller that is about to wait for something the queued
  // blobs may hold up (their chunk buffers) calls this first, so the thread writes them now.
  void releaseQueuedWrites();

  // Stores `plaintext` as a blob of `type` in the pack of its type ("data" or "tree"; any
  // other type is code 1 "Invalid blob type"). The value is the blob id; *alreadyPresent says
  // whether the blob was found in the index or pending in this backup (nothing stored).
  ResticResult<std::string> saveBlob(const Bytes& plaintext, const BlobType& type,
                                     bool* alreadyPresent);
  // The same into a chosen pending pack. A pack about to outgrow its target is flushed first;
  // an empty pack takes any blob, even one larger than its target.
  ResticResult<std::string> addBlob(StreamedPack& pack, const Bytes& plaintext,
                                    const BlobType& type, bool* alreadyPresent);

  // The pipelined form of saveBlob (see the header comment). prepareBlob fails for an invalid
  // type, a blob too large to store or readable back, and an encryption failure.
  ResticResult<PreparedBlob> prepareBlob(const Bytes& plaintext, const BlobType& type) const;
  // The same for a plaintext whose SHA-256 the caller already has (`id` its lowercase hex).
  ResticResult<PreparedBlob> prepareHashedBlob(const Bytes& plaintext, const BlobType& type,
                                               std::string id, const RawBlobId& rawId) const;
  // The same sealing the plaintext in its own pooled buffer (sealPooledBlob).
  ResticResult<PreparedBlob> prepareHashedBlob(PooledBuffer plaintext, const BlobType& type,
                                               std::string id, const RawBlobId& rawId) const;
  // True when the blob is in the index or pending in this backup, so preparing it can be
  // skipped; commitPreparedBlob decides again either way.
  bool isBlobPresent(const std::string& id, const BlobType& type) const;
  // Into the pack of the blob's type, or a chosen pack.
  ResticResult<std::string> commitPreparedBlob(PreparedBlob blob, bool* alreadyPresent);
  ResticResult<std::string> commitPreparedBlob(StreamedPack& pack, PreparedBlob blob,
                                               bool* alreadyPresent);

  // Completes the pack's file, adds its blobs' locations to the in-memory index and queues its
  // index entry (writing an index file once 32 are queued). An empty pack writes nothing. On
  // failure nothing of the pack is recorded, its temporary file is removed, and the writer
  // fails every later add, commit and flush with the same error (pack files written before
  // stay on disk).
  VoidResult flushPack(StreamedPack& pack);
  // Writes the queued index entries as one index file; an empty queue writes nothing. On
  // failure the queue is kept. In background mode the index text of the packs already durable
  // is made while the last packs are still being finished; the file is written once all are.
  VoidResult flushIndex();

  StreamedPack& dataPack() { return dataPack_; }
  StreamedPack& treePack() { return treePack_; }
  const std::vector<PendingIndexEntry>& indexQueue() const { return indexQueue_; }
  ResticRepository& repository() const { return repository_; }
  const DirectBackupOptions& options() const { return options_; }
  DirectBackupResult& result() const { return result_; }

  // The pool of the backup's chunk buffers (backupChunkBudget of the processors). It outlives
  // every buffer handed to the writer: a chunk sealed in its buffer may still wait to be
  // written in the background.
  BufferPool& chunkPool() { return *chunkPool_; }

  // Replaces the chunk pool's budget; only before any buffer is taken from it.
  void setChunkBudgetForTesting(std::vector<BufferPool::SizeClass> budget);
  // Lowers the largest tree document accepted (normally what the reader decompresses).
  void setTreeSizeLimitForTesting(uint64_t limit) { treeSizeLimit_ = limit; }

 private:
  // Where the blob already is: the index (under the index mutex), or a pack being written.
  bool presentInIndex(const std::string& id, const BlobType& type) const;
  // The writer's end of the written pack: the in-memory index, the index queue and, at 32
  // queued entries, an index file.
  VoidResult recordWrittenPack(WrittenPackFile written);
  // Takes in the packs the lanes have finished, in flush order (stopping at the first one
  // still being written), and waits until at most `inFlightLeft` remain in flight. The first
  // failure, once seen, is the value from then on.
  VoidResult collectBackgroundWrites(size_t inFlightLeft);
  // The tree size check, then sealBlobForPack.
  ResticResult<PreparedBlob> sealBlob(const Bytes& plaintext, const BlobType& type,
                                      std::string id, const RawBlobId& rawId) const;
  // Flushes the pack when the blob would make it outgrow its target, then appends the blob.
  ResticResult<std::string> appendToPack(StreamedPack& pack, PreparedBlob blob);
  // The blob's stored bytes onto the end of the pack's file (opened first when it is new).
  VoidResult writeBlob(StreamedPack& pack, PreparedBlob& blob);
  VoidResult flushPackImpl(StreamedPack& pack);
  VoidResult flushIndexImpl();
  // Adds the queued packs not yet in the index file being made to its encoder (made first).
  void encodeQueuedPacks();
  // Remembers the first failure of a pack write; every later operation returns it.
  VoidResult failWith(ResticError error);
  StreamedPack* packForType(const BlobType& type);
  // The spare record list for the next pack of the type of `full`, a pack being flushed.
  std::vector<PendingBlob>& spareRecordsFor(const PackRecords& full);

  ResticRepository& repository_;
  DirectBackupOptions options_;
  DirectBackupResult& result_;
  StreamedPack dataPack_;
  StreamedPack treePack_;
  std::vector<PendingIndexEntry> indexQueue_;
  size_t indexQueueBlobs_ = 0;  // the entries of indexQueue_'s packs
  // The next index file's stored form while it is made, holding the first packCount() packs of
  // indexQueue_; null between index files (its compression state is not kept through the
  // backup, on top of the chunk buffers).
  std::unique_ptr<IndexFileEncoder> indexEncoder_;
  // The record lists of packs already recorded, emptied, for the next data and tree pack to
  // fill: a pack of small files lists thousands of blobs, and a fresh list for each pack grew
  // by copies into fresh pages every time.
  std::vector<PendingBlob> spareDataRecords_;
  std::vector<PendingBlob> spareTreeRecords_;
  size_t nextLane_ = 0;  // the lane of the next pack file
  uint64_t treeSizeLimit_;
  std::optional<ResticError> failure_;
  // Declared before the lanes: the buffers they still hold go back to it as they stop.
  std::unique_ptr<BufferPool> chunkPool_;
  std::unique_ptr<PackWriteLanes> lanes_;  // null: packs are written synchronously
};

}  // namespace brimlow
