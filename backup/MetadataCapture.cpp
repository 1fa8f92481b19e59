#include "backup/MetadataCapture.h"

#include <sys/stat.h>

#include "core/Encoding.h"
#include "core/FileIO.h"
#include "platform/FileMetadata.h"

namespace brimlow {
namespace {

platform::FileMetadata& metadataOf(platform::FileMetadata* meta) {
  return meta ? *meta : platform::FileMetadata::real();
}

// The permission and special bits of an st_mode in the node's mode convention.
uint32_t nodePermissionBits(uint32_t mode) {
  uint32_t bits = mode & 0777;
  if (mode & S_ISUID) bits |= kNodeModeSetuid;
  if (mode & S_ISGID) bits |= kNodeModeSetgid;
  if (mode & S_ISVTX) bits |= kNodeModeSticky;
  return bits;
}

uint32_t modeFollowingLinks(const std::filesystem::directory_entry& entry,
                            platform::FileMetadata* meta, uint32_t fallback) {
  platform::FileStatus status;
  if (metadataOf(meta).status(entry.path(), true, &status) != 0) return fallback;
  return nodePermissionBits(status.mode);
}

bool isUtf8(const std::string& text) { return wideToUtf8(utf8ToWide(text)) == text; }

}  // namespace

ResticResult<std::string> readFileTime(const std::filesystem::path& path,
                                       platform::FileMetadata* meta) {
  platform::FileStatus status;
  if (int err = metadataOf(meta).status(path, true, &status); err != 0) {
    return makeIoError("Failed to read file metadata", path, err);
  }
  return fileTimeToRfc3339(status.lastWriteTime);
}

uint32_t fileModeFor(const std::filesystem::directory_entry& entry, platform::FileMetadata* meta) {
  return modeFollowingLinks(entry, meta, 0666);
}

uint32_t dirModeFor(const std::filesystem::directory_entry& entry, platform::FileMetadata* meta) {
  return modeFollowingLinks(entry, meta, 0777);
}

NodeOwner readNodeOwner(const std::string& path, bool openLinkItself,
                        platform::FileMetadata* meta) {
  platform::FileStatus status;
  if (metadataOf(meta).status(utf8ToWidePath(path), !openLinkItself, &status) != 0) return {};
  return NodeOwner{status.uid, status.gid};
}

nlohmann::json readGenericAttributes(const std::string& path, bool openLinkItself,
                                     bool /*backupSemantics*/, platform::FileMetadata* meta) {
  platform::FileStatus status;
  if (metadataOf(meta).status(utf8ToWidePath(path), !openLinkItself, &status) != 0) {
    return nullptr;
  }
  nlohmann::json attributes = nlohmann::json::object();
  if (status.creationTime) {
    const auto fileTime = static_cast<uint64_t>(*status.creationTime);
    attributes["windows.creation_time"] = {
        {"HighDateTime", static_cast<int32_t>(static_cast<uint32_t>(fileTime >> 32))},
        {"LowDateTime", static_cast<uint32_t>(fileTime & 0xffffffffu)},
    };
  }
  attributes["windows.file_attributes"] = status.fileAttributes;
  return attributes;
}

nlohmann::json readHardLinkInfo(const std::string& path, platform::FileMetadata* meta) {
  platform::FileStatus status;
  if (metadataOf(meta).status(utf8ToWidePath(path), true, &status) != 0) return nullptr;
  if (status.linkCount <= 1 || status.inode == 0 || status.deviceId == 0) return nullptr;
  return {
      {"inode", status.inode},
      {"device_id", status.deviceId},
      {"links", status.linkCount},
  };
}

nlohmann::json readAlternateStreams(const std::string& path, platform::FileMetadata* meta) {
  nlohmann::json items = nullptr;
  std::vector<std::string> names;
  if (metadataOf(meta).listStreams(utf8ToWidePath(path), true, &names) != 0) return items;
  for (const std::string& name : names) readAlternateStream(path, name, items, meta);
  return items;
}

void readAlternateStream(const std::string& path, const std::string& streamName,
                         nlohmann::json& items, platform::FileMetadata* meta) {
  if (streamName.empty() || !isUtf8(streamName)) return;
  Bytes content;
  if (metadataOf(meta).readStream(utf8ToWidePath(path), true, streamName, &content) != 0) return;
  if (!items.is_array()) items = nlohmann::json::array();
  nlohmann::json item = {
      {"name", platform::kStreamAttributePrefix + streamName},
      {"value", base64Encode(content)},
  };
  items.push_back(std::move(item));
}

nlohmann::json linkTargetFields(const std::string& target) {
  const std::string text = wideToUtf8(utf8ToWide(target));
  nlohmann::json fields = {{"linktarget", text}};
  if (text != target) {
    fields["linktarget_raw"] = base64Encode(Bytes(target.begin(), target.end()));
  }
  return fields;
}

}  // namespace brimlow
