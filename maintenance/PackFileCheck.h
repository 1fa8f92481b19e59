#pragma once
// One pack file proved the way the repository check proves it: read once from its first byte
// to its last, every byte through the SHA-256 that must be its name, its header decrypted and
// parsed, and every blob the header lists authenticated, decrypted and decompressed as a read
// of that blob would (core's decodeBlobInPlace, in the blob's own buffer), its plaintext's
// SHA-256 equal to its id and its length to what it must be.
//
// The header is read first (it lies at the end), so that each blob can be decoded as the
// sequential read passes it: nothing of the pack is read twice from the disk, and no more of
// it is held than one read window and the blob being decoded. The buffers of blobs of 64 KiB
// and more come from the caller's RecycledBuffers and are counted against its ByteBudget while
// they are out, so the workers of one check together hold at most that budget of them; a
// smaller blob (one of thousands in a pack of small files) takes a little buffer of its own,
// which costs less than a trip through the shared ones.
//
// What the blobs say counts only when the pack's bytes are its name: a pack whose hash differs
// is reported as that alone, since any blob may be at fault then.
//
// Safe from any thread; the buffers given are the caller's (the window one thread's, the rest
// shared and thread-safe).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/PackFile.h"
#include "core/RecycledBuffers.h"
#include "core/ResticResult.h"
#include "maintenance/ByteBudget.h"

namespace brimlow {
namespace platform {
class FileSystem;
}

// The buffers of one check's pack workers.
struct PackCheckBuffers {
  Bytes* window = nullptr;  // this worker's read buffer; its size is the read size
  RecycledBuffers* blobs = nullptr;
  ByteBudget* inFlight = nullptr;
};

struct PackFileCheck {
  // What is wrong with the pack as a whole, in the order they are told: a read that failed, a
  // hash that is not the pack's name, a header that cannot be read.
  enum class Fault : uint8_t { None, Unreadable, IdMismatch, HeaderInvalid };
  Fault fault = Fault::None;
  ResticError error;     // Unreadable, HeaderInvalid: the reader's error
  std::string actualId;  // IdMismatch: the lowercase hex SHA-256 of the file's bytes
  // Without a fault: the header's entries, the blobs that failed (by their place among the
  // entries) and the number proved.
  std::vector<PackBlobEntry> entries;
  struct FailedBlob {
    size_t entry = 0;
    ResticError error;
  };
  std::vector<FailedBlob> failedBlobs;
  uint64_t blobsVerified = 0;
};

// The plaintext length each header entry must decode to; called once the header is read, before
// any blob is decoded. An empty list: the header's own lengths (the uncompressed length of a
// compressed entry, the stored length less the nonce and tag of another).
using ExpectedLengths = std::function<std::vector<uint64_t>(const std::vector<PackBlobEntry>&)>;

// The plaintext length `entry` describes.
uint64_t headerPlaintextLength(const PackBlobEntry& entry);

// Read errors are the messages of readFileBytes ("Unable to open file", "Failed to read file",
// detail the path); a blob that fails carries decodeBlobInPlace's error (code 5 "Blob length
// differs from the index" with the blob id among them).
PackFileCheck checkPackFile(platform::FileSystem& files, const std::string& path,
                            const std::string& packId, const MasterKey& key,
                            const PackCheckBuffers& buffers, const ExpectedLengths& expected);

}  // namespace brimlow
