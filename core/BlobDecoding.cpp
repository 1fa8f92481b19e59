// The one decoding of a stored blob (core/BlobCompression.h): authenticated and decrypted in
// the caller's buffer, unframed, decompressed into the caller's room, proved by its id and,
// where asked, its length. Modelled on a table reader's one block read: every reader of blobs
// comes through here, so a fault shows the same way wherever a blob is read.

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "core/BlobDecoding.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ZstdDecompression.h"

namespace brimlow {
namespace {

constexpr size_t kIdSize = 32;

// The id the plaintext must hash to, in bytes: parsed once, so that each reading costs one
// digest and a comparison. An id that is no 64 hex digits matches nothing.
class ExpectedId {
 public:
  explicit ExpectedId(std::string_view hex) : valid_(fromHex(hex, id_, kIdSize)) {}

  bool matches(const uint8_t* data, size_t size) const {
    if (!valid_) return false;
    const ByteSpan whole(data, size);
    uint8_t digest[kIdSize];
    return sha256Into(std::span<const ByteSpan>(&whole, 1), digest) &&
           std::memcmp(digest, id_, kIdSize) == 0;
  }

 private:
  uint8_t id_[kIdSize] = {};
  bool valid_;
};

// The frame at `frame` decompressed into the room; the plaintext when it has the id.
bool decompressedMatches(const uint8_t* frame, size_t size, const BlobExpectation& expected,
                         const ExpectedId& id, const BlobRoom& room, BlobPlaintext* out) {
  Bytes* decoded = nullptr;
  const DecodeRoom into = [&](size_t length) -> Bytes& {
    decoded = &room(length);
    return *decoded;
  };
  size_t produced = 0;
  // A frame that does not decode is only one reading that failed: the next is tried.
  if (!zstdDecompressInto(frame, size, into, &produced, nullptr, expected.uncompressedLength) ||
      !id.matches(decoded->data(), produced)) {
    return false;
  }
  *out = BlobPlaintext{decoded->data(), produced, true};
  return true;
}

// The first reading of the decrypted bytes whose hash is the id (see BlobCompression.h).
bool unframe(const uint8_t* plain, size_t size, const BlobExpectation& expected,
             const ExpectedId& id, const BlobRoom& room, BlobPlaintext* out) {
  if (isZstdFrame(plain, size) && decompressedMatches(plain, size, expected, id, room, out)) {
    return true;
  }
  if (size > 1 && plain[0] == 0x01 && id.matches(plain + 1, size - 1)) {
    *out = BlobPlaintext{plain + 1, size - 1, false};
    return true;
  }
  if (size > 1 && plain[0] == 0x02 &&
      decompressedMatches(plain + 1, size - 1, expected, id, room, out)) {
    return true;
  }
  if (id.matches(plain, size)) {
    *out = BlobPlaintext{plain, size, false};
    return true;
  }
  return false;
}

}  // namespace

ResticResult<BlobPlaintext> decodeBlobInPlace(const MasterKey& key, uint8_t* stored, size_t size,
                                              const BlobExpectation& expected,
                                              const BlobRoom& room) {
  const VoidResult opened = decryptResticBlobInPlace(stored, size, key);
  if (!opened.ok) return opened.error;
  const ExpectedId id(expected.id);
  BlobPlaintext plaintext;
  if (!unframe(stored + kBlobNonceSize, size - kBlobNonceSize - kBlobTagSize, expected, id, room,
               &plaintext)) {
    return makeCorruptError("Decoded blob hash mismatch", std::string(expected.id));
  }
  if (expected.length && plaintext.size != *expected.length) {
    return makeCorruptError("Blob length differs from the index", std::string(expected.id));
  }
  return plaintext;
}

ResticResult<Bytes> decodeBlob(const MasterKey& key, Bytes&& stored,
                               const BlobExpectation& expected, RecycledBuffers* spent) {
  Bytes decompressed;
  const BlobRoom room = [&](size_t length) -> Bytes& {
    decompressed = RecycledBuffers::take(spent, length);
    return decompressed;
  };
  ResticResult<BlobPlaintext> decoded =
      decodeBlobInPlace(key, stored.data(), stored.size(), expected, room);
  if (!decoded.ok) return decoded.error;
  const BlobPlaintext& plaintext = decoded.value;
  if (plaintext.inRoom) {
    decompressed.resize(plaintext.size);
    // Without recycled buffers the vector holds exactly its bytes: decoded blobs are kept in
    // caches that count their size.
    if (spent == nullptr && decompressed.capacity() != decompressed.size()) {
      decompressed.shrink_to_fit();
    }
    if (spent != nullptr) spent->give(std::move(stored));
    return decompressed;
  }
  if (spent != nullptr && decompressed.capacity() != 0) spent->give(std::move(decompressed));
  const size_t length = plaintext.size;
  std::memmove(stored.data(), plaintext.data, length);
  OPENSSL_cleanse(stored.data() + length, stored.size() - length);
  stored.resize(length);
  return std::move(stored);
}

ResticResult<Bytes> decodeBlob(const MasterKey& key, Bytes&& stored, const std::string& blobId,
                               RecycledBuffers* spent) {
  return decodeBlob(key, std::move(stored), BlobExpectation{blobId, 0, std::nullopt}, spent);
}

ResticResult<Bytes> decodeBlob(const MasterKey& key, const Bytes& stored,
                               const std::string& blobId) {
  return decodeBlob(key, Bytes(stored), blobId);
}

}  // namespace brimlow
