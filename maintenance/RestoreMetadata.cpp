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

void applyAttributes(platform::FileRestore& files, int fd, const std::string& restorePath,
                     const RestoreNode& node) {
  for (const auto& [name, value] : node.attributes()) {
    if (int err = files.setAttribute(fd, name, value.data(), value.size()); err != 0) {
      Logger::instance().log(kCategory, LogWarning,
                             "applyFileMetadata: extended attribute '%s' of '%s' not restored: %s",
                             name.c_str(), restorePath.c_str(), platform::errnoText(err).c_str());
    }
  }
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
  applyAttributes(files, fd, restorePath, node);

  if (node.hasTime()) files.setLastWriteTime(fd, node.time());

  // Giving a file away is for the administrator only; an ordinary user's restore keeps its own
  // ownership instead of failing on every file.
  if (const NodeOwnership owner{node.uid(), node.gid()}; owner.any() && files.runningAsRoot()) {
    files.setOwner(fd, owner.uid, owner.gid);
  }

  if (node.hasPermissions()) files.setPermissions(fd, node.permissions());
}

void applyFileMetadata(platform::FileRestore& files, int fd, const std::string& restorePath,
                       const json& node) {
  applyFileMetadata(files, fd, restorePath, restoreNodeFromJson(node));
}

void applySymlinkMetadata(platform::FileRestore& files, int dirFd, const std::string& name,
                          const RestoreNode& node) {
  if (const NodeOwnership owner{node.uid(), node.gid()}; owner.any() && files.runningAsRoot()) {
    files.setLinkOwner(dirFd, name, owner.uid, owner.gid);
  }
  if (node.hasTime()) files.setLinkLastWriteTime(dirFd, name, node.time());
}

}  // namespace brimlow
