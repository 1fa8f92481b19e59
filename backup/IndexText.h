#pragma once
// The index file format, shared by every writer: the backup, the repack and the index repair
// write their index files through these, so whatever path a pack took, its index entries are
// byte-format twins (the same keys, "uncompressed_length" for compressed blobs, the same naming
// by hash). They read only the repository's settings, paths and key, never its index.
//
// Free functions without state of their own: safe from any thread.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/WriterRecords.h"
#include "core/PackFile.h"
#include "core/ResticResult.h"

namespace brimlow {

class ResticRepository;

// The index document's entry for one blob: {"id","length","offset","type"} and, for a
// compressed blob, "uncompressed_length".
nlohmann::json indexBlobJson(const PackBlobEntry& entry);
// The index document's entry for one pack: {"blobs": [...], "id": packId}, blobs in the order given.
nlohmann::json indexPackJson(const std::string& packId, const std::vector<PackBlobEntry>& entries);
// Appends indexPackJson(packId, entries).dump() to `out`, written straight to text: the index
// file of a large backup lists tens of thousands of blobs, and building each one's document
// first cost the committing thread more than the rest of the index write.
void appendIndexPackText(std::string& out, const std::string& packId,
                         const std::vector<PackBlobEntry>& entries);
// The text of the index document {"packs": [...]} listing `packs` in order, the same bytes as
// dumping the whole document.
std::string indexFileText(const std::vector<PendingIndexEntry>& packs);

// Serialises `document` compactly, wraps it in the repository's JSON envelope, encrypts it and
// writes it as index/<SHA-256 of the stored bytes>; with `write` false only the name is
// computed. Errors: code 8 `encryptFailure` with the encryption error as detail, the atomic
// writer's error.
ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const nlohmann::json& document,
                                              const char* encryptFailure, bool write = true);
// The same for a document already serialised.
ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              const char* encryptFailure, bool write = true);

}  // namespace brimlow
