/*
 * Writes pack files in two ways. A PackStream grows a temporary file and hashes the same bytes as
 * they are appended; finish then adds the trailer, flushes, closes and renames the file to the
 * name its hash gives. writePackFile takes a pack held in memory, hashes it first and writes it
 * straight to its final path. Both share the trailer, the folder preparation and the index entry.
 * A stream is used in the order create, appends, one finish; `done_` marks it as spent, whether it
 * was committed or discarded.
 */
#include "backup/PackStream.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>

#include <openssl/evp.h>

#include "backup/WriteVerification.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

// One write call takes at most this much: the system's limit lies a little below 2 GiB.
constexpr size_t kMaxWrite = size_t{1} << 30;

// Shared by all streams of the process, so that two open at once, even on different threads, get
// different numbers for their temporary names.
std::atomic<uint64_t> streamCounter{0};

// Lowest byte first, whatever the machine's own byte order: 0x01020304 is appended as 04 03 02 01.
void appendUint32LE(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The path of the pack file named `packId`, its folder made.
ResticResult<std::string> preparePackPath(const ResticRepository& repository,
                                          const std::string& packId) {
  std::string path = repository.packPath(packId);
  if (path.empty()) return ResticError(IoError, "Repository is not open", "");
  VoidResult made = ensureDirectory(packFolder(repository.repositoryPath, packId),
                                    &repository.files(), nullptr, repository.sharing);
  if (!made.ok) return made.error;
  return path;
}

}  // namespace

// `out` needs room for three parts. They point into the blob's own buffers, so the blob must stay
// alive and unchanged until they are written. A blob with separate ciphertext is stored as nonce,
// ciphertext, tag, in that order; otherwise `stored` already holds it in one piece.
size_t storedParts(const PreparedBlob& blob, platform::WritePart* out) {
  if (!blob.ciphertext) {
    out[0] = {blob.stored.data(), blob.stored.size()};
    return 1;
  }
  out[0] = {blob.nonce.data(), blob.nonce.size()};
  out[1] = {blob.ciphertext.data(), blob.ciphertext.size()};
  out[2] = {blob.tag.data(), blob.tag.size()};
  return 3;
}

// Takes over `hash`, which the destructor frees, as well as the open file. The repository and the
// file system are only referred to and must outlive the stream.
PackStream::PackStream(const ResticRepository& repository, platform::FileSystem& files,
                       std::string temp, std::unique_ptr<platform::WritableFile> file,
                       EVP_MD_CTX* hash)
    : repository_(repository),
      files_(files),
      temp_(std::move(temp)),
      file_(std::move(file)),
      hash_(hash) {}

// A stream dropped before finish removes its temporary file here; after a finish, discard returns
// at once.
PackStream::~PackStream() {
  discard();
  EVP_MD_CTX_free(hash_);
}

ResticResult<std::unique_ptr<PackStream>> PackStream::create(const ResticRepository& repository) {
  platform::FileSystem& files = repository.files();
  // The final folder is known only once the whole file is hashed, so the file grows under a
  // temporary name in the data folder itself and moves into its folder when it is complete.
  VoidResult made = ensureDirectory(repository.dataDir, &files, nullptr, repository.sharing);
  if (!made.ok) return made.error;
  const std::string temp =
      temporaryPackPath(repository.repositoryPath, streamCounter.fetch_add(1));
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  if (hash == nullptr || EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
    // Freeing a null context does nothing, so this serves both a failed allocation and a failed
    // start. Until the PackStream exists, each failing return has to free the context itself.
    EVP_MD_CTX_free(hash);
    return hashBlobError();
  }
  std::unique_ptr<platform::WritableFile> file;
  if (int err = files.createNewFile(temp, &file, repository.sharing); err != 0) {
    EVP_MD_CTX_free(hash);
    return ResticError(IoError, "Unable to open temporary file for writing",
                       errnoDetail(temp, err));
  }
  return std::unique_ptr<PackStream>(
      new PackStream(repository, files, temp, std::move(file), hash));
}

// Large data goes out in pieces of at most kMaxWrite: 2.5 GiB becomes writes of 1, 1 and 0.5 GiB.
// Each piece is hashed only after it was written, and `size_` grows once the whole of `data` is
// through. After a failure the file may hold bytes the hash lacks, so the caller should give the
// stream up.
VoidResult PackStream::append(const uint8_t* data, size_t size) {
  if (done_ || !file_) return ResticError(IoError, "Failed to write temporary file", temp_);
  for (size_t offset = 0; offset < size;) {
    const size_t n = std::min(kMaxWrite, size - offset);
    if (int err = file_->append(data + offset, n); err != 0) {
      return ResticError(IoError, "Failed to write temporary file", errnoDetail(temp_, err));
    }
    if (EVP_DigestUpdate(hash_, data + offset, n) != 1) return hashBlobError();
    offset += n;
  }
  size_ += size;
  return VoidResult::success();
}

VoidResult PackStream::appendParts(const platform::WritePart* parts, size_t count) {
  if (done_ || !file_) return ResticError(IoError, "Failed to write temporary file", temp_);
  if (int err = file_->appendParts(parts, count); err != 0) {
    return ResticError(IoError, "Failed to write temporary file", errnoDetail(temp_, err));
  }
  // Hashed in the order the parts were written, since the digest has to be that of the file's
  // bytes from start to end.
  for (size_t i = 0; i < count; ++i) {
    if (EVP_DigestUpdate(hash_, parts[i].data, parts[i].size) != 1) return hashBlobError();
    size_ += parts[i].size;
  }
  return VoidResult::success();
}

VoidResult PackStream::appendBlob(const PreparedBlob& blob) {
  // Three is the most storedParts fills in. It returns the count, and has filled the array by the
  // time appendParts starts.
  platform::WritePart parts[3];
  return appendParts(parts, storedParts(blob, parts));
}

// The read-back checks the pack under its final name, after the rename. If it fails the caller
// gets the error, but the stream is already spent and its discard no longer touches the file.
ResticResult<WrittenPackFile> PackStream::finish(const std::vector<PendingBlob>& blobs,
                                                 const char* headerEncryptFailure,
                                                 bool readBack) {
  ResticResult<WrittenPackFile> written = complete(blobs, headerEncryptFailure);
  if (!written.ok || !readBack) return written;
  VoidResult verified =
      verifyWrittenPack(written.value.path, written.value.entry.packId, repository_.masterKey,
                        written.value.entry.entries, &files_);
  if (!verified.ok) return verified.error;
  return written;
}

ResticResult<WrittenPackFile> PackStream::complete(const std::vector<PendingBlob>& blobs,
                                                   const char* headerEncryptFailure) {
  // Runs on every way out of this function: a failure at any step closes and removes the temporary
  // file and leaves the stream unusable. After a successful rename `done_` is already set, so
  // discard does nothing.
  struct Spent {
    PackStream& stream;
    ~Spent() {
      stream.discard();
      stream.done_ = true;
    }
  } spent{*this};
  if (done_) return ResticError(IoError, "Failed to write temporary file", temp_);

  // `blobs` must describe what was appended, in the same order, as the header is built from this
  // list and not from the file. The trailer goes through append like the blobs, so the hash that
  // names the pack covers it too.
  ResticResult<Bytes> trailer = packTrailer(repository_, blobs, headerEncryptFailure);
  if (!trailer.ok) return trailer.error;
  if (VoidResult written = append(trailer.value.data(), trailer.value.size()); !written.ok) {
    return written.error;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // SHA-256 gives 32 bytes, so the pack's name is 64 hex digits.
  if (EVP_DigestFinal_ex(hash_, digest, &digestLength) != 1 || digestLength != 32) {
    return hashBlobError();
  }
  const std::string packId = toHex(Bytes(digest, digest + digestLength));

  // Flushed before the rename, so that the final name does not appear while the content may still
  // be unwritten.
  if (int err = file_->sync(); err != 0) {
    return ResticError(IoError, "Failed to flush temporary file", errnoDetail(temp_, err));
  }
  // A failed close can mean lost data on network file systems: it counts as a failed flush.
  const int closeErr = file_->close();
  // Dropped even when the close failed, so that discard only removes the file and does not close
  // it a second time.
  file_.reset();
  if (closeErr != 0) {
    return ResticError(IoError, "Failed to flush temporary file", errnoDetail(temp_, closeErr));
  }
  ResticResult<std::string> path = preparePackPath(repository_, packId);
  if (!path.ok) return path.error;
  WrittenPackFile written;
  written.path = std::move(path.value);
  // Until this succeeds the file keeps its temporary name, under which the guard above removes it
  // on failure.
  if (int err = files_.renameReplace(temp_, written.path); err != 0) {
    return ResticError(IoError, "Failed to commit file", errnoDetail(written.path, err));
  }
  done_ = true;  // the temporary name is gone: nothing is left to discard
  written.entry = packIndexEntry(packId, blobs);
  return written;
}

// Can be called repeatedly; only the first call acts. The results of the close and the removal are
// ignored, because the content is being thrown away.
void PackStream::discard() {
  if (done_) return;
  if (file_) {
    file_->close();
    file_.reset();
  }
  files_.removeFile(temp_);
  done_ = true;
}

ResticResult<Bytes> packTrailer(const ResticRepository& repository,
                                const std::vector<PendingBlob>& blobs,
                                const char* headerEncryptFailure) {
  Bytes header;
  header.reserve(blobs.size() * kPackHeaderCompressedEntrySize);
  for (const PendingBlob& blob : blobs) {
    // The type byte is 0 for data and 1 for a tree, plus 2 when the blob is compressed, so a
    // compressed tree has 3. An uncompressed length of 0 means the blob is not compressed, and
    // then its entry leaves that field out and is four bytes shorter.
    uint8_t typeByte = blob.type == kBlobTypeTree ? 1 : 0;
    if (blob.uncompressedLength != 0) typeByte += 2;
    header.push_back(typeByte);
    appendUint32LE(header, static_cast<uint32_t>(blob.length));
    if (blob.uncompressedLength != 0) appendUint32LE(header, blob.uncompressedLength);
    header.insert(header.end(), blob.rawId.begin(), blob.rawId.end());
  }
  ResticResult<Bytes> encryptedHeader = encryptResticBlob(header, repository.masterKey);
  if (!encryptedHeader.ok) {
    return ResticError(InternalError, headerEncryptFailure, encryptedHeader.error.message);
  }
  // Checked before the size is narrowed to the four-byte length field below.
  if (encryptedHeader.value.size() > kMaxStoredLength) {
    return ResticError(InvalidArgument, "Encrypted header too large", "");
  }
  Bytes& trailer = encryptedHeader.value;
  // The size is taken before the four bytes are appended, so it counts the encrypted header alone:
  // a header of 100 bytes gives a trailer of 104, ending in 64 00 00 00. A reader finds the header
  // from the end of the file.
  appendUint32LE(trailer, static_cast<uint32_t>(trailer.size()));
  // `trailer` is a reference into the result, so without the move the bytes would be copied.
  return std::move(trailer);
}

// Keeps the order of `blobs` and takes their offsets as they stand, so they must already be
// positions within the finished file.
PendingIndexEntry packIndexEntry(const std::string& packId, const std::vector<PendingBlob>& blobs) {
  PendingIndexEntry entry;
  entry.packId = packId;
  entry.entries.reserve(blobs.size());
  for (const PendingBlob& blob : blobs) {
    entry.entries.push_back(
        PackBlobEntry{blob.id, blob.type, blob.offset, blob.length, blob.uncompressedLength});
  }
  return entry;
}

ResticResult<WrittenPackFile> writePackFile(const ResticRepository& repository,
                                            const PendingPack& pack,
                                            const char* headerEncryptFailure) {
  ResticResult<Bytes> trailer = packTrailer(repository, pack.blobs, headerEncryptFailure);
  if (!trailer.ok) return trailer.error;

  // The file is hashed and written straight from the blobs' own buffers, then the header and
  // its length: the pack itself is not touched.
  std::vector<ByteSpan> parts;
  // One more than the pieces, for the trailer. The spans only point at the buffers, so the pack
  // and the trailer must stay unchanged until the write is done.
  parts.reserve(pack.pieces.size() + 1);
  for (const Bytes& piece : pack.pieces) parts.emplace_back(piece);
  parts.emplace_back(trailer.value);

  WrittenPackFile written;
  const Bytes digest = sha256Bytes(parts);
  // An empty digest is how sha256Bytes reports failure. The name has to be known before anything
  // is written, which is why hashing comes first here.
  if (digest.empty()) return hashBlobError();
  const std::string packId = toHex(digest);
  ResticResult<std::string> path = preparePackPath(repository, packId);
  if (!path.ok) return path.error;
  written.path = std::move(path.value);
  VoidResult stored =
      writeFileAtomic(written.path, parts, &repository.files(), repository.sharing);
  if (!stored.ok) return stored.error;
  written.entry = packIndexEntry(packId, pack.blobs);
  return written;
}

}  // namespace brimlow
