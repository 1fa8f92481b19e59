#pragma once
// The metadata a backup writes into a tree node besides the content: times, mode, owner,
// attributes, hard-link identity, extended attributes and link targets. Each piece comes as the JSON
// value (or number) that goes into the node as it stands, and most also as the node text's
// member (NodeText), which is how the walk builds its nodes.
//
// Only the time can fail: without it the node cannot be written, so the caller reports the entry
// or skips it. Every other piece is recorded when it can be read and is simply left out (or
// falls back to a fixed value) when it cannot; a backup never fails because of it.
//
// Paths are byte strings handed to the file system unchanged (file names need not be UTF-8).
// `meta` replaces the real file system in tests; nullptr means platform::FileMetadata::real().
// The functions keep no state and may run on any thread; nothing here throws.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/NodeText.h"
#include "core/ResticResult.h"

namespace brimlow {
namespace platform {
class FileMetadata;
struct FileStatus;
}

// Mode bits of the nodes, in the repository format's convention (Go's file mode): the low nine
// bits are the permission bits, the special bits and the file type have bits of their own.
inline constexpr uint32_t kNodeModeDir = 0x80000000u;
inline constexpr uint32_t kNodeModeSymlink = 0x08000000u;
inline constexpr uint32_t kNodeModeSetuid = 1u << 23;
inline constexpr uint32_t kNodeModeSetgid = 1u << 22;
inline constexpr uint32_t kNodeModeSticky = 1u << 20;
inline constexpr uint32_t kNodeModeNamedPipe = 1u << 25;
inline constexpr uint32_t kNodeModeDevice = 1u << 26;      // block and character devices
inline constexpr uint32_t kNodeModeCharDevice = 1u << 21;  // with kNodeModeDevice

// The text of a node's "mtime", "atime" and "ctime" for an entry with this status: its
// last-write time in local time with offset, to the nanosecond (nine fraction digits), as the
// reference client keeps it.
std::string nodeTimeText(const platform::FileStatus& status);

// The entry's last-write time, following links (so a link whose target is missing fails), as
// nodeTimeText writes it. Failure: code 3 "Failed to read file metadata", detail the path, ": "
// and the system's text.
ResticResult<std::string> readFileTime(const std::filesystem::path& path,
                                       platform::FileMetadata* meta = nullptr);

// The node "mode" of a file: its permission and special bits (0644 gives 420; setuid, setgid
// and sticky map to their own bits), read following links. 438 (0666) when the status cannot
// be read.
uint32_t fileModeFor(const std::filesystem::directory_entry& entry,
                     platform::FileMetadata* meta = nullptr);
// The same for a folder: 511 (0777) when unreadable. The caller adds kNodeModeDir.
uint32_t dirModeFor(const std::filesystem::directory_entry& entry,
                    platform::FileMetadata* meta = nullptr);

// The node's "uid" and "gid": the entry's owner and group, of the link itself with
// `openLinkItself`, else following links. Both 0 when the status cannot be read.
struct NodeOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
NodeOwner readNodeOwner(const std::string& path, bool openLinkItself,
                        platform::FileMetadata* meta = nullptr);

// The permission and special bits of an st_mode in the node's mode convention.
uint32_t nodePermissionBits(uint32_t mode);

// The node's "generic_attributes" for an entry with this status (of the link itself or
// following links, as the node wants it), as compact JSON text: {"windows.creation_time":
// {"HighDateTime": signed high 32 bits, "LowDateTime": unsigned low 32 bits} (only when the file
// system knows the birth time), "windows.file_attributes": the attribute bits}. No security
// descriptor exists on this platform, so that key is never written.
std::string genericAttributesText(const platform::FileStatus& status);
// The same read from the entry: of the link itself with `openLinkItself`, else following links;
// JSON null when the entry's status cannot be read. `backupSemantics` is what a Windows handle
// needs to open a folder; folders open without it here, so it changes nothing.
nlohmann::json readGenericAttributes(const std::string& path, bool openLinkItself,
                                     bool backupSemantics, platform::FileMetadata* meta = nullptr);

// "inode" (st_ino), "device_id" (st_dev) and "links" (st_nlink) of a status following links,
// added to `node` only when the file has more than one link and both numbers are non-zero.
void addHardLinkInfo(NodeText& node, const platform::FileStatus& status);
// The same three as an object, read from the entry; JSON null when they are not added or the
// status cannot be read. The caller merges the keys into the node.
nlohmann::json readHardLinkInfo(const std::string& path, platform::FileMetadata* meta = nullptr);

// An extended attribute that a backup could not record, and why.
struct AttributeWarning {
  std::string name;    // the attribute's full name; "" when the list could not be read
  std::string reason;  // the system's text, or why the name cannot be stored
};

// The node's "extended_attributes" as compact JSON text, as the reference client writes them:
// one item {"name": the full name, "value": base64 of the value} per extended attribute the
// system lists for the entry, following links, in listing order, of every namespace: the user's
// own ("user.", the named streams of older snapshots, "user.ads.*", among them), file
// capabilities ("security.capability") and security labels, "trusted." (listed to root only)
// and the POSIX ACLs ("system.posix_acl_access", "system.posix_acl_default") in the kernel's
// binary form; "" when there is none. Left out and named in `warnings` (when given): an
// attribute that cannot be read, a name that is not UTF-8 (a JSON string cannot hold it, and a
// changed name would restore an attribute that never existed), and, as one warning without a
// name, a list that cannot be read. A file system
// without extended attributes, and an attribute removed between listing and reading, are no
// warning: there is nothing to record.
std::string extendedAttributesText(const std::filesystem::path& path,
                                   platform::FileMetadata* meta = nullptr,
                                   std::vector<AttributeWarning>* warnings = nullptr);
// The same as a JSON array; JSON null for "".
nlohmann::json readExtendedAttributes(const std::string& path,
                                      platform::FileMetadata* meta = nullptr,
                                      std::vector<AttributeWarning>* warnings = nullptr);

// The link-target keys of a symlink node for the target's raw bytes: "linktarget", the target
// as text (bytes that are not UTF-8 become U+FFFD), and, only when the target is not UTF-8,
// "linktarget_raw", the base64 of the exact bytes, from which restore recreates the link.
void addLinkTarget(NodeText& node, const std::string& target);
nlohmann::json linkTargetFields(const std::string& target);

}  // namespace brimlow
