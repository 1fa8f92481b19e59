#pragma once
// Sealing a blob for a pack: its id (the SHA-256 of the plaintext), then compression as the
// repository's version and mode decide, then encryption under the repository's key. The
// backup, the repack and the index repair seal through these, so a blob is stored in the same
// form whatever path it took.
//
// Free functions that read only the repository's immutable settings and key, never its index:
// safe from any number of threads at once.

#include <cstdint>
#include <string>

#include "backup/WriterRecords.h"
#include "core/BlobTypes.h"
#include "core/BufferPool.h"
#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// The blob id of a plaintext: its SHA-256 as raw bytes and as lowercase hex. False only when
// the hash is unavailable (hashBlobError is the error to report then).
bool hashBlobPlaintext(const Bytes& plaintext, std::string* id, RawBlobId* rawId);

// Compresses (repository version, compression mode, `compressionLevel`; 0 is the mode's default)
// and encrypts a plaintext whose id is known. Errors: code 8 `encryptFailure` with the
// encryption error as detail; code 1 "Encrypted blob too large".
ResticResult<PreparedBlob> sealBlobForPack(const ResticRepository& repository,
                                           const Bytes& plaintext, const BlobType& type,
                                           std::string id, const RawBlobId& rawId,
                                           int32_t compressionLevel, const char* encryptFailure);
// Seals `plaintext` (whose id is known) in place: compressed as sealBlobForPack decides, then
// encrypted where it lies, so the pooled buffer becomes the blob's ciphertext. Same errors.
ResticResult<PreparedBlob> sealPooledBlob(const ResticRepository& repository,
                                          PooledBuffer plaintext, const BlobType& type,
                                          std::string id, const RawBlobId& rawId,
                                          int32_t compressionLevel, const char* encryptFailure);

}  // namespace brimlow
