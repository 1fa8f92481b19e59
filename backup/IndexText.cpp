#include "backup/IndexText.h"

#include <charconv>
#include <filesystem>
#include <string_view>

#include <zstd.h>

#include "backup/NodeText.h"
#include "core/EncryptedDocument.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

using nlohmann::json;

// About the most one blob's entry takes in an index file's text.
constexpr size_t kIndexEntryTextBytes = 160;

constexpr std::string_view kIndexTextOpening = "{\"packs\":[";
constexpr std::string_view kIndexTextClosing = "]}";

}  // namespace

json indexBlobJson(const PackBlobEntry& entry) {
  json blob = {{"id", entry.id},
               {"length", entry.length},
               {"offset", entry.offset},
               {"type", entry.type}};
  // Other readers need the plaintext size of a compressed blob to read it at all.
  if (entry.uncompressedLength != 0) blob["uncompressed_length"] = entry.uncompressedLength;
  return blob;
}

json indexPackJson(const std::string& packId, const std::vector<PackBlobEntry>& entries) {
  json blobs = json::array();
  for (const PackBlobEntry& entry : entries) blobs.push_back(indexBlobJson(entry));
  return json{{"blobs", std::move(blobs)}, {"id", packId}};
}

void appendIndexPackText(std::string& out, const std::string& packId,
                         const std::vector<PackBlobEntry>& entries) {
  // The members in the library's (sorted) key order: "blobs" before "id"; in each blob "id",
  // "length", "offset", "type", "uncompressed_length". Numbers go straight into the text: a
  // temporary string for each of three numbers per blob cost most of the index write.
  auto appendNumber = [&out](uint64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  out += "{\"blobs\":[";
  bool first = true;
  for (const PackBlobEntry& entry : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    appendJsonString(out, entry.id);
    out += ",\"length\":";
    appendNumber(entry.length);
    out += ",\"offset\":";
    appendNumber(entry.offset);
    out += ",\"type\":";
    appendJsonString(out, entry.type);
    if (entry.uncompressedLength != 0) {
      out += ",\"uncompressed_length\":";
      appendNumber(entry.uncompressedLength);
    }
    out += '}';
  }
  out += "],\"id\":";
  appendJsonString(out, packId);
  out += '}';
}

std::string indexFileText(const std::vector<PendingIndexEntry>& packs) {
  // Put together from each entry's own serialisation: the same bytes as dumping the whole
  // document, without copying every entry into it first. Room for all of it at once (an entry
  // is about 150 bytes): grown by doubling, the text was briefly twice over in memory at its
  // last move.
  size_t entries = 0;
  for (const PendingIndexEntry& pack : packs) entries += pack.entries.size();
  std::string text;
  text.reserve(entries * kIndexEntryTextBytes + packs.size() * 128 + 16);
  text += kIndexTextOpening;
  for (size_t i = 0; i < packs.size(); ++i) {
    if (i != 0) text += ',';
    appendIndexPackText(text, packs[i].packId, packs[i].entries);
  }
  text += kIndexTextClosing;
  return text;
}

struct IndexFileEncoder::Stream {
  ZSTD_CCtx* context = nullptr;
  ~Stream() { ZSTD_freeCCtx(context); }
};

IndexFileEncoder::IndexFileEncoder(int repositoryVersion) {
  if (repositoryVersion < kFirstCompressedJsonVersion) return;
  stream_ = std::make_unique<Stream>();
  stream_->context = ZSTD_createCCtx();
  failed_ = stream_->context == nullptr ||
            ZSTD_isError(ZSTD_CCtx_setParameter(stream_->context, ZSTD_c_compressionLevel,
                                                kJsonCompressionLevel));
  stored_.push_back(kJsonEnvelopeZstd);
}

IndexFileEncoder::~IndexFileEncoder() = default;

void IndexFileEncoder::addPack(const PendingIndexEntry& pack) {
  packs_ += 1;
  // Without compression the text is made at the end, from the packs themselves.
  if (!stream_ || failed_) return;
  text_.clear();
  text_ += packs_ == 1 ? kIndexTextOpening : std::string_view(",");
  appendIndexPackText(text_, pack.packId, pack.entries);
  failed_ = !compressText(false);
}

bool IndexFileEncoder::compressText(bool last) {
  ZSTD_inBuffer in{text_.data(), text_.size(), 0};
  // Through a block of its own: the stored form then grows by what the frame really holds,
  // instead of by the bound of what it might.
  uint8_t block[65536];
  for (;;) {
    ZSTD_outBuffer out{block, sizeof block, 0};
    const size_t left =
        ZSTD_compressStream2(stream_->context, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return false;
    stored_.insert(stored_.end(), block, block + out.pos);
    // Done once the input is taken in (zstd keeps what it has not written out for the next
    // call) and, at the end, once the frame is written out completely.
    if (last ? left == 0 : in.pos == in.size) return true;
  }
}

Bytes IndexFileEncoder::finish(const std::vector<PendingIndexEntry>& packs) {
  if (stream_ && !failed_) {
    text_.clear();
    if (packs_ == 0) text_ += kIndexTextOpening;
    text_ += kIndexTextClosing;
    if (compressText(true)) {
      stream_.reset();
      text_ = std::string();
      return std::move(stored_);
    }
  }
  // The plain text, as a document that cannot be compressed is stored.
  stream_.reset();
  stored_ = Bytes();
  const std::string text = indexFileText(packs);
  return Bytes(text.begin(), text.end());
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const json& document,
                                              const char* encryptFailure, bool write) {
  return writeIndexFile(repository, document.dump(), encryptFailure, write);
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              const char* encryptFailure, bool write) {
  return writeEncodedIndexFile(
      repository, encodeRepositoryJson(Bytes(text.begin(), text.end()), repository.version),
      encryptFailure, write);
}

ResticResult<WrittenIndexFile> writeEncodedIndexFile(const ResticRepository& repository,
                                                     const Bytes& encoded,
                                                     const char* encryptFailure, bool write) {
  if (write) {
    // An index may name packs in a data/XX folder made since data/ was last synced: the new
    // folder's name must be on the disk before the index that counts on it, or a power cut
    // could leave the index naming packs whose folder is gone.
    if (int err = repository.files().syncFolder(repository.dataDir);
        err != 0 && !platform::isNotFound(err)) {
      return ResticError(IoError, "Failed to sync pack folder",
                         errnoDetail(repository.dataDir, err));
    }
  }
  return writeEncryptedDocument(DocumentDestination::of(repository, RepositoryFileKind::Index),
                                encoded, {encryptFailure, "Failed to hash blob"},
                                write ? DocumentWrite::Write : DocumentWrite::NameOnly);
}

}  // namespace brimlow
