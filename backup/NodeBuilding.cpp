/*
 * Assembles a tree node as a NodeText from values the caller has already read: a status, a time
 * text and, by kind, a size or link target. The four builders share the helpers for times, owner
 * and extended attributes, and take the other pieces from the metadata capture functions. Only the
 * extended attributes are read from the entry here, by path through `meta`, and the builders for
 * files, folders and special files do that last. The order of the add calls does not affect the
 * stored text, because NodeText sorts the members by key when it joins them, but each key may be
 * added only once.
 */
#include "backup/NodeBuilding.h"

#include <sys/stat.h>

#include <filesystem>

#include "backup/MetadataCapture.h"
#include "core/Logger.h"
#include "platform/FileMetadata.h"

namespace brimlow {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A link's node mode: the link bit and the permission bits every link has here (0777).
constexpr uint32_t kSymlinkNodeMode = kNodeModeSymlink | 0777;

void addTimes(NodeText& node, const std::string& time) {
  node.addString("mtime", time);
  node.addString("atime", time);
  node.addString("ctime", time);
}

// Both 0 when the status cannot be read.
void addOwner(NodeText& node, const platform::FileStatus* status) {
  node.addUnsigned("uid", status != nullptr ? status->uid : 0);
  node.addUnsigned("gid", status != nullptr ? status->gid : 0);
}

// The entry's extended attributes; each one that could not be recorded is named in the log, as
// the backup goes on without it.
void addExtendedAttributes(NodeText& node, const fs::path& path, platform::FileMetadata* meta) {
  std::vector<AttributeWarning> warnings;
  const std::string items = extendedAttributesText(path, meta, &warnings);
  // With nothing to record the key is left out altogether, not written as an empty array, so the
  // node's digest is that of a node without the member.
  if (!items.empty()) node.addJson("extended_attributes", items);
  for (const AttributeWarning& warning : warnings) {
    // An empty name stands for the whole list being unreadable, so the line names only the entry.
    if (warning.name.empty()) {
      Logger::instance().log("ResticRepository", LogWarning,
                             "backupDirect: extended attributes of '%s' not backed up: %s",
                             path.c_str(), warning.reason.c_str());
    } else {
      Logger::instance().log("ResticRepository", LogWarning,
                             "backupDirect: extended attribute '%s' of '%s' not backed up: %s",
                             warning.name.c_str(), path.c_str(), warning.reason.c_str());
    }
  }
}

}  // namespace

NodeText symlinkNodeText(const platform::FileStatus* own, const std::string& time,
                         const std::string& target) {
  NodeText node;
  node.addString("type", "symlink");
  node.addUnsigned("mode", kSymlinkNodeMode);
  addTimes(node, time);
  addOwner(node, own);
  addLinkTarget(node, target);
  // The attributes are computed from a status, so without one the member is absent, while mode and
  // owner above still get fixed values.
  if (own != nullptr) node.addJson("generic_attributes", genericAttributesText(*own));
  return node;
}

NodeText fileNodeText(const fs::path& path, const platform::FileStatus* status,
                      const std::string& time, uint64_t size, platform::FileMetadata* meta) {
  NodeText node;
  node.addString("type", "file");
  // The fallback is 0666, decimal 438, the same value fileModeFor gives for an unreadable status.
  node.addUnsigned("mode", status != nullptr ? nodePermissionBits(status->mode) : 0666);
  addTimes(node, time);
  addOwner(node, status);
  node.addUnsigned("size", size);
  if (status != nullptr) {
    node.addJson("generic_attributes", genericAttributesText(*status));
    addHardLinkInfo(node, *status);
  }
  addExtendedAttributes(node, path, meta);
  return node;
}

NodeText dirNodeText(const fs::path& path, const platform::FileStatus& status,
                     const std::string& time, platform::FileMetadata* meta) {
  NodeText node;
  node.addString("type", "dir");
  // The status's own type bits are not carried over, so the folder bit is added here: 0755 gives
  // 0x80000000 + 493 = 2147484141.
  node.addUnsigned("mode", nodePermissionBits(status.mode) | kNodeModeDir);
  addTimes(node, time);
  addOwner(node, &status);
  node.addJson("generic_attributes", genericAttributesText(status));
  addExtendedAttributes(node, path, meta);
  return node;
}

// The caller must rule out nullptr before calling specialNodeText, which hands this result on as
// the "type" string without a check.
const char* specialNodeType(uint32_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "chardev";
  if (S_ISBLK(mode)) return "dev";
  return nullptr;
}

NodeText specialNodeText(const fs::path& path, const platform::FileStatus& status,
                         const std::string& time, platform::FileMetadata* meta) {
  NodeText node;
  // Starts as a FIFO and is overwritten for a device. A character device needs both bits,
  // 0x04200000; a block device has 0x04000000 alone.
  uint32_t typeBit = kNodeModeNamedPipe;
  if (S_ISCHR(status.mode)) typeBit = kNodeModeDevice | kNodeModeCharDevice;
  if (S_ISBLK(status.mode)) typeBit = kNodeModeDevice;
  node.addString("type", specialNodeType(status.mode));
  node.addUnsigned("mode", nodePermissionBits(status.mode) | typeBit);
  addTimes(node, time);
  addOwner(node, &status);
  if (S_ISCHR(status.mode) || S_ISBLK(status.mode)) node.addUnsigned("device", status.device);
  node.addJson("generic_attributes", genericAttributesText(status));
  addExtendedAttributes(node, path, meta);
  return node;
}

std::string nodeStringField(const json& node, const char* key) {
  if (!node.is_object()) return {};
  auto it = node.find(key);
  // The type is tested before get, which throws for a value that is not a string. A caller cannot
  // tell an absent member from an empty one.
  if (it == node.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace brimlow
