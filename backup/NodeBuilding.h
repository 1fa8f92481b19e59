#pragma once
// The tree nodes the walk builds for files, folders, symbolic links and special files,
// from the metadata read through platform::FileMetadata (backup/MetadataCapture.h has the
// pieces).

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backup/NodeText.h"
#include "core/ResticResult.h"

namespace brimlow {

namespace platform {
class FileMetadata;
struct FileStatus;
}  // namespace platform

// The nodes of a symbolic link, a regular file and a folder as node texts without "name"
// (added as a node is stored), built from the status the walk has already read: the link's own
// status for a link, the status following links otherwise; nullptr when it could not be read
// (owner 0, mode 0666 for a file, no attributes, as each piece falls back). The extended attributes of a file or folder are read
// through `meta` (extendedAttributesText), and each one that cannot be recorded is a WARNING
// line of category "ResticRepository". A folder's node gets its "subtree" once its tree is
// stored. A link's extended attributes are not recorded (nor by the reference client): the
// system keeps none of the user's on a link.
NodeText symlinkNodeText(const platform::FileStatus* own, const std::string& time,
                         const std::string& target);
NodeText fileNodeText(const std::filesystem::path& path, const platform::FileStatus* status,
                      const std::string& time, uint64_t size, platform::FileMetadata* meta);
NodeText dirNodeText(const std::filesystem::path& path, const platform::FileStatus& status,
                     const std::string& time, platform::FileMetadata* meta);

// The format's node type of a FIFO ("fifo"), a character device ("chardev") or a block device
// ("dev"); nullptr for any other st_mode. A socket has none: it is nothing without the program
// serving it, and the reference client passes it over too.
const char* specialNodeType(uint32_t mode);
// The node of a FIFO or a device node with this status (nothing of it is ever opened): what a
// file's node holds but its size and content, the type's bit in "mode", and for a device
// "device", the device number it stands for (st_rdev as the system encodes it).
NodeText specialNodeText(const std::filesystem::path& path, const platform::FileStatus& status,
                         const std::string& time, platform::FileMetadata* meta);

// The value of a string member, or "" when it is absent or not a string.
std::string nodeStringField(const nlohmann::json& node, const char* key);

}  // namespace brimlow
