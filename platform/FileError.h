#pragma once
// The categories of a failed file call, shared by the file-system interface
// (platform/FileSystem.h) and the engine's results, which keep the category of the call that
// failed so that a caller can tell "not found" from a real error without asking the disk again.

#include <cstdint>

namespace brimlow::platform {

// What a failed file call means to a caller that acts on the reason.
enum class FileErrorKind : uint8_t {
  None,           // success
  NotFound,       // nothing has the path: a name on the way is missing, or is not a folder
  AlreadyExists,  // something already has the name
  Refused,        // the system allows no such change here: no permission, a read-only mount
  Other,          // anything else: I/O, space, limits
};
// The category of an errno value returned by a FileSystem method (None for 0).
FileErrorKind fileErrorKind(int err);
inline bool isNotFound(int err) { return fileErrorKind(err) == FileErrorKind::NotFound; }

}  // namespace brimlow::platform
