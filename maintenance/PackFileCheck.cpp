#include "maintenance/PackFileCheck.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/BlobDecoding.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

constexpr const char* kReadFailed = "Failed to read file";
// Blobs from this size on (stored and decompressed together) take their buffers from the
// shared ones and count against the budget.
constexpr uint64_t kSharedBlobBytes = 65536;

// The pack's bytes in file order, each passed once through the SHA-256: through the window,
// or, for a piece at least as large as the window, read straight into the caller's buffer.
class HashedRead {
 public:
  HashedRead(platform::ReadableFile& file, uint64_t size, Bytes& window)
      : file_(file), size_(size), window_(window), ctx_(EVP_MD_CTX_new()) {}
  ~HashedRead() { EVP_MD_CTX_free(ctx_); }
  HashedRead(const HashedRead&) = delete;
  HashedRead& operator=(const HashedRead&) = delete;

  bool start() { return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }

  // The next `size` bytes into `out`; 0 or the read's error.
  int next(uint8_t* out, size_t size) {
    while (size > 0) {
      if (pos_ < windowEnd_) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, windowEnd_ - pos_));
        std::memcpy(out, window_.data() + (pos_ - windowStart_), n);
        out += n;
        size -= n;
        pos_ += n;
      } else if (size >= window_.size()) {
        if (const int err = readHashed(out, size); err != 0) return err;
        pos_ += size;
        windowStart_ = windowEnd_ = pos_;
        return 0;
      } else if (const int err = fill(); err != 0) {
        return err;
      }
    }
    return 0;
  }

  // Hashes what is left of the file.
  int rest() {
    pos_ = windowEnd_;
    while (pos_ < size_) {
      if (const int err = fill(); err != 0) return err;
      pos_ = windowEnd_;
    }
    return 0;
  }

  // The lowercase hex digest of everything read; empty when hashing failed.
  std::string finish() {
    uint8_t digest[32];
    unsigned int length = 0;
    if (!hashFailed_ && EVP_DigestFinal_ex(ctx_, digest, &length) == 1 && length == 32) {
      return toHex(digest, sizeof(digest));
    }
    return {};
  }

 private:
  int readHashed(uint8_t* out, size_t size) {
    if (pos_ + size > size_) return EIO;  // the header promised more than the file holds
    if (const int err = file_.readAt(pos_, out, size); err != 0) return err;
    if (EVP_DigestUpdate(ctx_, out, size) != 1) hashFailed_ = true;
    return 0;
  }
  int fill() {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window_.size(), size_ - pos_));
    if (n == 0) return EIO;
    if (const int err = readHashed(window_.data(), n); err != 0) return err;
    windowStart_ = pos_;
    windowEnd_ = pos_ + n;
    return 0;
  }

  platform::ReadableFile& file_;
  const uint64_t size_;
  Bytes& window_;
  EVP_MD_CTX* ctx_;
  bool hashFailed_ = false;
  uint64_t pos_ = 0;          // the next byte handed out
  uint64_t windowStart_ = 0;  // the file offsets the window holds
  uint64_t windowEnd_ = 0;
};

// The header and its length field (the whole file when the field claims more than there is),
// as digestPackFile gives them; empty for a file too small to have the field.
int readTail(platform::ReadableFile& file, uint64_t size, Bytes* tail) {
  if (size < 4) return 0;
  uint8_t field[4];
  if (const int err = file.readAt(size - 4, field, sizeof(field)); err != 0) return err;
  const uint64_t headerLength = uint64_t{field[0]} | (uint64_t{field[1]} << 8) |
                                (uint64_t{field[2]} << 16) | (uint64_t{field[3]} << 24);
  tail->resize(static_cast<size_t>(std::min<uint64_t>(size, headerLength + 4)));
  return file.readAt(size - tail->size(), tail->data(), tail->size());
}

PackFileCheck unreadable(ResticError error) {
  PackFileCheck check;
  check.fault = PackFileCheck::Fault::Unreadable;
  check.error = std::move(error);
  return check;
}

// Decodes one blob from its stored bytes, proving its length too; a failure is added to `check`.
void verifyBlob(const MasterKey& key, RecycledBuffers* recycled, size_t entry,
                const PackBlobEntry& blob, uint64_t expectedLength, Bytes&& stored,
                PackFileCheck* check) {
  Bytes decompressed;
  const BlobRoom room = [&](size_t length) -> Bytes& {
    decompressed = RecycledBuffers::take(recycled, length);
    return decompressed;
  };
  const ResticResult<BlobPlaintext> plaintext = decodeBlobInPlace(
      key, stored.data(), stored.size(), {blob.id, blob.uncompressedLength, expectedLength}, room);
  if (plaintext.ok) {
    ++check->blobsVerified;
  } else {
    check->failedBlobs.push_back({entry, plaintext.error});
  }
  if (recycled != nullptr) {
    recycled->give(std::move(stored));
    if (decompressed.capacity() != 0) recycled->give(std::move(decompressed));
  }
}

}  // namespace

uint64_t headerPlaintextLength(const PackBlobEntry& entry) {
  if (entry.uncompressedLength != 0) return entry.uncompressedLength;
  return entry.length >= kBlobNonceSize + kBlobTagSize
             ? entry.length - kBlobNonceSize - kBlobTagSize
             : 0;
}

PackFileCheck checkPackFile(platform::FileSystem& files, const std::string& path,
                            const std::string& packId, const MasterKey& key,
                            const PackCheckBuffers& buffers, const ExpectedLengths& expected) {
  std::unique_ptr<platform::ReadableFile> file;
  if (const int err = files.openForReading(path, platform::ReadAccess::Sequential, &file);
      err != 0) {
    return unreadable(makeFileError("Unable to open file", path, err));
  }
  platform::FileStatus info;
  if (const int err = file->status(&info); err != 0) {
    return unreadable(makeFileError(kReadFailed, path, err));
  }
  ResticResult<std::vector<PackBlobEntry>> header;
  {
    Bytes tail;
    if (const int err = readTail(*file, info.size, &tail); err != 0) {
      return unreadable(makeFileError(kReadFailed, path, err));
    }
    header = parsePackHeaderTail(tail, info.size, key, packId);
  }

  PackFileCheck check;
  HashedRead read(*file, info.size, *buffers.window);
  if (!read.start()) return unreadable(ResticError(InternalError, "Failed to hash file", path));
  if (header.ok) {
    const std::vector<PackBlobEntry>& entries = header.value;
    std::vector<uint64_t> lengths = expected ? expected(entries) : std::vector<uint64_t>();
    if (lengths.size() != entries.size()) {
      lengths.clear();
      for (const PackBlobEntry& entry : entries) lengths.push_back(headerPlaintextLength(entry));
    }
    // The entries fill the data section from its first byte in header order, so the
    // sequential read meets them one after the other.
    for (size_t i = 0; i < entries.size(); ++i) {
      const PackBlobEntry& entry = entries[i];
      // A small blob is one of many: its own little allocation costs less than a trip through
      // the shared buffers and budget, which would have every worker wait on the same locks.
      const bool large = entry.length + entry.uncompressedLength >= kSharedBlobBytes;
      RecycledBuffers* recycled = large ? buffers.blobs : nullptr;
      ByteBudget::Grant grant;
      if (large) grant = buffers.inFlight->acquire(entry.length + entry.uncompressedLength);
      Bytes stored = RecycledBuffers::take(recycled, static_cast<size_t>(entry.length));
      if (const int err = read.next(stored.data(), stored.size()); err != 0) {
        return unreadable(makeFileError(kReadFailed, path, err));
      }
      verifyBlob(key, recycled, i, entry, lengths[i], std::move(stored), &check);
    }
  }
  if (const int err = read.rest(); err != 0) {
    return unreadable(makeFileError(kReadFailed, path, err));
  }
  const std::string actual = read.finish();
  if (actual.empty()) return unreadable(ResticError(InternalError, "Failed to hash file", path));
  if (actual != packId) {
    PackFileCheck mismatch;
    mismatch.fault = PackFileCheck::Fault::IdMismatch;
    mismatch.actualId = actual;
    return mismatch;
  }
  if (!header.ok) {
    PackFileCheck invalid;
    invalid.fault = PackFileCheck::Fault::HeaderInvalid;
    invalid.error = std::move(header.error);
    return invalid;
  }
  check.entries = std::move(header.value);
  return check;
}

}  // namespace brimlow
