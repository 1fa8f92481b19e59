// Storing a finished snapshot document: the last write of a backup. The caller holds the
// repository lock and the write session; nothing here locks, reads back or touches a cache.

#include <nlohmann/json.hpp>

#include "core/EncryptedDocument.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/ResticRepository.h"

namespace brimlow {

ResticResult<std::string> ResticRepository::saveSnapshot(const nlohmann::json& snapshot) {
  ResticError notOpen;
  if (!requireOpen(snapshotsDir, &notOpen)) return notOpen;
  return guardedOperation<std::string>(
      {"saveSnapshot", "Snapshot document cannot be written"}, [&]() -> ResticResult<std::string> {
    VoidResult made = ensureDirectory(snapshotsDir, &files(), nullptr, sharing);
    if (!made.ok) return made.error;

    // Compact, keys in byte order (the JSON library's objects are ordered maps). The id names
    // the stored bytes; a fresh nonce per save makes every save a new snapshot.
    ResticResult<WrittenDocumentFile> written = writeSnapshotDocument(*this, snapshot);
    if (!written.ok) return written.error;
    return written.value.id;
  });
}

}  // namespace brimlow
