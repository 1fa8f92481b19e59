// Files inside a snapshot read piecewise, as the snapshot mount does: a path resolves to the
// file's chunk map (which data blob holds which byte range), kept per snapshot and path, and a
// byte range is served by loading only the chunks that overlap it.

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"

namespace brimlow {
namespace {

// The stored form of an unencrypted-size blob is its plaintext plus nonce (16) and tag (16).
constexpr uint64_t kEncryptionOverhead = 32;


// A string member, "" when absent; a member of another type raises the JSON library's type
// error, which the operation reports as corrupt data.
std::string stringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return it->get<std::string>();
}

// The first node, in stored order, whose file name is `name`. Tree order is not relied upon.
// Stored names are escaped where the file name is not plain UTF-8 text, so a path component is
// compared with the unescaped name.
const nlohmann::json* findNode(const nlohmann::json& tree, const std::string& name) {
  for (const nlohmann::json& node : tree["nodes"]) {
    if (!node.is_object()) continue;
    if (unescapeNodeName(stringMember(node, "name")) == name) return &node;
  }
  return nullptr;
}

// The node named `name` in the tree `treeId`, or null when there is none. A tree in the read
// cache is searched where it lies and only the node is copied out: copying a whole folder of
// thousands of entries would cost far more than the read it resolves.
ResticResult<std::optional<nlohmann::json>> childNode(const ResticRepository& repository,
                                                      const std::string& treeId,
                                                      const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(repository.readCache->mutex);
    auto cached = repository.readCache->trees.find(treeId);
    if (cached != repository.readCache->trees.end()) {
      const nlohmann::json* node = findNode(cached->second, name);
      if (node == nullptr) return std::optional<nlohmann::json>();
      return std::optional<nlohmann::json>(*node);
    }
  }
  ResticResult<nlohmann::json> tree = repository.loadTreeObject(treeId);
  if (!tree.ok) return forwardError<std::optional<nlohmann::json>>(tree);
  const nlohmann::json* node = findNode(tree.value, name);
  if (node == nullptr) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(*node);
}

}  // namespace

size_t firstChunkAt(const std::vector<FileChunk>& chunks, uint64_t offset) {
  size_t low = 0;
  size_t high = chunks.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const FileChunk& chunk = chunks[middle];
    if (offset < chunk.offset || offset - chunk.offset < chunk.length) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

ResticResult<uint64_t> ResticRepository::indexedChunkSize(const std::string& blobId) const {
  const std::optional<BlobLocation> chosen = blobLocationOfType(blobId, kBlobTypeData);
  if (chosen) {
    if (chosen->uncompressedLength != 0) return chosen->uncompressedLength;
    if (chosen->length >= kEncryptionOverhead) return chosen->length - kEncryptionOverhead;
  }
  // The index cannot say: loading the blob gives either its real size or the error a read of
  // it would give.
  ResticResult<Bytes> blob = loadBlobOfType(blobId, kBlobTypeData);
  if (!blob.ok) return forwardError<uint64_t>(blob);
  return static_cast<uint64_t>(blob.value.size());
}

ResticResult<std::vector<FileChunk>> ResticRepository::resolveFileChunks(
    const std::string& snapshotId, const std::string& path) const {
  try {
    ResticError notOpen;
    if (!requireOpen(dataDir, &notOpen)) return notOpen;

    const std::string normalized = normalizeSnapshotPath(path);
    const std::string key = snapshotId + '\n' + normalized;
    {
      std::lock_guard<std::mutex> lock(readCache->mutex);
      auto it = readCache->chunkLists.find(key);
      if (it != readCache->chunkLists.end()) return it->second;
    }

    const std::vector<std::string> components = splitString(normalized, '/');
    if (components.empty()) return ResticError(InvalidArgument, "Invalid file path", path);

    ResticResult<nlohmann::json> snapshot = loadSnapshotObject(snapshotId);
    if (!snapshot.ok) return forwardError<std::vector<FileChunk>>(snapshot);
    std::string treeId =
        snapshot.value.is_object() ? stringMember(snapshot.value, "tree") : std::string();
    if (treeId.empty()) return makeCorruptError("Snapshot missing root tree", snapshotId);

    for (size_t i = 0; i + 1 < components.size(); ++i) {
      ResticResult<std::optional<nlohmann::json>> folder = childNode(*this, treeId, components[i]);
      if (!folder.ok) return forwardError<std::vector<FileChunk>>(folder);
      if (!folder.value) {
        return ResticError(InvalidArgument, "Path not found in snapshot", normalized);
      }
      if (stringMember(*folder.value, "type") != "dir") {
        return ResticError(InvalidArgument, "Path is not a directory", normalized);
      }
      treeId = stringMember(*folder.value, "subtree");
      if (treeId.empty()) return makeCorruptError("Directory node missing subtree", normalized);
    }

    ResticResult<std::optional<nlohmann::json>> found =
        childNode(*this, treeId, components.back());
    if (!found.ok) return forwardError<std::vector<FileChunk>>(found);
    if (!found.value) {
      return ResticError(InvalidArgument, "File not found in snapshot", normalized);
    }
    const nlohmann::json* node = &*found.value;
    if (stringMember(*node, "type") != "file") {
      return ResticError(InvalidArgument, "Path is not a file", normalized);
    }

    std::vector<std::string> content;
    auto contentField = node->find("content");
    if (contentField != node->end() && contentField->is_array()) {
      for (const nlohmann::json& element : *contentField) {
        if (!element.is_string()) continue;
        const std::string& blobId = element.get_ref<const std::string&>();
        if (!blobId.empty()) content.push_back(blobId);
      }
    }
    ResticResult<std::vector<FileChunk>> chunks = chunkMapOfContent(content, normalized);
    if (!chunks.ok) return chunks;

    std::lock_guard<std::mutex> lock(readCache->mutex);
    auto stored = readCache->chunkLists.emplace(key, std::move(chunks.value)).first;
    return stored->second;
  } catch (const std::exception& e) {
    return exceptionError("resolveFileChunks", path, e);
  }
}

ResticResult<std::vector<FileChunk>> ResticRepository::chunkMapOfContent(
    const std::vector<std::string>& content, const std::string& detail) const {
  try {
    ResticError notOpen;
    if (!requireOpen(dataDir, &notOpen)) return notOpen;
    std::vector<FileChunk> chunks;
    chunks.reserve(content.size());
    uint64_t offset = 0;
    for (const std::string& blobId : content) {
      ResticResult<uint64_t> size = indexedChunkSize(blobId);
      if (!size.ok) return forwardError<std::vector<FileChunk>>(size);
      if (size.value > std::numeric_limits<uint64_t>::max() - offset) {
        return makeCorruptError("File chunk offsets overflow", detail);
      }
      chunks.push_back(FileChunk{blobId, offset, size.value});
      offset += size.value;
    }
    return chunks;
  } catch (const std::exception& e) {
    return exceptionError("chunkMapOfContent", detail, e);
  }
}

ResticResult<Bytes> ResticRepository::readSnapshotFileRange(const std::string& snapshotId,
                                                            const std::string& path,
                                                            uint64_t offset,
                                                            uint64_t length) const {
  if (length == 0) return Bytes();
  try {
    ResticResult<std::vector<FileChunk>> resolved =
        resolveFileChunks(snapshotId, normalizeSnapshotPath(path));
    if (!resolved.ok) return forwardError<Bytes>(resolved);
    return readChunkRange(resolved.value, offset, length, path);
  } catch (const std::exception& e) {
    return exceptionError("readSnapshotFileRange", path, e);
  }
}

ResticResult<std::shared_ptr<const Bytes>> ResticRepository::loadChunkShared(
    const std::string& blobId) const {
  return loadBlobShared(blobId, kBlobTypeData);
}

ResticResult<Bytes> ResticRepository::readChunkRange(const std::vector<FileChunk>& chunks,
                                                     uint64_t offset, uint64_t length,
                                                     const std::string& path) const {
  if (length == 0) return Bytes();
  try {

    const size_t low = firstChunkAt(chunks, offset);
    if (low == chunks.size()) return Bytes();

    const uint64_t fileEnd = chunks.back().offset + chunks.back().length;
    const uint64_t wanted = std::min(length, fileEnd - std::max(offset, chunks[low].offset));
    Bytes out;
    if (wanted > out.max_size()) {
      return ResticError(InvalidArgument, "Requested range is too large", path);
    }
    out.reserve(static_cast<size_t>(wanted));

    uint64_t remaining = length;
    for (size_t i = low; i < chunks.size() && remaining != 0; ++i) {
      const FileChunk& chunk = chunks[i];
      ResticResult<std::shared_ptr<const Bytes>> blob = loadBlobShared(chunk.blobId, kBlobTypeData);
      if (!blob.ok) return forwardError<Bytes>(blob);
      if (blob.value->size() != chunk.length) {
        return makeCorruptError("File chunk size changed", chunk.blobId);
      }
      const uint64_t start = offset > chunk.offset ? offset - chunk.offset : 0;
      const uint64_t take = std::min(chunk.length - start, remaining);
      const auto begin = blob.value->begin() + static_cast<std::ptrdiff_t>(start);
      out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(take));
      remaining -= take;
    }
    return out;
  } catch (const std::exception& e) {
    return exceptionError("readChunkRange", path, e);
  }
}

}  // namespace brimlow
