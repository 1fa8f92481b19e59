#pragma once
// The records that the parts of repository writing hand each other: a blob made ready for
// storing, the blobs of a pack on its way to a file, a written pack and index file, and the
// sizes every writer keeps to. Sealing, pack encoding, index text, the background write lanes
// and the backup's writer all build on these and on nothing of each other's, so that no part
// needs the one that uses it.
//
// Plain values: each is used by one thread at a time, and whoever holds one owns it.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/Chunker.h"
#include "core/BlobCrypto.h"
#include "core/BlobTypes.h"
#include "core/BufferPool.h"
#include "core/Bytes.h"
#include "core/EncryptedDocument.h"
#include "core/PackFile.h"
#include "core/ResticResult.h"

namespace brimlow {

using RawBlobId = std::array<uint8_t, 32>;

// The largest stored blob or pack header: its length is written in 4 bytes.
inline constexpr uint64_t kMaxStoredLength = std::numeric_limits<uint32_t>::max();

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

// One written pack waiting for the next index file: its entries only (the index document's
// text is made from them when the file is written, one pack at a time).
struct PendingIndexEntry {
  std::string packId;
  std::vector<PackBlobEntry> entries;  // every blob of the pack, in pack order
};

// A blob made ready for storing by sealing. Its stored form (nonce | ciphertext | tag) is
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

// The pack record of a prepared blob, before it has a place in a pack.
PendingBlob pendingBlobOf(const PreparedBlob& blob);

// True when appending `storedLength` bytes would make a non-empty pack outgrow its target
// (equal to the target does not; a pack without a target never does).
bool packWouldOutgrow(const PackRecords& pack, uint64_t storedLength);
// Appends a sealed blob to the pack without any flush; the value is the blob id. Either the
// blob is appended completely or the pack is left as it was (an allocation failure throws).
std::string appendSealedBlob(PendingPack& pack, PreparedBlob blob);

// A pack file written by writePackFile or a finished PackStream: its path and the index
// material of its blobs.
struct WrittenPackFile {
  std::string path;
  PendingIndexEntry entry;
};

// An index file written by writeIndexFile: its id and path.
using WrittenIndexFile = WrittenDocumentFile;

// The error of every writer that finds SHA-256 unavailable.
ResticError hashBlobError();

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
// memory, too few to keep every sealing thread busy. On two processors (and one) eight typical
// buffers and four of the largest, their reserves included: with four and one, the reader
// of the first file still being read spent a third of the walk waiting for its reserve, held by
// its own chunks on their way into the pack, while a processor idled (the buffers cost about
// 16 MB more at the peak); a ninth typical buffer, once they were on huge pages, gave no time
// and 2-3 MB more at the peak (six backups each of the benchmark corpus on two processors). With
// four or more, two typical buffers and one of the largest per processor keep the readers from
// waiting on the sealers' hand-overs (an initial backup of the benchmark corpus on eight took
// 8-18% less time, for 25 MB more at its peak). Each size
// keeps a reserve for the first file still being read, so the files read ahead of it can never
// hold it up. For the two sizes of larger files the reserve is half the buffers: a file of a
// few chunks that has the whole reserve is read while the one before it is still being sealed,
// and the one reader ahead of it cannot fill more than its half with chunks that all wait for
// the files before them to be committed (with one buffer in reserve the chunks of one file went
// through the stages one or two at a time).
inline constexpr uint64_t kSmallChunkCapacity = 65536;     // 64 KiB
inline constexpr uint64_t kMediumChunkCapacity = Chunker::kMinSize;  // 512 KiB
// 2 MiB: the minimum plus one and a half of the mean gaps between cuts.
inline constexpr uint64_t kTypicalChunkCapacity =
    Chunker::kMinSize + 3 * Chunker::kMeanGap / 2;
inline constexpr uint64_t kLargeChunkCapacity = Chunker::kMaxSize;  // 8 MiB
std::vector<BufferPool::SizeClass> backupChunkBudget(unsigned processors);

}  // namespace brimlow
