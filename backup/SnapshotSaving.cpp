// Storing a finished snapshot document: the last write of a backup. The caller holds the
// repository lock and the write session; nothing here locks, reads back or touches a cache.

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"

namespace brimlow {

ResticResult<std::string> ResticRepository::saveSnapshot(const nlohmann::json& snapshot) {
  ResticError notOpen;
  if (!requireOpen(snapshotsDir, &notOpen)) return notOpen;
  return guardedOperation<std::string>(
      {"saveSnapshot", "Snapshot document cannot be written"}, [&]() -> ResticResult<std::string> {
    VoidResult made = ensureDirectory(snapshotsDir, &files(), nullptr, sharing);
    if (!made.ok) return made.error;

    // Compact, keys in byte order (the JSON library's objects are ordered maps).
    const std::string text = snapshot.dump();
    const Bytes encoded = encodeRepositoryJson(Bytes(text.begin(), text.end()), version);
    ResticResult<Bytes> encrypted = encryptResticBlob(encoded, masterKey);
    if (!encrypted.ok) {
      return ResticError(InternalError, "Failed to encrypt snapshot", encrypted.error.message);
    }
    // The id names the stored bytes; a fresh nonce per save makes every save a new snapshot.
    const std::string snapshotId = sha256Hex(encrypted.value);
    if (snapshotId.empty()) {
      return ResticError(InternalError, "Failed to hash snapshot", "SHA-256 unavailable");
    }
    const std::string path = pathToUtf8(utf8ToWidePath(snapshotsDir) / snapshotId);
    VoidResult written = writeFileAtomic(path, encrypted.value, &files(), sharing);
    if (!written.ok) return written.error;
    return snapshotId;
  });
}

}  // namespace brimlow
