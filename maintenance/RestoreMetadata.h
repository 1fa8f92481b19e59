#pragma once
// Gives a restored file, folder, FIFO, device node or symbolic link back what its tree node
// recorded, as far as this platform has it: the owner and group (only when running as root),
// the extended attributes of every namespace (the user's own, the named streams "user.ads.*" of
// older snapshots among them, file capabilities, "trusted.", POSIX ACLs: each one the system
// lets this process set), the last-write time to the nanosecond, and the permission bits
// including setuid, setgid and sticky. Creation times, Windows attribute bits and security
// descriptors have no counterpart here and are passed over.
//
// Metadata is best effort: nothing here fails; a refused change is at most logged (a WARNING
// naming the attribute, the path and the system's reason for each attribute refused). The order is
// fixed so that one change does not undo or block another: the owner first (a change of owner
// clears file capabilities, setuid and setgid), then the attributes (a file made read-only
// refuses them), then the time, then the permission bits. The content is written before any of
// it (a write clears capabilities too).
//
// Stateless; safe from any thread. Log lines use the category "ResticRepositoryAccessor".

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "maintenance/RestoreTree.h"

namespace brimlow {
namespace platform {
class FileRestore;
}

// The st_mode permission bits of a node's "mode" (the format's Go-style file mode: the low nine
// bits, setuid 1<<23, setgid 1<<22, sticky 1<<20); nullopt when "mode" is absent or not a
// number.
std::optional<uint32_t> nodePermissionBits(const nlohmann::json& node);

// The node's "uid" and "gid" when they are numbers; uid_t(-1) / gid_t(-1) otherwise.
struct NodeOwnership {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool any() const { return uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1); }
};
NodeOwnership nodeOwnership(const nlohmann::json& node);

// Applies the node's metadata to the open file or folder `fd`; `restorePath` names it in log
// lines. The form taking a document reads the node as maintenance/RestoreTree.h does.
void applyFileMetadata(platform::FileRestore& files, int fd, const std::string& restorePath,
                       const RestoreNode& node);
void applyFileMetadata(platform::FileRestore& files, int fd, const std::string& restorePath,
                       const nlohmann::json& node);

// The same for the entry `name` inside `dirFd`, which is not opened (a FIFO would wait for a
// writer, a device node would be opened through to its device): every change is made on the
// name, never following a link there.
void applyEntryMetadata(platform::FileRestore& files, int dirFd, const std::string& name,
                        const std::string& restorePath, const RestoreNode& node);

// The owner (when running as root) and the last-write time of the symbolic link `name` inside
// `dirFd`, set on the link itself.
void applySymlinkMetadata(platform::FileRestore& files, int dirFd, const std::string& name,
                          const RestoreNode& node);

}  // namespace brimlow
