#include "core/PackFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/ZstdDecompression.h"

namespace brimlow {

namespace {

constexpr size_t kIdSize = 32;

// One header entry as it was read, before offsets are assigned.
struct RawEntry {
  uint8_t typeByte = 0;
  uint32_t length = 0;
  uint32_t uncompressedLength = 0;
  const uint8_t* id = nullptr;  // points into the list's bytes
};

uint32_t readUint32LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A table: a non-empty run of entries that fills the bytes exactly. With `expectedCount`, the
// table must also hold exactly that many entries.
bool readTable(const uint8_t* data, size_t size, std::optional<uint64_t> expectedCount,
               std::vector<RawEntry>* entries) {
  entries->clear();
  if (size == 0) return false;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t type = data[pos];
    if (type > 3) return false;
    const bool compressed = type >= 2;
    const size_t entrySize = compressed ? kPackHeaderCompressedEntrySize : kPackHeaderEntrySize;
    if (size - pos < entrySize) return false;
    RawEntry entry;
    entry.typeByte = type;
    entry.length = readUint32LE(data + pos + 1);
    if (compressed) entry.uncompressedLength = readUint32LE(data + pos + 5);
    entry.id = data + pos + entrySize - kIdSize;
    entries->push_back(entry);
    pos += entrySize;
    if (expectedCount && entries->size() > *expectedCount) return false;
  }
  return !expectedCount || entries->size() == *expectedCount;
}

// Turns one reading of the header into entries with offsets, checked against the data section.
ResticResult<std::vector<PackBlobEntry>> walkEntries(const std::vector<RawEntry>& raw,
                                                     uint64_t dataSize,
                                                     const std::string& context) {
  std::vector<PackBlobEntry> entries;
  entries.reserve(raw.size());
  uint64_t offset = 0;
  for (const RawEntry& r : raw) {
    if (r.length == 0) return makeCorruptError("Pack contains zero-length entry", context);
    if (offset + r.length > dataSize) {
      return makeCorruptError("Pack entry exceeds pack data section",
                              context + " offset=" + std::to_string(offset) +
                                  " len=" + std::to_string(r.length) +
                                  " dataSize=" + std::to_string(dataSize));
    }
    PackBlobEntry entry;
    entry.id = toHex(r.id, kIdSize);
    entry.type = (r.typeByte & 1) != 0 ? kBlobTypeTree : kBlobTypeData;
    entry.offset = offset;
    entry.length = r.length;
    entry.uncompressedLength = r.uncompressedLength;
    entries.push_back(std::move(entry));
    offset += r.length;
  }
  if (offset != dataSize) {
    return makeCorruptError("Pack data section size mismatch",
                            context + " expectedDataSize=" + std::to_string(dataSize) +
                                " summedEntryLen=" + std::to_string(offset));
  }
  return entries;
}

// The readings of a header plaintext are tried in a fixed order. A reading that has the shape
// of an entry list can still be the wrong one: a count of 2 or 3 followed by an uncompressed
// entry is also, byte for byte, a compressed entry of 41 bytes, so the bare-table reading of a
// counted header starts with a bogus entry. A reading is therefore kept only when its entries
// also fill the data section; when none does, the fault of the first well-shaped reading is the
// one reported, so a header with a single reading fails exactly as it always would.
class HeaderSearch {
 public:
  HeaderSearch(uint64_t dataSize, const std::string& context)
      : dataSize_(dataSize), context_(context) {}

  // Tries the bytes as a table, then as a counted table; true once a reading is kept.
  bool tryEntryList(const uint8_t* data, size_t size) {
    std::vector<RawEntry> raw;
    if (readTable(data, size, std::nullopt, &raw) && keep(raw)) return true;
    return size >= 4 && readTable(data + 4, size - 4, readUint32LE(data), &raw) && keep(raw);
  }

  // The same for the decompressed form of the bytes; a failed decompression is no reading.
  bool tryCompressedEntryList(const uint8_t* data, size_t size) {
    Bytes decompressed;
    std::string error;
    if (!zstdDecompressBounded(data, size, &decompressed, &error)) return false;
    return tryEntryList(decompressed.data(), decompressed.size());
  }

  std::vector<PackBlobEntry>& entries() { return entries_; }
  const std::optional<ResticError>& firstFault() const { return firstFault_; }

 private:
  bool keep(const std::vector<RawEntry>& raw) {
    ResticResult<std::vector<PackBlobEntry>> walked = walkEntries(raw, dataSize_, context_);
    if (walked.ok) {
      entries_ = std::move(walked.value);
      return true;
    }
    if (!firstFault_) firstFault_ = walked.error;
    return false;
  }

  uint64_t dataSize_;
  const std::string& context_;
  std::vector<PackBlobEntry> entries_;
  std::optional<ResticError> firstFault_;
};

std::string invalidPlaintextDetail(const std::string& context, const Bytes& plain) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%x", plain.empty() ? 0u : unsigned{plain[0]});
  const size_t headSize = std::min<size_t>(plain.size(), 16);
  return context + " plainSize=" + std::to_string(plain.size()) + " prefix=0x" + prefix +
         " rawZstd=" + (isZstdFrame(plain) ? "true" : "false") +
         " head16=" + toHex(plain.data(), headSize);
}

}  // namespace

ResticResult<std::vector<PackBlobEntry>> parsePackHeader(const Bytes& pack, const MasterKey& key,
                                                         const std::string& context) {
  return parsePackHeaderTail(pack, pack.size(), key, context);
}

ResticResult<std::vector<PackBlobEntry>> parsePackHeaderTail(const Bytes& tail, uint64_t packSize,
                                                             const MasterKey& key,
                                                             const std::string& context) {
  if (packSize < 4 || tail.size() < 4 || tail.size() > packSize) {
    return makeCorruptError("Pack file too small", context);
  }
  const uint64_t headerLength = readUint32LE(tail.data() + tail.size() - 4);
  if (headerLength + 4 > tail.size()) return makeCorruptError("Pack header length invalid", context);
  const uint64_t dataSize = packSize - headerLength - 4;

  const Bytes encryptedHeader(tail.end() - 4 - static_cast<ptrdiff_t>(headerLength),
                              tail.end() - 4);
  ResticResult<Bytes> decrypted = decryptResticBlob(encryptedHeader, key);
  // The decryption's own reason says nothing a caller could act on beyond "this header does not
  // open with this key".
  if (!decrypted.ok) return makeCorruptError("Failed to decrypt pack header", context);
  const Bytes& plain = decrypted.value;

  HeaderSearch search(dataSize, context);
  bool found = search.tryEntryList(plain.data(), plain.size());
  if (!found && isZstdFrame(plain)) found = search.tryCompressedEntryList(plain.data(), plain.size());
  if (!found && plain.size() >= 2) {
    const uint8_t* rest = plain.data() + 1;
    const size_t restSize = plain.size() - 1;
    found = search.tryEntryList(rest, restSize);
    if (!found && (plain[0] == 0x02 || isZstdFrame(rest, restSize))) {
      found = search.tryCompressedEntryList(rest, restSize);
    }
  }
  if (found) return std::move(search.entries());
  if (search.firstFault()) return *search.firstFault();
  return makeCorruptError("Pack header plaintext invalid", invalidPlaintextDetail(context, plain));
}

ResticResult<PackFileDigest> digestPackFile(const std::string& path) {
  Bytes buffer(kPackDigestBufferSize);
  return digestPackFile(platform::FileSystem::real(), path, buffer);
}

ResticResult<PackFileDigest> digestPackFile(platform::FileSystem& files, const std::string& path,
                                            Bytes& buffer) {
  if (buffer.empty()) buffer.resize(kPackDigestBufferSize);
  std::unique_ptr<platform::ReadableFile> file;
  if (const int err = files.openForReading(path, platform::ReadAccess::Sequential, &file);
      err != 0) {
    return makeFileError("Unable to open file", path, err);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return ResticError(InternalError, "Failed to hash file", path);
  struct FreeCtx {
    EVP_MD_CTX* ctx;
    ~FreeCtx() { EVP_MD_CTX_free(ctx); }
  } freeCtx{ctx};
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    return ResticError(InternalError, "Failed to hash file", path);
  }

  PackFileDigest digest;
  for (;;) {
    size_t n = 0;
    if (const int err = file->read(buffer.data(), buffer.size(), &n); err != 0) {
      return makeFileError("Failed to read file", path, err);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, buffer.data(), n) != 1) {
      return ResticError(InternalError, "Failed to hash file", path);
    }
    digest.size += n;
  }
  uint8_t hash[32];
  unsigned int hashLength = 0;
  if (EVP_DigestFinal_ex(ctx, hash, &hashLength) != 1 || hashLength != sizeof(hash)) {
    return ResticError(InternalError, "Failed to hash file", path);
  }
  digest.sha256Hex = toHex(Bytes(hash, hash + sizeof(hash)));

  // The header's length is the last field; the header itself lies right before it. Both were
  // just read, so this reads them again from the page cache.
  uint64_t tailSize = std::min<uint64_t>(digest.size, 4);
  if (tailSize == 4) {
    uint8_t field[4];
    if (file->readAt(digest.size - 4, field, 4) != 0) {
      return ResticError(IoError, "Failed to read file", path);
    }
    tailSize = std::min<uint64_t>(digest.size, uint64_t{readUint32LE(field)} + 4);
  }
  digest.tail.resize(static_cast<size_t>(tailSize));
  if (file->readAt(digest.size - tailSize, digest.tail.data(), digest.tail.size()) != 0) {
    return ResticError(IoError, "Failed to read file", path);
  }
  return digest;
}

}  // namespace brimlow
