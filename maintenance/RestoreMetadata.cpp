#include "maintenance/RestoreMetadata.h"

#include <sys/stat.h>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "platform/FileRestore.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

using nlohmann::json;

const char* const kCategory = "ResticRepositoryAccessor";

// Where the metadata goes: an open file or folder, or an entry inside an open folder that is
// never opened itself (a FIFO or a device node).
struct MetadataTarget {
  platform::FileRestore& files;
  int fd;                   // the entry, or the folder holding `name`
  const std::string* name;  // nullptr: `fd` is the entry

  int setOwner(uid_t uid, gid_t gid) const {
    return name ? files.setLinkOwner(fd, *name, uid, gid) : files.setOwner(fd, uid, gid);
  }
  int setAttribute(const std::string& attribute, const Bytes& value) const {
    return name ? files.setEntryAttribute(fd, *name, attribute, value.data(), value.size())
                : files.setAttribute(fd, attribute, value.data(), value.size());
  }
  int setLastWriteTime(const struct timespec& time) const {
    return name ? files.setLinkLastWriteTime(fd, *name, time) : files.setLastWriteTime(fd, time);
  }
  int setPermissions(uint32_t mode) const {
    return name ? files.setEntryPermissions(fd, *name, mode) : files.setPermissions(fd, mode);
  }
};

void applyMetadata(const MetadataTarget& target, const std::string& restorePath,
                   const RestoreNode& node) {
  // Giving a file away is for the administrator only; an ordinary user's restore keeps its own
  // ownership instead of failing on every file. First: a change of owner clears the file's
  // capabilities (and its setuid and setgid bits), which come back below.
  if (const NodeOwnership owner{node.uid(), node.gid()};
      owner.any() && target.files.runningAsRoot()) {
    target.setOwner(owner.uid, owner.gid);
  }

  // Every attribute recorded, whatever its namespace: the system refuses what this process may
  // not set (capabilities and "trusted." but as root), and each refusal is named. Before the
  // permission bits: a file made read-only refuses the attributes of an ordinary user's
  // restore. The permission bits set after an access ACL agree with it (the kernel keeps the
  // group bits and the ACL's mask one), and neither they nor the time clear a capability.
  for (const auto& [name, value] : node.attributes()) {
    if (int err = target.setAttribute(name, value); err != 0) {
      Logger::instance().log(kCategory, LogWarning,
                             "applyFileMetadata: extended attribute '%s' of '%s' not restored: %s",
                             name.c_str(), restorePath.c_str(), platform::errnoText(err).c_str());
    }
  }

  if (node.hasTime()) target.setLastWriteTime(node.time());

  if (node.hasPermissions()) target.setPermissions(node.permissions());
}

}  // namespace

std::optional<uint32_t> nodePermissionBits(const json& node) {
  const RestoreNode read = restoreNodeFromJson(node);
  if (!read.hasPermissions()) return std::nullopt;
  return read.permissions();
}

NodeOwnership nodeOwnership(const json& node) {
  const RestoreNode read = restoreNodeFromJson(node);
  return NodeOwnership{read.uid(), read.gid()};
}

void applyFileMetadata(platform::FileRestore& files, int fd, const std::string& restorePath,
                       const RestoreNode& node) {
  applyMetadata(MetadataTarget{files, fd, nullptr}, restorePath, node);
}

void applyFileMetadata(platform::FileRestore& files, int fd, const std::string& restorePath,
                       const json& node) {
  applyFileMetadata(files, fd, restorePath, restoreNodeFromJson(node));
}

void applyEntryMetadata(platform::FileRestore& files, int dirFd, const std::string& name,
                        const std::string& restorePath, const RestoreNode& node) {
  applyMetadata(MetadataTarget{files, dirFd, &name}, restorePath, node);
}

void applySymlinkMetadata(platform::FileRestore& files, int dirFd, const std::string& name,
                          const RestoreNode& node) {
  if (const NodeOwnership owner{node.uid(), node.gid()}; owner.any() && files.runningAsRoot()) {
    files.setLinkOwner(dirFd, name, owner.uid, owner.gid);
  }
  if (node.hasTime()) files.setLinkLastWriteTime(dirFd, name, node.time());
}

}  // namespace brimlow
