/*
 * Recreates FIFOs and device nodes through one table that maps a node's type to its file type and
 * log name. The same lookup answers isSpecialNodeType and steers restoreSpecialNode, which returns
 * nothing: a node that cannot be created or moved into place shows only as a logged warning.
 */
#include "maintenance/FifoAndDeviceRestore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "core/Logger.h"
#include "maintenance/RestoreFileContent.h"
#include "maintenance/RestoreMetadata.h"
#include "maintenance/RestoreWalk.h"
#include "platform/FileSystem.h"

namespace brimlow {
namespace {

const char* const kCategory = "ResticRepositoryAccessor";
constexpr int kTempNameAttempts = 16;

struct SpecialKind {
  const char* type;   // the node's "type"
  uint32_t fileType;  // its st_mode file type
  const char* what;   // its name in log lines
};
constexpr SpecialKind kKinds[] = {
    {"fifo", S_IFIFO, "FIFO"},
    {"chardev", S_IFCHR, "character device"},
    {"dev", S_IFBLK, "block device"},
};

// Points into the static table, so the result stays valid; null means the type is not handled
// here.
const SpecialKind* kindOf(const std::string& type) {
  for (const SpecialKind& kind : kKinds) {
    if (type == kind.type) return &kind;
  }
  return nullptr;
}

void warnNotMade(const SpecialKind& kind, const std::string& restorePath,
                 const std::string& reason) {
  Logger::instance().log(kCategory, LogWarning, "restoreTreeRecursive: %s '%s' not restored: %s",
                         kind.what, restorePath.c_str(), reason.c_str());
}

}  // namespace

bool isSpecialNodeType(const std::string& type) { return kindOf(type) != nullptr; }

void restoreSpecialNode(RestoreContext& context, const RestoreDirectory& directory,
                        const std::string& name, const std::string& restorePath,
                        const RestoreNode& node) {
  const SpecialKind* kind = kindOf(node.type());
  if (kind == nullptr) return;
  platform::FileRestore& files = context.files;
  bool replacesExisting = false;
  if (keepsExistingEntry(context, directory.fd(), name, restorePath, node, &replacesExisting)) {
    return;
  }

  // Until its own permissions are set last, a node with known permissions is the owner's alone.
  const uint32_t mode = kind->fileType | (node.hasPermissions() ? 0600 : 0666);
  // A FIFO has no device number, so whatever its node records is ignored.
  const uint64_t device = kind->fileType == S_IFIFO ? 0 : node.device();
  std::string tempName;
  // Starting at EEXIST lets the loop run its first attempt; afterwards only a name collision leads
  // to another try with a fresh name. Success or a different error ends it, and 16 collisions
  // leave EEXIST to be reported below.
  int err = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && err == EEXIST; ++attempt) {
    tempName = restoreTempName();
    err = files.createNode(directory.fd(), tempName, mode, device);
  }
  if (err != 0) {
    warnNotMade(*kind, restorePath, platform::errnoText(err));
    return;
  }
  // Done before the move, so the final name does not show a node still waiting for its metadata.
  applyEntryMetadata(files, directory.fd(), tempName, restorePath, node);
  const RestoreEntry entry{directory.fd(), name, restorePath};
  if (VoidResult moved = moveIntoPlace(files, entry, tempName); !moved.ok) {
    // The failed move would otherwise leave the temporary node behind in the folder.
    files.removeEntry(directory.fd(), tempName, false);
    warnNotMade(*kind, restorePath, moved.error.message + ": " + moved.error.detail);
  }
}

}  // namespace brimlow
