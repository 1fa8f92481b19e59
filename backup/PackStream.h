#pragma once
// The pack file format, shared by every writer, and the file of one pack a backup writes.
//
// A PackStream is filled as its blobs come: their stored bytes are appended to a temporary file
// in the data folder and hashed on the way, so no pack is ever held in memory. finish() adds
// the encrypted header and its length, makes the file durable and moves it to its name,
// data/<id[0..2]>/<id> (id = SHA-256 of the file), as an atomic write would. An unfinished
// stream (a failed or abandoned backup) removes its temporary file when it is destroyed; one
// left by a crash has a temporary name, which readers pass over and the next open's recovery
// removes. A stream is used by one thread at a time; the backup's write lanes may hand it from
// the thread that appends to the thread that finishes.
//
// The free functions write a pack assembled in memory (the repack's) and make the parts of
// every pack file, so whatever path a blob took, the files are byte-format twins: the same
// header layout, the same naming by hash. They read only the repository's settings, paths and
// key, never its index, and are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/WriterRecords.h"
#include "core/Bytes.h"
#include "core/ResticResult.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace brimlow {

class ResticRepository;
namespace platform {
class FileSystem;
class WritableFile;
struct WritePart;
}  // namespace platform

// The pieces of a blob's stored form, in file order, into `out` (room for three); the count.
size_t storedParts(const PreparedBlob& blob, platform::WritePart* out);

class PackStream {
 public:
  // A new temporary file in the repository's data folder, made through its file system.
  // Errors: code 3 "Unable to open temporary file for writing" with the path and the reason.
  static ResticResult<std::unique_ptr<PackStream>> create(const ResticRepository& repository);
  ~PackStream();
  PackStream(const PackStream&) = delete;
  PackStream& operator=(const PackStream&) = delete;

  // Appends bytes to the file. Errors: code 3 "Failed to write temporary file".
  VoidResult append(const uint8_t* data, size_t size);
  // Appends the parts one after another in one write (a blob's nonce, ciphertext and tag).
  // Errors as append's.
  VoidResult appendParts(const platform::WritePart* parts, size_t count);
  // Appends a sealed blob's stored bytes; one sealed in place is written as its nonce,
  // ciphertext and tag in one call. Errors as append's.
  VoidResult appendBlob(const PreparedBlob& blob);
  uint64_t size() const { return size_; }

  // Writes the header of `blobs` (the blobs appended, in order), syncs and closes the file and
  // gives it its name; with `readBack`, then reads the named file back and checks it against
  // `blobs` (verifyWrittenPack). The stream is spent afterwards, whatever the outcome; on a
  // failure before the naming the temporary file is gone. Errors: packTrailer's, code 3 with
  // the step and the reason, and the read-back check's.
  ResticResult<WrittenPackFile> finish(const std::vector<PendingBlob>& blobs,
                                       const char* headerEncryptFailure, bool readBack = false);

 private:
  PackStream(const ResticRepository& repository, platform::FileSystem& files, std::string temp,
             std::unique_ptr<platform::WritableFile> file, EVP_MD_CTX* hash);
  // finish() up to the naming.
  ResticResult<WrittenPackFile> complete(const std::vector<PendingBlob>& blobs,
                                         const char* headerEncryptFailure);
  // Closes and removes the temporary file (when it is still there).
  void discard();

  const ResticRepository& repository_;
  platform::FileSystem& files_;
  const std::string temp_;
  std::unique_ptr<platform::WritableFile> file_;
  EVP_MD_CTX* hash_;
  uint64_t size_ = 0;
  bool done_ = false;
};

// One pack a backup is writing: the records, and its file, which grows as blobs are added
// (opened with the first one).
struct StreamedPack : PackRecords {
  std::unique_ptr<PackStream> file;
  // The appending lane that writes the file, when the writer writes in the background.
  size_t lane = 0;
};

// Writes the pack's blobs as one pack file data/<id[0..2]>/<id> (id = SHA-256 of the file) and
// builds its index entry. The pack is left unchanged; emptying it is the caller's step.
// Errors: code 8 `headerEncryptFailure`, code 1 "Encrypted header too large", the folder
// creation's and the atomic writer's errors.
ResticResult<WrittenPackFile> writePackFile(const ResticRepository& repository,
                                            const PendingPack& pack,
                                            const char* headerEncryptFailure);
// What follows a pack's blobs in its file: the encrypted header listing `blobs`, then its
// length as 4 bytes little-endian. Errors as writePackFile's for the header.
ResticResult<Bytes> packTrailer(const ResticRepository& repository,
                                const std::vector<PendingBlob>& blobs,
                                const char* headerEncryptFailure);
// The index material of a pack file named `packId` holding `blobs`.
PendingIndexEntry packIndexEntry(const std::string& packId, const std::vector<PendingBlob>& blobs);

}  // namespace brimlow
