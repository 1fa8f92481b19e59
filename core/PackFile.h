#pragma once
// Pack files: the encrypted blobs one after another, then the encrypted header that lists them,
// then the header's length (unsigned 32-bit, little-endian). A header entry is a type byte
// (0 data, 1 tree, 2 compressed data, 3 compressed tree), the stored length (uint32), for
// compressed blobs the plaintext length (uint32), and the 32 raw bytes of the blob id; offsets
// are implied by the order. The reader here serves the code that treats the packs themselves
// as the truth (check, index repair, write verification); ordinary reads go through the index.
// Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/BlobTypes.h"
#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/ResticResult.h"

namespace brimlow {
namespace platform {
class FileSystem;
}

// One blob of a pack, as its header describes it.
struct PackBlobEntry {
  std::string id;                   // 64 lowercase hex characters
  BlobType type;                    // "data" or "tree"
  uint64_t offset = 0;              // from the start of the pack file
  uint64_t length = 0;              // stored (encrypted) length
  uint32_t uncompressedLength = 0;  // plaintext length of a compressed blob; 0 when uncompressed

  bool operator==(const PackBlobEntry&) const = default;
};

inline constexpr size_t kPackHeaderEntrySize = 37;
inline constexpr size_t kPackHeaderCompressedEntrySize = 41;

// Reads the entry list of a whole pack file held in memory. Only the header is examined: blobs
// are neither decrypted nor hashed, and the pack id is not compared. Besides the bare list, the
// header plaintext may be a 32-bit entry count followed by the list, a zstd frame of either, or
// either behind one leading byte (0x02 marking a zstd frame). Every failure is code 5 with a
// detail that begins with `context` (callers pass the pack id); no partial list is returned.
ResticResult<std::vector<PackBlobEntry>> parsePackHeader(const Bytes& pack, const MasterKey& key,
                                                         const std::string& context);

// A pack file read from disk a buffer at a time: the SHA-256 of all its bytes and its last
// bytes, the header with its length field (or the whole file when the length field claims
// more than there is), for parsePackHeaderTail. Checking a pack this way holds neither the
// whole file nor its blobs in memory.
struct PackFileDigest {
  std::string sha256Hex;  // 64 lowercase hex characters
  uint64_t size = 0;      // of the whole file
  Bytes tail;
};
// Errors, as readFileBytes reports them: code 3 "Unable to open file" and "Failed to read file",
// detail the path.
ResticResult<PackFileDigest> digestPackFile(const std::string& path);
// The same reading through `files` and the caller's buffer (its size is the read size), which
// a caller checking many packs keeps from pack to pack.
ResticResult<PackFileDigest> digestPackFile(platform::FileSystem& files, const std::string& path,
                                            Bytes& buffer);
// The read size of digestPackFile: large enough that a pack costs a few dozen reads.
inline constexpr size_t kPackDigestBufferSize = 1048576;

// parsePackHeader for a pack of `packSize` bytes of which `tail` holds the last ones.
ResticResult<std::vector<PackBlobEntry>> parsePackHeaderTail(const Bytes& tail, uint64_t packSize,
                                                             const MasterKey& key,
                                                             const std::string& context);

}  // namespace brimlow
