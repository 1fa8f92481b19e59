#pragma once
// The file of one pack a backup writes, filled as its blobs come: their stored bytes are
// appended to a temporary file in the data folder and hashed on the way, so no pack is ever
// held in memory. finish() adds the encrypted header and its length, makes the file durable
// and moves it to its name, data/<id[0..2]>/<id> (id = SHA-256 of the file), as an atomic write
// would. An unfinished stream (a failed or abandoned backup) removes its temporary file when it
// is destroyed; one left by a crash has a temporary name, which readers pass over and the next
// open's recovery removes.
//
// Used by one thread at a time; the backup's writer may hand it from the thread that appends
// to the thread that finishes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ResticResult.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace brimlow {

class ResticRepository;
struct PendingBlob;
struct WrittenPackFile;
namespace platform {
class FileSystem;
class WritableFile;
struct WritePart;
}  // namespace platform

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
  uint64_t size() const { return size_; }

  // Writes the header of `blobs` (the blobs appended, in order), syncs and closes the file and
  // gives it its name. The stream is spent afterwards, whatever the outcome; on failure the
  // temporary file is gone. Errors: packTrailer's, and code 3 with the step and the reason.
  ResticResult<WrittenPackFile> finish(const std::vector<PendingBlob>& blobs,
                                       const char* headerEncryptFailure);

 private:
  PackStream(const ResticRepository& repository, platform::FileSystem& files, std::string temp,
             std::unique_ptr<platform::WritableFile> file, EVP_MD_CTX* hash);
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

}  // namespace brimlow
