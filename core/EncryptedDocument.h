#pragma once
// The repository's encrypted JSON documents (snapshots, index files, locks): a document's text
// is wrapped in the repository's envelope (core/JsonPayload.h), encrypted under the master key,
// and stored as a file named by the SHA-256 of the stored bytes, in the folder of its kind
// (core/RepositoryFileNames.h). Every writer of such a file goes through
// writeEncryptedDocument and every reader through readEncryptedDocument, so that the naming,
// the atomic write and the order of the reading steps are the same for all of them.
//
// No state of their own: safe from any thread. Errors are results; nothing throws.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticResult.h"
#include "platform/FileSystem.h"

namespace brimlow {

class ResticRepository;

// Where a document goes: the repository folder and the kind of file, the key it is encrypted
// with, the file system it is written through and who may read the new file.
struct DocumentDestination {
  platform::FileSystem& files;
  std::string repository;
  RepositoryFileKind kind;
  const MasterKey& key;
  platform::Sharing sharing = platform::Sharing::Owner;

  // The folder of `kind` in the opened `repository`, with its key, file system and sharing.
  static DocumentDestination of(const ResticRepository& repository, RepositoryFileKind kind);
};

// The messages a writer reports its failures with.
struct DocumentWriteMessages {
  // Code 8 with the encryption error's message as detail; null passes the encryption error on
  // as it is.
  const char* encryptFailure;
  // Code 8 with "SHA-256 unavailable" as detail.
  const char* hashFailure;
};

// A document file written (or, with NameOnly, only named).
struct WrittenDocumentFile {
  std::string id;    // the SHA-256 of the stored bytes, lowercase hex
  std::string path;  // repositoryFilePath(repository, kind, id)
};

enum class DocumentWrite { Write, NameOnly };

// Encrypts `encoded` (a document already in its envelope), names it by the hash of the
// ciphertext and writes it through writeFileAtomic: a temporary name beside the final one, the
// file synced, renamed over the final name, the folder synced. The folder must exist. With
// NameOnly nothing is written. Errors: the two of `messages`, the atomic writer's (code 3).
ResticResult<WrittenDocumentFile> writeEncryptedDocument(const DocumentDestination& destination,
                                                         const Bytes& encoded,
                                                         const DocumentWriteMessages& messages,
                                                         DocumentWrite mode = DocumentWrite::Write);
// The same for a document's JSON text, wrapped for a repository of `version` first.
ResticResult<WrittenDocumentFile> writeEncryptedDocument(const DocumentDestination& destination,
                                                         const std::string& text, int32_t version,
                                                         const DocumentWriteMessages& messages,
                                                         DocumentWrite mode = DocumentWrite::Write);

// The messages a reader reports its failures with.
struct DocumentReadMessages {
  const char* unreadable;     // the file cannot be read; null passes the reader's error on
  const char* undecryptable;  // it does not decrypt under the key
  const char* invalid;        // its text is not a JSON object
  const char* undecodable = nullptr;  // its envelope is damaged; null passes that error on
  const char* notObject = nullptr;    // its JSON is not an object; null says `invalid`
};

// The document stored at `path`: read, decrypted with `key`, unwrapped and parsed; it must be
// a JSON object. Errors: code 3 `unreadable` (detail the path; cause NotFound when the file is
// gone), code 5 `undecryptable` (detail `name`), the envelope's error (context `name`), code 5
// `invalid` (detail `context`, with ": " and the parser's text when it failed).
ResticResult<nlohmann::json> readEncryptedDocument(platform::FileSystem& files,
                                                   const std::string& path, const MasterKey& key,
                                                   const std::string& name,
                                                   const std::string& context,
                                                   const DocumentReadMessages& messages);

// The document of `stored`, the bytes of a document file already read (a caller that checks
// the file's hash first): decrypted with `key`, unwrapped and parsed, with the errors
// readEncryptedDocument gives after its read (`undecodable` and `notObject` where set, their
// detail `name`'s envelope error and `context`).
ResticResult<nlohmann::json> decodeEncryptedDocument(const Bytes& stored, const MasterKey& key,
                                                     const std::string& name,
                                                     const std::string& context,
                                                     const DocumentReadMessages& messages);

// The snapshot document `snapshotId` of the opened `repository` (the id must be an object id;
// the caller checks). Errors as readEncryptedDocument's: the file reader's own (code 3, logged
// with `operation`), code 5 "Failed to decrypt snapshot" (detail the id), code 5 "Snapshot JSON
// invalid" (detail the path).
ResticResult<nlohmann::json> readSnapshotDocument(const ResticRepository& repository,
                                                  const std::string& snapshotId,
                                                  const char* operation);

// Stores `snapshot` (compact, keys in byte order) as a new snapshot file of the opened
// `repository`, whose snapshots folder must exist. Errors: code 8 "Failed to encrypt snapshot"
// or "Failed to hash snapshot", the atomic writer's; a text that is not UTF-8 throws the JSON
// library's exception, as dumping does.
ResticResult<WrittenDocumentFile> writeSnapshotDocument(const ResticRepository& repository,
                                                        const nlohmann::json& snapshot);

}  // namespace brimlow
