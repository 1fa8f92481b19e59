#pragma once
// The index file format, shared by every writer: the backup, the repack and the index repair
// write their index files through these, so whatever path a pack took, its index entries are
// byte-format twins (the same keys, "uncompressed_length" for compressed blobs, the same naming
// by hash). They read only the repository's settings, paths and key, never its index.
//
// The free functions have no state of their own: safe from any thread. An IndexFileEncoder is
// used by one thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/WriterRecords.h"
#include "core/Bytes.h"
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

// The stored form (the repository's JSON envelope) of the index document listing packs, put
// together one pack at a time: each pack's text is compressed as it is added, so the whole text
// of a large index is never in memory (nor its copies), and a writer can add the packs that are
// durable while it waits for the others. The JSON is the bytes indexFileText makes, compressed
// at the envelope's level; a repository before version 2 gets the plain text, and where
// compression fails the document is stored as plain text, as encodeRepositoryJson does.
class IndexFileEncoder {
 public:
  explicit IndexFileEncoder(int repositoryVersion);
  ~IndexFileEncoder();
  IndexFileEncoder(const IndexFileEncoder&) = delete;
  IndexFileEncoder& operator=(const IndexFileEncoder&) = delete;

  // Appends the pack's entry to the document.
  void addPack(const PendingIndexEntry& pack);
  // The packs added so far.
  size_t packCount() const { return packs_; }
  // Ends the document and hands over its stored form. `packs` are the packs added, in order:
  // the plain text is made from them when the document cannot be compressed. The encoder is
  // spent afterwards.
  Bytes finish(const std::vector<PendingIndexEntry>& packs);

 private:
  // Compresses `text_` (ending the frame when `last`); false once compression has failed.
  bool compressText(bool last);

  struct Stream;
  std::unique_ptr<Stream> stream_;  // null: the plain text is stored
  std::string text_;                // the text of the pack being added
  Bytes stored_;
  size_t packs_ = 0;
  bool failed_ = false;
};

// Serialises `document` compactly, wraps it in the repository's JSON envelope, encrypts it and
// writes it as index/<SHA-256 of the stored bytes>, after a sync of the data folder (so that
// any data/XX folder made for the packs it names is durable first); with `write` false only the
// name is computed. Errors: code 8 `encryptFailure` with the encryption error as detail, code 3
// "Failed to sync pack folder", the atomic writer's error.
ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const nlohmann::json& document,
                                              const char* encryptFailure, bool write = true);
// The same for a document already serialised.
ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              const char* encryptFailure, bool write = true);
// The same for a document already in its envelope (IndexFileEncoder::finish).
ResticResult<WrittenIndexFile> writeEncodedIndexFile(const ResticRepository& repository,
                                                     const Bytes& encoded,
                                                     const char* encryptFailure,
                                                     bool write = true);

}  // namespace brimlow
