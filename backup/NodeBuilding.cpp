// The tree nodes the walk and the direct backup build for files and symbolic links.

#include <filesystem>

#include "backup/DirectoryWalker.h"
#include "backup/MetadataCapture.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "platform/FileMetadata.h"

namespace brimlow {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A link's node mode: the link bit and the permission bits every link has here (0777).
constexpr uint32_t kSymlinkNodeMode = kNodeModeSymlink | 0777;

}  // namespace

ResticResult<std::string> readSymlinkTime(const fs::path& path, platform::FileMetadata* meta) {
  platform::FileMetadata& metadata = meta ? *meta : platform::FileMetadata::real();
  platform::FileStatus status;
  if (int err = metadata.status(path, false, &status); err != 0) {
    return makeIoError("Failed to read file metadata", path, err);
  }
  return fileTimeToRfc3339(status.lastWriteTime);
}

json makeSymlinkNode(const std::string& path, const std::string& name, const std::string& time,
                     const std::string& target, platform::FileMetadata* meta) {
  const NodeOwner owner = readNodeOwner(path, true, meta);
  json node = {{"name", name},     {"type", "symlink"}, {"mode", kSymlinkNodeMode},
               {"mtime", time},    {"atime", time},     {"ctime", time},
               {"uid", owner.uid}, {"gid", owner.gid}};
  node.update(linkTargetFields(target));
  json attributes = readGenericAttributes(path, true, true, meta);
  if (attributes.is_object() && !attributes.empty()) {
    node["generic_attributes"] = std::move(attributes);
  }
  return node;
}

json makeFileNode(const fs::directory_entry& entry, const std::string& name,
                  const std::string& time, uint64_t size, platform::FileMetadata* meta) {
  const std::string path = pathToUtf8(entry.path());
  const NodeOwner owner = readNodeOwner(path, false, meta);
  json node = {{"name", name},     {"type", "file"},   {"mode", fileModeFor(entry, meta)},
               {"mtime", time},    {"atime", time},    {"ctime", time},
               {"uid", owner.uid}, {"gid", owner.gid}, {"size", size}};
  json attributes = readGenericAttributes(path, false, false, meta);
  if (attributes.is_object() && !attributes.empty()) {
    node["generic_attributes"] = std::move(attributes);
  }
  json links = readHardLinkInfo(path, meta);
  if (links.is_object()) node.update(links);
  json streams = readAlternateStreams(path, meta);
  if (streams.is_array() && !streams.empty()) node["extended_attributes"] = std::move(streams);
  return node;
}

std::string nodeStringField(const json& node, const char* key) {
  if (!node.is_object()) return {};
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace brimlow
