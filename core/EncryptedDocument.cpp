/*
 * A document becomes a file by being wrapped in the repository envelope, encrypted, hashed and
 * stored under the hash of its ciphertext; reading takes the layers off in reverse and then
 * insists on a JSON object. Every step returns at its first failure, with the message the caller
 * supplied for it or, where that message is null, the lower layer's error unchanged. The two
 * snapshot functions at the end are the general ones with an opened repository's key, folder and
 * messages filled in. Nothing is kept between calls.
 */
#include "core/EncryptedDocument.h"

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"

namespace brimlow {

// The result refers to the repository's key and file system instead of copying them, so it must
// not outlive `repository`.
DocumentDestination DocumentDestination::of(const ResticRepository& repository,
                                            RepositoryFileKind kind) {
  return DocumentDestination{repository.files(), repository.repositoryPath, kind,
                             repository.masterKey, repository.sharing};
}

ResticResult<WrittenDocumentFile> writeEncryptedDocument(const DocumentDestination& destination,
                                                         const Bytes& encoded,
                                                         const DocumentWriteMessages& messages,
                                                         DocumentWrite mode) {
  ResticResult<Bytes> encrypted = encryptResticBlob(encoded, destination.key);
  if (!encrypted.ok) {
    if (messages.encryptFailure == nullptr) return encrypted.error;
    return ResticError(InternalError, messages.encryptFailure, encrypted.error.message);
  }
  // The name is the hash of the stored bytes: a fresh nonce makes every write a new file.
  WrittenDocumentFile written;
  written.id = sha256Hex(encrypted.value);
  if (written.id.empty()) {
    return ResticError(InternalError, messages.hashFailure, "SHA-256 unavailable");
  }
  written.path = repositoryFilePath(destination.repository, destination.kind, written.id);
  // NameOnly has encrypted and hashed by this point too. Its id belongs to this one ciphertext, so
  // a later Write of the same document gets a different id.
  if (mode == DocumentWrite::Write) {
    VoidResult stored = writeFileAtomic(written.path, encrypted.value, &destination.files,
                                        destination.sharing);
    if (!stored.ok) return stored.error;
  }
  return written;
}

ResticResult<WrittenDocumentFile> writeEncryptedDocument(const DocumentDestination& destination,
                                                         const std::string& text, int32_t version,
                                                         const DocumentWriteMessages& messages,
                                                         DocumentWrite mode) {
  return writeEncryptedDocument(
      destination, encodeRepositoryJson(Bytes(text.begin(), text.end()), version), messages, mode);
}

ResticResult<nlohmann::json> readEncryptedDocument(platform::FileSystem& files,
                                                   const std::string& path, const MasterKey& key,
                                                   const std::string& name,
                                                   const std::string& context,
                                                   const DocumentReadMessages& messages) {
  ResticResult<Bytes> stored = readFileBytes(path, &files);
  if (!stored.ok) {
    if (messages.unreadable == nullptr) return stored.error;
    // The rebuilt error keeps the cause, so a caller can still tell a missing file from one that
    // could not be read. The category that readFileBytes sets on a failed open is not carried
    // over.
    ResticError error(IoError, messages.unreadable, path);
    error.cause = stored.error.cause;
    return error;
  }
  return decodeEncryptedDocument(stored.value, key, name, context, messages);
}

ResticResult<nlohmann::json> decodeEncryptedDocument(const Bytes& stored, const MasterKey& key,
                                                     const std::string& name,
                                                     const std::string& context,
                                                     const DocumentReadMessages& messages) {
  ResticResult<Bytes> plain = decryptResticBlob(stored, key);
  // Only `name` is reported and the decryption error's own text is dropped, whereas an envelope
  // error below keeps its text as the detail.
  if (!plain.ok) return ResticError(CorruptData, messages.undecryptable, name);
  ResticResult<Bytes> text = decodeRepositoryJson(std::move(plain.value), name);
  if (!text.ok) {
    if (messages.undecodable == nullptr) return text.error;
    return ResticError(CorruptData, messages.undecodable, text.error.message);
  }
  ResticResult<nlohmann::json> document = parseJsonResult(text.value, messages.invalid, context);
  if (!document.ok) return document.error;
  // Valid JSON such as `[]` or `42` gets past the parser, so the shape is checked here, before
  // callers look up fields by name.
  if (!document.value.is_object()) {
    return ResticError(CorruptData, messages.notObject ? messages.notObject : messages.invalid,
                       context);
  }
  return document;
}

ResticResult<nlohmann::json> readSnapshotDocument(const ResticRepository& repository,
                                                  const std::string& snapshotId,
                                                  const char* operation) {
  // Shared by the error and the comparison below: a decryption failure and bad JSON both carry
  // CorruptData, so only the message tells them apart.
  constexpr const char* kDecryptFailure = "Failed to decrypt snapshot";
  const std::string path = snapshotFilePath(repository.repositoryPath, snapshotId);
  ResticResult<nlohmann::json> document =
      readEncryptedDocument(repository.files(), path, repository.masterKey, snapshotId, path,
                            {nullptr, kDecryptFailure, "Snapshot JSON invalid"});
  if (!document.ok) {
    // The last wording is the fallback, which also covers JSON that parsed but is not an object.
    const char* what = document.error.code == IoError               ? "failed to open"
                       : document.error.message == kDecryptFailure ? "failed to decrypt"
                                                                    : "invalid JSON in";
    Logger::instance().log("ResticRepository", LogWarning, "%s: %s snapshot '%s'", operation,
                           what, path.c_str());
  }
  return document;
}

ResticResult<WrittenDocumentFile> writeSnapshotDocument(const ResticRepository& repository,
                                                        const nlohmann::json& snapshot) {
  // The text is dumped before anything is encrypted or stored, so the exception for text that is
  // not UTF-8 leaves no file behind.
  return writeEncryptedDocument(DocumentDestination::of(repository, RepositoryFileKind::Snapshot),
                                snapshot.dump(), repository.version,
                                {"Failed to encrypt snapshot", "Failed to hash snapshot"});
}

}  // namespace brimlow
