// Rebuilding the in-memory index from the files in the repository's "index" folder.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"
#include "core/SortOrders.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";

struct IndexedBlob {
  std::string id;
  BlobLocation location;
};

// One index file as read in the first pass: either its content, or the failure to report should
// the file turn out to be needed (no other file supersedes it).
struct IndexFileContent {
  std::string name;
  bool readable = false;
  ResticError error;
  std::string failureLog;  // WARNING line that goes with `error`, empty for none
  std::vector<std::string> supersedes;
  std::vector<IndexedBlob> blobs;
  std::vector<std::string> skippedEntryPacks;  // pack id of every blob entry that was ignored
};

// An offset or length: a JSON number that an unsigned 64-bit value can hold, a fraction
// truncated. Negative and out-of-range values are not positions in a file.
bool readUnsigned(const json& entry, const char* key, uint64_t* out) {
  auto it = entry.find(key);
  if (it == entry.end()) return false;
  if (it->is_number_unsigned()) {
    *out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!(d >= 0.0) || d >= 18446744073709551616.0) return false;
    *out = static_cast<uint64_t>(d);
    return true;
  }
  return false;
}

// Collects the supersedes list and the blob entries of a parsed index document. An "id" or
// "type" that is present but not a string raises the JSON library's type error.
void extractIndexDocument(const json& doc, IndexFileContent* content) {
  if (auto it = doc.find("supersedes"); it != doc.end() && it->is_array()) {
    for (const json& element : *it) {
      if (element.is_string()) content->supersedes.push_back(element.get<std::string>());
    }
  }
  auto packs = doc.find("packs");
  if (packs == doc.end() || !packs->is_array()) return;
  for (const json& pack : *packs) {
    if (!pack.is_object()) continue;
    const std::string packId = pack.value("id", std::string());
    if (packId.empty()) continue;
    auto blobs = pack.find("blobs");
    if (blobs == pack.end() || !blobs->is_array()) continue;
    for (const json& blob : *blobs) {
      if (!blob.is_object()) continue;
      std::string blobId = blob.value("id", std::string());
      if (blobId.empty()) continue;
      IndexedBlob indexed;
      indexed.location.packId = packId;
      const bool offsetValid = readUnsigned(blob, "offset", &indexed.location.offset);
      const bool lengthValid = readUnsigned(blob, "length", &indexed.location.length);
      indexed.location.type = blob.value("type", std::string());
      if (!readUnsigned(blob, "uncompressed_length", &indexed.location.uncompressedLength)) {
        indexed.location.uncompressedLength = 0;
      }
      if (!offsetValid || !lengthValid || indexed.location.length == 0) {
        content->skippedEntryPacks.push_back(packId);
        continue;
      }
      indexed.id = std::move(blobId);
      content->blobs.push_back(std::move(indexed));
    }
  }
}

IndexFileContent readIndexFile(const fs::path& file, const MasterKey& key) {
  IndexFileContent content;
  content.name = pathFilenameToUtf8(file);
  const std::string fullPath = pathToUtf8(file);
  auto fail = [&](ResticError error, std::string logLine) {
    content.error = std::move(error);
    content.failureLog = std::move(logLine);
    return std::move(content);
  };

  ResticResult<Bytes> stored = readFileBytes(fullPath);
  if (!stored.ok) {
    return fail(stored.error, "loadIndexFiles: failed to open index '" + fullPath + "'");
  }
  ResticResult<Bytes> plain = decryptResticBlob(stored.value, key);
  if (!plain.ok) {
    return fail(makeCorruptError("Failed to decrypt index file", content.name),
                "loadIndexFiles: failed to decrypt index '" + content.name + "'");
  }
  ResticResult<Bytes> text = decodeRepositoryJson(plain.value, content.name);
  if (!text.ok) return fail(text.error, "");
  ResticResult<json> doc = parseJsonResult(text.value, "Index file is not valid JSON", content.name);
  if (!doc.ok) return fail(doc.error, "");
  if (!doc.value.is_object()) {
    return fail(makeCorruptError("Index file is not valid JSON", content.name),
                "loadIndexFiles: index '" + content.name + "' contains invalid JSON");
  }
  try {
    extractIndexDocument(doc.value, &content);
  } catch (const json::exception& e) {
    content.supersedes.clear();
    content.blobs.clear();
    content.skippedEntryPacks.clear();
    return fail(makeCorruptError("Index file is not valid JSON", content.name + ": " + e.what()),
                "loadIndexFiles: index '" + content.name + "' contains invalid JSON");
  }
  content.readable = true;
  return content;
}

}  // namespace

VoidResult ResticRepository::loadIndexFiles() {
  ResticError notOpen;
  if (!requireOpen(indexDir, &notOpen)) return notOpen;
  Logger& log = Logger::instance();

  clearBlobCache();
  clearReadCache();

  std::lock_guard<std::mutex> lock(*indexMutex);
  blobIndex.clear();
  indexBlobs.clear();

  try {
    const fs::path dir = utf8ToWidePath(indexDir);
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found ||
        (!ec && status.type() != fs::file_type::directory)) {
      log.log(kCategory, LogWarning, "loadIndexFiles: index directory missing '%s'",
              indexDir.c_str());
      return ResticError(IoError, "Repository index directory missing", indexDir);
    }
    if (ec) return makeIoError("Failed to examine repository index directory", dir, ec.value());

    // Only object ids name index files; anything else (a temporary file left by an interrupted
    // write above all) is not an index and must not make the repository unopenable.
    std::vector<fs::directory_entry> files;
    fs::directory_iterator it(dir, ec);
    if (ec) return makeIoError("Failed to list repository index directory", dir, ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (!isObjectId(pathFilenameToUtf8(it->path()))) continue;
      std::error_code entryEc;
      const bool regular = it->is_regular_file(entryEc);
      if (entryEc && entryEc != std::errc::no_such_file_or_directory) {
        return makeIoError("Failed to examine index file", it->path(), entryEc.value());
      }
      if (regular && !entryEc) files.push_back(*it);
    }
    if (ec) return makeIoError("Failed to list repository index directory", dir, ec.value());
    sortDirectoryEntriesByName(files);

    // Every "supersedes" list is known before anything is loaded, so whether a file counts does
    // not depend on how its name sorts against the file replacing it, and a replaced file never
    // takes away locations that a live file contributes. A replaced file that cannot be read is
    // no loss: nothing of it would be used.
    std::vector<IndexFileContent> contents;
    contents.reserve(files.size());
    std::unordered_set<std::string> superseded;
    for (const fs::directory_entry& file : files) {
      contents.push_back(readIndexFile(file.path(), masterKey));
      const IndexFileContent& content = contents.back();
      for (const std::string& name : content.supersedes) {
        if (name != content.name) superseded.insert(name);
      }
    }

    for (IndexFileContent& content : contents) {
      if (superseded.count(content.name) != 0) continue;
      if (!content.readable) {
        if (!content.failureLog.empty()) {
          log.log(kCategory, LogWarning, "%s", content.failureLog.c_str());
        }
        return content.error;
      }
      for (const std::string& packId : content.skippedEntryPacks) {
        log.log(kCategory, LogWarning,
                "loadIndexFiles: ignoring blob entry in pack '%s' due to invalid offset/length",
                packId.c_str());
      }
      std::set<std::string> contributed;
      for (IndexedBlob& blob : content.blobs) {
        std::vector<BlobLocation>& locations = blobIndex[blob.id];
        if (std::find(locations.begin(), locations.end(), blob.location) == locations.end()) {
          locations.push_back(std::move(blob.location));
        }
        contributed.insert(std::move(blob.id));
      }
      content.blobs.clear();
      content.blobs.shrink_to_fit();
      const size_t count = contributed.size();
      indexBlobs[content.name] = std::move(contributed);
      log.log(kCategory, LogDebug, "loadIndexFiles: indexed %zu blobs from '%s'", count,
              content.name.c_str());
    }

    log.log(kCategory, LogInfo, "loadIndexFiles: completed with %zu index files and %zu blobs",
            indexBlobs.size(), blobIndex.size());
    return VoidResult::success();
  } catch (const fs::filesystem_error& e) {
    return makeIoError("Failed to list repository index directory", e.path1(), e.code().value());
  } catch (const json::exception& e) {
    return makeCorruptError("Index file is not valid JSON", e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to load index files", e.what());
  }
}

}  // namespace brimlow
