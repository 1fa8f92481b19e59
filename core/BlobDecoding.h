#pragma once
// The one place a stored blob becomes its plaintext, the counterpart of the sealing in
// core/BlobCrypto.h (encryptResticBlobInPlace) and core/BlobCompression.h.
//
// Every reader of blobs goes through decodeBlobInPlace (the repository's loads, the restore, the
// check, the repack's copy, the backup's parent trees), in this order: the stored bytes are authenticated and
// decrypted where they lie (decryptResticBlobInPlace), their framing is recognised, a zstd
// frame is decompressed into room the caller gives (bounded by kMaxDecompressedBytes), and the
// plaintext is proved by its SHA-256, which must be the blob's id, and by its length where the
// caller knows what it must be. A failure is the result: nothing is tried another way.
//
// The framing is not recorded beside a blob, so each reading counts only when its hash is the id,
// tried in this order: a bare zstd frame, 0x01 + plaintext, 0x02 + zstd frame, the plaintext
// itself; a plaintext that merely looks like a frame so still comes back as itself.
//
// Errors, all code 5: decryption's own (core/BlobCrypto.h: "MAC verification failed for restic
// blob", "Encrypted blob too small", ...), returned unchanged; "Decoded blob hash mismatch" when
// no reading has the id; "Blob length differs from the index" when it has, but not the length
// asked for. Both with the id as passed in the detail.
//
// Stateless apart from each thread's kept decompression context (core/ZstdDecompression.h);
// safe from any thread, each call on buffers of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/RecycledBuffers.h"
#include "core/ResticResult.h"
#include "core/ZstdDecompression.h"

namespace brimlow {

// What a stored blob is decoded against.
struct BlobExpectation {
  std::string_view id;              // hex, either case: the SHA-256 of the plaintext
  uint64_t uncompressedLength = 0;  // the index's length of a compressed blob, else 0: the room
                                    // asked for a frame that does not declare its size
  std::optional<uint64_t> length;   // the plaintext's length, for a caller that must prove it
};

// Where decodeBlobInPlace left the plaintext: inside the stored bytes' buffer, or (`inRoom`) in
// the room the caller gave for a decompressed one.
struct BlobPlaintext {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool inRoom = false;
};

// Room for a decompressed plaintext (see DecodeRoom in core/ZstdDecompression.h): asked at most
// once per blob, with the length expected; the vector it gives must outlive the result.
using BlobRoom = DecodeRoom;

// Decodes the `size` stored bytes at `stored`, overwriting them (see above).
ResticResult<BlobPlaintext> decodeBlobInPlace(const MasterKey& key, uint8_t* stored, size_t size,
                                              const BlobExpectation& expected,
                                              const BlobRoom& room);
// The plaintext as a vector of its own: the stored bytes' vector itself when the plaintext lies
// in it (its spare tail wiped), else the decompressed one, taken from `spent` when given, which
// then takes back the stored bytes' vector.
ResticResult<Bytes> decodeBlob(const MasterKey& key, Bytes&& stored,
                               const BlobExpectation& expected, RecycledBuffers* spent = nullptr);
ResticResult<Bytes> decodeBlob(const MasterKey& key, Bytes&& stored, const std::string& blobId,
                               RecycledBuffers* spent = nullptr);
// The same from a copy of `stored`, which stays as it is.
ResticResult<Bytes> decodeBlob(const MasterKey& key, const Bytes& stored,
                               const std::string& blobId);

}  // namespace brimlow
