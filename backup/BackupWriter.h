#pragma once
// The blob writer of one backup call. It takes file chunks and tree documents one at a time,
// deduplicates them against the repository's in-memory index and against the blobs already
// waiting in this backup, compresses and encrypts the new ones, collects them in one pending
// pack per blob type, writes a pack file before a pack would outgrow its target, makes the
// pack's blobs known to the in-memory index at once (so they deduplicate and read back), and
// writes an index file for every 32 packs.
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
// mutex is taken only around reads and updates of blobIndex and indexBlobs, never across file
// work, compression or encryption. Every operation returns its error as a result.
//
// With writePacksInBackground, full packs are written (and verified) on two helper threads
// while the next pack fills, so the committing thread does not wait for the disk. A written
// pack reaches the in-memory index and the index queue only once its file is durable, in flush
// order, so the index files are the ones a synchronous writer makes; until then its blobs
// still deduplicate. A failed background write fails the next add, commit or flush, and every
// one after it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackupOptions.h"
#include "core/BlobTypes.h"
#include "core/Bytes.h"
#include "core/PackFile.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;
namespace platform {
class FileSystem;
}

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

// One pack being assembled: the stored bytes of its blobs in the order they were added. The
// pack body is the concatenation of `pieces`; each blob keeps its own buffer, so adding a blob
// moves its bytes in instead of copying them, and the file is written from the pieces.
struct PendingPack {
  std::vector<Bytes> pieces;       // pieces[i] holds the stored bytes of blobs[i]
  uint64_t bodySize = 0;           // the sum of the pieces' sizes
  std::vector<PendingBlob> blobs;  // offsets increasing and contiguous
  // (id, type) -> index into `blobs`; see positionKey.
  std::unordered_map<std::string, uint32_t> positions;
  // The size the body should not outgrow; 0 means none (only explicit flushes write the pack).
  uint64_t targetSize = 0;

  bool empty() const { return blobs.empty(); }
  // The body as one buffer (the pieces concatenated).
  Bytes body() const;
  // Drops every blob; the target stays.
  void clear();
  // The key of `positions` for a blob.
  static std::string positionKey(const std::string& id, const BlobType& type) {
    return type + ':' + id;
  }
  const PendingBlob* find(const std::string& id, const BlobType& type) const;
};

// One written pack waiting for the next index file.
struct PendingIndexEntry {
  std::string packId;
  nlohmann::json packJson;             // {"blobs": [...], "id": packId}
  std::vector<PackBlobEntry> entries;  // every blob of the pack, in pack order
  std::unordered_set<std::string> blobIds;
};

// A blob made ready for storing by prepareBlob.
struct PreparedBlob {
  std::string id;
  BlobType type;
  RawBlobId rawId{};
  Bytes stored;                     // the encrypted bytes that go into the pack
  uint32_t uncompressedLength = 0;  // plaintext length when `stored` holds a compressed blob
  uint64_t plaintextLength = 0;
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
// True when appending `storedLength` bytes would make a non-empty pack outgrow its target
// (equal to the target does not; a pack without a target never does).
bool packWouldOutgrow(const PendingPack& pack, uint64_t storedLength);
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
                                            platform::FileSystem* fileSystem,
                                            const char* headerEncryptFailure);
// The index document's entry for one blob: {"id","length","offset","type"} and, for a
// compressed blob, "uncompressed_length".
nlohmann::json indexBlobJson(const PackBlobEntry& entry);
// The index document's entry for one pack: {"blobs": [...], "id": packId}, blobs in the order given.
nlohmann::json indexPackJson(const std::string& packId, const std::vector<PackBlobEntry>& entries);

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
                                              platform::FileSystem* fileSystem,
                                              const char* encryptFailure, bool write = true);
// The same for a document already serialised.
ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              platform::FileSystem* fileSystem,
                                              const char* encryptFailure, bool write = true);

class BackupWriter {
 public:
  // Packs flushed before an index file is written.
  static constexpr size_t kPacksPerIndex = 32;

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
  void writePacksInBackground();

  // Stores `plaintext` as a blob of `type` in the pack of its type ("data" or "tree"; any
  // other type is code 1 "Invalid blob type"). The value is the blob id; *alreadyPresent says
  // whether the blob was found in the index or pending in this backup (nothing stored).
  ResticResult<std::string> saveBlob(const Bytes& plaintext, const BlobType& type,
                                     bool* alreadyPresent);
  // The same into a chosen pending pack. A pack about to outgrow its target is flushed first;
  // an empty pack takes any blob, even one larger than its target.
  ResticResult<std::string> addBlob(PendingPack& pack, const Bytes& plaintext,
                                    const BlobType& type, bool* alreadyPresent);

  // The pipelined form of saveBlob (see the header comment). prepareBlob fails for an invalid
  // type, a blob too large to store or readable back, and an encryption failure.
  ResticResult<PreparedBlob> prepareBlob(const Bytes& plaintext, const BlobType& type) const;
  // The same for a plaintext whose SHA-256 the caller already has (`id` its lowercase hex).
  ResticResult<PreparedBlob> prepareHashedBlob(const Bytes& plaintext, const BlobType& type,
                                               std::string id, const RawBlobId& rawId) const;
  // True when the blob is in the index or pending in this backup, so preparing it can be
  // skipped; commitPreparedBlob decides again either way.
  bool isBlobPresent(const std::string& id, const BlobType& type) const;
  // Into the pack of the blob's type, or a chosen pack.
  ResticResult<std::string> commitPreparedBlob(PreparedBlob blob, bool* alreadyPresent);
  ResticResult<std::string> commitPreparedBlob(PendingPack& pack, PreparedBlob blob,
                                               bool* alreadyPresent);

  // Writes the pack's blobs as one pack file, adds their locations to the in-memory index and
  // queues its index entry (writing an index file once 32 are queued). An empty pack writes
  // nothing. On failure the blobs stay pending (a pack file already written stays on disk);
  // in background mode they are dropped, as the backup fails anyway.
  VoidResult flushPack(PendingPack& pack);
  // Writes the queued index entries as one index file; an empty queue writes nothing. On
  // failure the queue is kept.
  VoidResult flushIndex();

  PendingPack& dataPack() { return dataPack_; }
  PendingPack& treePack() { return treePack_; }
  const std::vector<PendingIndexEntry>& indexQueue() const { return indexQueue_; }
  ResticRepository& repository() const { return repository_; }
  const DirectBackupOptions& options() const { return options_; }
  DirectBackupResult& result() const { return result_; }

  // Replaces the file system of every file write (tests inject failures and corruption).
  void setFileSystemForTesting(platform::FileSystem* fs) { fileSystem_ = fs; }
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
  // first background failure, once seen, is the value from then on.
  VoidResult collectBackgroundWrites(size_t inFlightLeft);
  // A helper thread's loop.
  void writeInBackground(BackgroundWrites& background);
  // The tree size check, then sealBlobForPack.
  ResticResult<PreparedBlob> sealBlob(const Bytes& plaintext, const BlobType& type,
                                      std::string id, const RawBlobId& rawId) const;
  // Flushes the pack when the blob would make it outgrow its target, then appends the blob.
  ResticResult<std::string> appendToPack(PendingPack& pack, PreparedBlob blob);
  VoidResult flushPackImpl(PendingPack& pack);
  VoidResult flushIndexImpl();
  PendingPack* packForType(const BlobType& type);

  ResticRepository& repository_;
  DirectBackupOptions options_;
  DirectBackupResult& result_;
  PendingPack dataPack_;
  PendingPack treePack_;
  std::vector<PendingIndexEntry> indexQueue_;
  platform::FileSystem* fileSystem_ = nullptr;
  uint64_t treeSizeLimit_;
  std::unique_ptr<BackgroundWrites> background_;  // null: packs are written synchronously
};

}  // namespace brimlow
