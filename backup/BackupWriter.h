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
// Thread safety: apart from prepareBlob, a BackupWriter is used by one thread. It holds the
// repository by reference (which must outlive it and stay opened); the repository's index
// mutex is taken only around reads and updates of blobIndex, never across file
// work, compression or encryption. Every operation returns its error as a result.
//
// A pack is never assembled in memory: its file grows in the data folder as its blobs are
// added (a temporary name, see PackStream), and the flush adds the header, makes the file
// durable and gives it its name. With writePacksInBackground the writes happen on two helper
// threads, one appending blobs as they come and one finishing full packs, so the committing
// thread waits for the disk only when the bytes it handed on pile up. A written pack reaches
// the in-memory index and the index queue only once its file is durable, in flush order, so
// the index files are the ones a synchronous writer makes; until then its blobs still
// deduplicate. A failed pack write fails that flush (or the next add, commit or flush, in the
// background) and every one after it: a pack file cannot be mended half-way, and the backup
// fails anyway.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackupOptions.h"
#include "core/BlobCrypto.h"
#include "core/BlobTypes.h"
#include "core/BufferPool.h"
#include "core/Bytes.h"
#include "core/PackFile.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

using RawBlobId = std::array<uint8_t, 32>;

// One blob waiting in a pending pack.
struct PendingBlob {
  std::string id;  // 64 lowercase hex characters of the SHA-256 of the plaintext
  BlobType type;   // "data" or "tree"
  RawBlobId rawId{};
  uint64_t offset = 0;              // position of the stored bytes in the pack body
  uint64_t length = 0;              // stored (encrypted, possibly compressed) length
  uint32_t uncompressedLength = 0;  // plaintext length when stored compressed, else 0
};

// The records of a pack's blobs, in the order they were added.
struct PackRecords {
  uint64_t bodySize = 0;           // the stored bytes of all blobs
  std::vector<PendingBlob> blobs;  // offsets increasing and contiguous
  // (id, type) -> index into `blobs`; see positionKey.
  std::unordered_map<std::string, uint32_t> positions;
  // The size the body should not outgrow; 0 means none (only explicit flushes write the pack).
  uint64_t targetSize = 0;

  bool empty() const { return blobs.empty(); }
  // The key of `positions` for a blob.
  static std::string positionKey(const std::string& id, const BlobType& type) {
    return type + ':' + id;
  }
  const PendingBlob* find(const std::string& id, const BlobType& type) const;
  // Records a blob of `storedLength` bytes at the end of the body. Either it is recorded
  // completely or not at all (an allocation failure throws).
  void record(PendingBlob blob, uint64_t storedLength);
  // Drops every record; the target stays.
  void clearRecords();
};

// One pack assembled in memory (the repack's): the stored bytes of its blobs in the order they
// were added. The pack body is the concatenation of `pieces`; each blob keeps its own buffer,
// so adding a blob moves its bytes in instead of copying them, and the file is written from
// the pieces.
struct PendingPack : PackRecords {
  std::vector<Bytes> pieces;  // pieces[i] holds the stored bytes of blobs[i]

  // The body as one buffer (the pieces concatenated).
  Bytes body() const;
  // Drops every blob; the target stays.
  void clear();
};

class PackStream;

// One pack a backup is writing: the records, and its file, which grows as blobs are added
// (opened with the first one).
struct StreamedPack : PackRecords {
  StreamedPack();
  ~StreamedPack();
  StreamedPack(StreamedPack&&) noexcept;
  StreamedPack& operator=(StreamedPack&&) noexcept;

  std::unique_ptr<PackStream> file;
  // The appending thread that writes the file, when the writer writes in the background.
  size_t lane = 0;
};

// One written pack waiting for the next index file: its entries only (the index document's
// text is made from them when the file is written, one pack at a time).
struct PendingIndexEntry {
  std::string packId;
  std::vector<PackBlobEntry> entries;  // every blob of the pack, in pack order
};

// A blob made ready for storing by prepareBlob. Its stored form (nonce | ciphertext | tag) is
// either `stored`, one buffer, or, sealed in place in a pooled buffer, `ciphertext` with the
// nonce and the tag beside it; the latter goes to the pack file without a copy.
struct PreparedBlob {
  std::string id;
  BlobType type;
  RawBlobId rawId{};
  Bytes stored;
  PooledBuffer ciphertext;
  std::array<uint8_t, kBlobNonceSize> nonce{};
  std::array<uint8_t, kBlobTagSize> tag{};
  uint32_t uncompressedLength = 0;  // plaintext length when the blob is stored compressed
  uint64_t plaintextLength = 0;

  uint64_t storedLength() const {
    return ciphertext ? ciphertext.size() + kBlobNonceSize + kBlobTagSize : stored.size();
  }
  // The stored form as one buffer (copied together for a blob sealed in place).
  Bytes takeStored();
};

// The blob id of a plaintext: its SHA-256 as raw bytes and as lowercase hex. False only when
// the hash is unavailable (hashBlobError is the error to report then).
bool hashBlobPlaintext(const Bytes& plaintext, std::string* id, RawBlobId* rawId);
ResticError hashBlobError();

// --- the pack and index file format, shared by every writer ---------------------------------
// The backup, the repack and the index repair write their packs and index files through these,
// so whatever path a blob took, the files are byte-format twins: the same header layout, the
// same index entry keys ("uncompressed_length" for compressed blobs), the same naming by hash.
// They read only the repository's settings, paths and key, never its index.

// Compresses (repository version, compression mode, `compressionLevel`; 0 is the mode's default)
// and encrypts a plaintext whose id is known. Errors: code 8 `encryptFailure` with the
// encryption error as detail; code 1 "Encrypted blob too large".
ResticResult<PreparedBlob> sealBlobForPack(const ResticRepository& repository,
                                           const Bytes& plaintext, const BlobType& type,
                                           std::string id, const RawBlobId& rawId,
                                           int32_t compressionLevel, const char* encryptFailure);
// Seals `plaintext` (whose id is known) in place: compressed as sealBlobForPack decides, then
// encrypted where it lies, so the pooled buffer becomes the blob's ciphertext. Same errors.
ResticResult<PreparedBlob> sealPooledBlob(const ResticRepository& repository,
                                          PooledBuffer plaintext, const BlobType& type,
                                          std::string id, const RawBlobId& rawId,
                                          int32_t compressionLevel, const char* encryptFailure);
// True when appending `storedLength` bytes would make a non-empty pack outgrow its target
// (equal to the target does not; a pack without a target never does).
bool packWouldOutgrow(const PackRecords& pack, uint64_t storedLength);
// Appends a sealed blob to the pack without any flush; the value is the blob id. Either the
// blob is appended completely or the pack is left as it was (an allocation failure throws).
std::string appendSealedBlob(PendingPack& pack, PreparedBlob blob);

// A pack file written by writePackFile: its path and the index material of its blobs.
struct WrittenPackFile {
  std::string path;
  PendingIndexEntry entry;
};
// Writes the pack's blobs as one pack file data/<id[0..2]>/<id> (id = SHA-256 of the file) and
// builds its index entry. The pack is left unchanged; emptying it is the caller's step.
// Errors: code 8 `headerEncryptFailure`, code 1 "Encrypted header too large", the folder
// creation's and the atomic writer's errors.
ResticResult<WrittenPackFile> writePackFile(const ResticRepository& repository,
                                            const PendingPack& pack,
                                            const char* headerEncryptFailure);
// What follows a pack's blobs in its file: the encrypted header listing `blobs`, then its
// length as 4 bytes little-endian. Errors as writePackFile's for the header.
ResticResult<Bytes> packTrailer(const ResticRepository& repository,
                                const std::vector<PendingBlob>& blobs,
                                const char* headerEncryptFailure);
// The index material of a pack file named `packId` holding `blobs`.
PendingIndexEntry packIndexEntry(const std::string& packId, const std::vector<PendingBlob>& blobs);
// The index document's entry for one blob: {"id","length","offset","type"} and, for a
// compressed blob, "uncompressed_length".
nlohmann::json indexBlobJson(const PackBlobEntry& entry);
// The index document's entry for one pack: {"blobs": [...], "id": packId}, blobs in the order given.
nlohmann::json indexPackJson(const std::string& packId, const std::vector<PackBlobEntry>& entries);
// Appends indexPackJson(packId, entries).dump() to `out`, written straight to text: the index
// file of a large backup lists tens of thousands of blobs, and building each one's document
// first cost the committing thread more than the rest of the index write.
void appendIndexPackText(std::string& out, const std::string& packId,
                         const std::vector<PackBlobEntry>& entries);

// An index file written by writeIndexFile.
struct WrittenIndexFile {
  std::string id;
  std::string path;
};
// Serialises `document` compactly, wraps it in the repository's JSON envelope, encrypts it and
// writes it as index/<SHA-256 of the stored bytes>; with `write` false only the name is
// computed. Errors: code 8 `encryptFailure` with the encryption error as detail, the atomic
// writer's error.
ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const nlohmann::json& document,
                                              const char* encryptFailure, bool write = true);
// The same for a document already serialised.
ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              const char* encryptFailure, bool write = true);

// The buffers one backup may hold for file chunks between reading them and writing them to
// their packs, derived from the processors the process may use: each sealing thread wants a few
// chunks at hand, and more would only hold memory. Small files get a fixed number of buffers:
// each is a round trip through every stage, so their count, not their few bytes, decides how
// far the readers may run ahead of the committer, and on two processors too few left the
// cores idle while the committer caught up. Four sizes: small files, files below the
// chunker's minimum (one chunk each), and for the chunks of larger files a typical size and
// the chunker's maximum. A chunk of a larger file starts in a buffer of the typical size and
// moves to one of the largest only when it outgrows it: most chunks end below it, and a budget
// counted in largest buffers would hold only a handful of chunks in flight for the same
// memory, too few to keep every sealing thread busy. Two processors need four typical buffers to
// stay busy; with four or more, two typical buffers and one of the largest per processor keep the
// readers from waiting on the sealers' hand-overs (an initial backup of the benchmark corpus on
// eight took 8-18% less time, for 25 MB more at its peak). Each size
// keeps a reserve for the first file still being read, so the files read ahead of it can never
// hold it up. For the two sizes of larger files the reserve is half the buffers: a file of a
// few chunks that has the whole reserve is read while the one before it is still being sealed,
// and the one reader ahead of it cannot fill more than its half with chunks that all wait for
// the files before them to be committed (with one buffer in reserve the chunks of one file went
// through the stages one or two at a time).
inline constexpr uint64_t kSmallChunkCapacity = 65536;     // 64 KiB
inline constexpr uint64_t kMediumChunkCapacity = 524288;   // 512 KiB, the chunker's minimum
inline constexpr uint64_t kTypicalChunkCapacity = 2097152;  // 2 MiB: minimum plus 1.5 mean gaps
inline constexpr uint64_t kLargeChunkCapacity = 8388608;   // 8 MiB, the chunker's maximum
std::vector<BufferPool::SizeClass> backupChunkBudget(unsigned processors);

class BackupWriter {
 public:
  // Packs flushed before an index file is written.
  static constexpr size_t kPacksPerIndex = 32;
  // Blobs in the queued packs at which an index file is written sooner: the text of an index
  // file, its compressed and its encrypted form are all in memory at once while it is written,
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

  // From now on flushPack hands the pack to the helper threads (see the header comment) and
  // returns at once: the pack is empty again, and an earlier background failure is reported
  // instead. flushIndex first waits for every pack in flight. Call before the first flush.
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
  // failure the queue is kept.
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
  struct BackgroundWrites;

  // Where the blob already is: the index (under the index mutex), or a pack being written.
  bool presentInIndex(const std::string& id, const BlobType& type) const;
  // The writer's end of the written pack: the in-memory index, the index queue and, at 32
  // queued entries, an index file.
  VoidResult recordWrittenPack(const std::vector<PendingBlob>& blobs, WrittenPackFile written);
  // Takes in the packs the helper threads have finished, in flush order (stopping at the first
  // one still being written), and waits until at most `inFlightLeft` remain in flight. The
  // first failure, once seen, is the value from then on.
  VoidResult collectBackgroundWrites(size_t inFlightLeft);
  // The helper threads' loops: appending blobs, and finishing packs.
  void appendInBackground(BackgroundWrites& background, size_t laneIndex);
  void finishInBackground(BackgroundWrites& background);
  // The tree size check, then sealBlobForPack.
  ResticResult<PreparedBlob> sealBlob(const Bytes& plaintext, const BlobType& type,
                                      std::string id, const RawBlobId& rawId) const;
  // Flushes the pack when the blob would make it outgrow its target, then appends the blob.
  ResticResult<std::string> appendToPack(StreamedPack& pack, PreparedBlob blob);
  // The blob's stored bytes onto the end of the pack's file (opened first when it is new).
  VoidResult writeBlob(StreamedPack& pack, PreparedBlob& blob);
  VoidResult flushPackImpl(StreamedPack& pack);
  VoidResult flushIndexImpl();
  // The file's completion, its read-back check when asked for, and what it names.
  ResticResult<WrittenPackFile> finishPackFile(PackStream& file,
                                               const std::vector<PendingBlob>& blobs) const;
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
  // The record lists of packs already recorded, emptied, for the next data and tree pack to
  // fill: a pack of small files lists thousands of blobs, and a fresh list for each pack grew
  // by copies into fresh pages every time.
  std::vector<PendingBlob> spareDataRecords_;
  std::vector<PendingBlob> spareTreeRecords_;
  size_t nextLane_ = 0;  // the lane of the next pack file
  uint64_t treeSizeLimit_;
  std::optional<ResticError> failure_;
  // Declared before the helpers: the buffers they still hold go back to it as they stop.
  std::unique_ptr<BufferPool> chunkPool_;
  std::unique_ptr<BackgroundWrites> background_;  // null: packs are written synchronously
};

}  // namespace brimlow
