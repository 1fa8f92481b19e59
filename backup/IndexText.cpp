#include "backup/IndexText.h"

#include <charconv>
#include <filesystem>

#include "backup/NodeText.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

using nlohmann::json;

// About the most one blob's entry takes in an index file's text.
constexpr size_t kIndexEntryTextBytes = 160;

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
  text += "{\"packs\":[";
  for (size_t i = 0; i < packs.size(); ++i) {
    if (i != 0) text += ',';
    appendIndexPackText(text, packs[i].packId, packs[i].entries);
  }
  text += "]}";
  return text;
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const json& document,
                                              const char* encryptFailure, bool write) {
  return writeIndexFile(repository, document.dump(), encryptFailure, write);
}

ResticResult<WrittenIndexFile> writeIndexFile(const ResticRepository& repository,
                                              const std::string& text,
                                              const char* encryptFailure, bool write) {
  const Bytes encoded = encodeRepositoryJson(Bytes(text.begin(), text.end()), repository.version);
  ResticResult<Bytes> encrypted = encryptResticBlob(encoded, repository.masterKey);
  if (!encrypted.ok) return ResticError(InternalError, encryptFailure, encrypted.error.message);
  WrittenIndexFile written;
  written.id = sha256Hex(encrypted.value);
  if (written.id.empty()) return hashBlobError();
  written.path = pathToUtf8(utf8ToWidePath(repository.indexDir) / written.id);
  if (write) {
    VoidResult stored =
        writeFileAtomic(written.path, encrypted.value, &repository.files(), repository.sharing);
    if (!stored.ok) return stored.error;
  }
  return written;
}

}  // namespace brimlow
