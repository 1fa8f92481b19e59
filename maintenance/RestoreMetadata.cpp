#include "maintenance/RestoreMetadata.h"

#include <sys/stat.h>

#include <cstring>

#include "backup/MetadataCapture.h"
#include "core/Encoding.h"
#include "core/Logger.h"
#include "platform/FileMetadata.h"
#include "platform/FileRestore.h"
#include "platform/Time.h"

namespace brimlow {
namespace {

using nlohmann::json;

const char* const kCategory = "ResticRepositoryAccessor";

// A member that is absent or of another type counts as absent: metadata is best effort, and a
// malformed field must not stop the file from being restored.
const json* member(const json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

std::string stringMember(const json& node, const char* key) {
  const json* value = member(node, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<uint64_t> unsignedMember(const json& node, const char* key) {
  const json* value = member(node, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value->get<int64_t>());
  }
  return std::nullopt;
}

void applyStreams(platform::FileRestore& files, int fd, const std::string& restorePath,
                  const json& node) {
  if (stringMember(node, "type") != "file") return;
  const json* items = member(node, "extended_attributes");
  if (!items || !items->is_array()) return;
  const size_t prefixLength = std::strlen(platform::kStreamAttributePrefix);
  for (const json& item : *items) {
    if (!item.is_object()) continue;
    const std::string name = stringMember(item, "name");
    // Only the attributes that stand for named streams come back: others (security labels,
    // ACLs, whatever another client recorded) are not ours to set.
    if (name.size() <= prefixLength ||
        name.compare(0, prefixLength, platform::kStreamAttributePrefix) != 0 ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    const Bytes value = base64Decode(stringMember(item, "value"));
    if (files.setAttribute(fd, name, value.data(), value.size()) != 0) {
      Logger::instance().log(kCategory, LogWarning, "applyFileMetadata: failed opening ADS '%s:%s'",
                             restorePath.c_str(), name.c_str() + prefixLength);
    }
  }
}

}  // namespace

bool parseNodeTime(std::string_view text, struct timespec* out) {
  const std::optional<struct timespec> moment =
      platform::parseRfc3339(text, platform::MissingZone::Utc);
  if (!moment) return false;
  *out = *moment;
  return true;
}

std::optional<uint32_t> nodePermissionBits(const json& node) {
  const json* mode = member(node, "mode");
  if (!mode || !mode->is_number()) return std::nullopt;
  uint64_t value = 0;
  if (mode->is_number_unsigned()) {
    value = mode->get<uint64_t>();
  } else if (mode->is_number_integer()) {
    value = static_cast<uint64_t>(mode->get<int64_t>());
  } else {
    value = static_cast<uint64_t>(mode->get<double>());
  }
  uint32_t bits = static_cast<uint32_t>(value & 0777);
  if (value & kNodeModeSetuid) bits |= S_ISUID;
  if (value & kNodeModeSetgid) bits |= S_ISGID;
  if (value & kNodeModeSticky) bits |= S_ISVTX;
  return bits;
}

NodeOwnership nodeOwnership(const json& node) {
  NodeOwnership owner;
  if (auto uid = unsignedMember(node, "uid"); uid && *uid < static_cast<uint32_t>(-1)) {
    owner.uid = static_cast<uid_t>(*uid);
  }
  if (auto gid = unsignedMember(node, "gid"); gid && *gid < static_cast<uint32_t>(-1)) {
    owner.gid = static_cast<gid_t>(*gid);
  }
  return owner;
}

void applyFileMetadata(platform::FileRestore& files, int fd, const std::string& restorePath,
                       const json& node) {
  applyStreams(files, fd, restorePath, node);

  struct timespec mtime {};
  if (parseNodeTime(stringMember(node, "mtime"), &mtime)) files.setLastWriteTime(fd, mtime);

  // Giving a file away is for the administrator only; an ordinary user's restore keeps its own
  // ownership instead of failing on every file.
  if (const NodeOwnership owner = nodeOwnership(node); owner.any() && files.runningAsRoot()) {
    files.setOwner(fd, owner.uid, owner.gid);
  }

  if (const auto bits = nodePermissionBits(node)) files.setPermissions(fd, *bits);
}

void applySymlinkMetadata(platform::FileRestore& files, int dirFd, const std::string& name,
                          const json& node) {
  if (const NodeOwnership owner = nodeOwnership(node); owner.any() && files.runningAsRoot()) {
    files.setLinkOwner(dirFd, name, owner.uid, owner.gid);
  }
  struct timespec mtime {};
  if (parseNodeTime(stringMember(node, "mtime"), &mtime)) {
    files.setLinkLastWriteTime(dirFd, name, mtime);
  }
}

}  // namespace brimlow
