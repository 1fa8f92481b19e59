#include "backup/BlobSealing.h"

#include <span>
#include <utility>

#include "backup/Chunker.h"
#include "core/BlobCompression.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

// The largest frame buffer a sealing thread keeps between blobs: above the largest chunk.
constexpr size_t kKeptFrameCapacity = 16777216;
// The frame of the largest chunk with zstd's worst-case growth, which is below 1/128.
constexpr size_t kChunkFrameCapacity = Chunker::kMaxSize + Chunker::kMaxSize / 128 + 65536;

// The frame buffer a thread compresses into, one per thread and reused for every blob it seals:
// with room for the largest chunk's frame from the start (a frame grown step by step would
// leave each smaller one behind in the allocator, where it is memory no one uses), and let go
// after an unusually large blob (a tree) rather than held for the thread's lifetime.
struct SealingFrame {
  FrameBytes& frame;
  SealingFrame() : frame(threadFrame()) {
    if (frame.capacity() < kChunkFrameCapacity) frame.reserve(kChunkFrameCapacity);
  }
  ~SealingFrame() {
    if (frame.capacity() > kKeptFrameCapacity) FrameBytes().swap(frame);
  }
  static FrameBytes& threadFrame() {
    thread_local FrameBytes buffer;
    return buffer;
  }
};

}  // namespace

bool hashBlobPlaintext(const Bytes& plaintext, std::string* id, RawBlobId* rawId) {
  const ByteSpan whole(plaintext.data(), plaintext.size());
  if (!sha256Into(std::span<const ByteSpan>(&whole, 1), rawId->data())) return false;
  *id = toHex(rawId->data(), rawId->size());
  return true;
}

ResticResult<PreparedBlob> sealBlobForPack(const ResticRepository& repository,
                                           const Bytes& plaintext, const BlobType& type,
                                           std::string id, const RawBlobId& rawId,
                                           int32_t compressionLevel, const char* encryptFailure) {
  SealingFrame sealing;
  FrameBytes& frame = sealing.frame;
  const size_t frameSize = compressBlobInto(plaintext, type, repository.version,
                                            repository.compression, compressionLevel, frame);
  const bool compressed = frameSize != 0;
  ResticResult<Bytes> encrypted =
      compressed ? encryptResticBlob(frame.data(), frameSize, repository.masterKey)
                 : encryptResticBlob(plaintext, repository.masterKey);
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

ResticResult<PreparedBlob> sealPooledBlob(const ResticRepository& repository,
                                          PooledBuffer plaintext, const BlobType& type,
                                          std::string id, const RawBlobId& rawId,
                                          int32_t compressionLevel, const char* encryptFailure) {
  SealingFrame sealing;
  FrameBytes& frame = sealing.frame;
  Bytes& bytes = plaintext.bytes();
  const uint64_t plaintextLength = bytes.size();
  const size_t frameSize = compressBlobInto(bytes, type, repository.version,
                                            repository.compression, compressionLevel, frame);
  const bool compressed = frameSize != 0;
  const size_t sealedSize = compressed ? frameSize : bytes.size();
  if (sealedSize + kBlobNonceSize + kBlobTagSize > kMaxStoredLength) {
    return ResticError(InvalidArgument, "Encrypted blob too large", "");
  }
  // A compressed chunk is encrypted from its frame straight into the chunk's buffer, whose
  // plaintext is no longer needed; under "auto" the frame is smaller, and a larger one ("max")
  // grows the buffer, which the pool then lets go of when it comes back.
  PreparedBlob blob;
  if (compressed) bytes.resize(frameSize);
  const uint8_t* source = compressed ? frame.data() : bytes.data();
  VoidResult sealed = encryptResticBlobInto(source, bytes.size(), repository.masterKey,
                                            blob.nonce.data(), bytes.data(), blob.tag.data());
  if (!sealed.ok) return ResticError(InternalError, encryptFailure, sealed.error.message);
  blob.id = std::move(id);
  blob.type = type;
  blob.rawId = rawId;
  blob.ciphertext = std::move(plaintext);
  blob.uncompressedLength = compressed ? static_cast<uint32_t>(plaintextLength) : 0;
  blob.plaintextLength = plaintextLength;
  return blob;
}

}  // namespace brimlow
