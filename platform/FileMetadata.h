#pragma once
// What a backup records about a file-system entry besides its content: status, extended
// attributes and link targets, read through one interface so that tests can feed values no
// local file system produces (creation times, attribute bits and file ids as a Windows volume
// reports them) and fail any call with a chosen errno.
//
// The repository format was shaped by Windows, so some values take Windows' form here:
//   - times are file times (100-ns ticks since 1601-01-01 UTC, platform/Time.h), with the
//     nanoseconds below the tick beside them;
//   - the attribute bits are derived from the mode and the name (deriveFileAttributes);
//   - a named stream is the extended attribute "user.ads.<stream>" of older snapshots; today
//     every attribute the system lists is recorded under its full name, of every namespace.
//
// Every method returns 0 on success or the errno value of the call that failed, taken right
// after that call; the outputs are then left unspecified. Paths are byte strings, as for
// platform::FileSystem: they hold the entry's own bytes and reach the system unchanged (a name
// need not be UTF-8). Implementations keep no state between calls and are safe to use from any
// number of threads at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileStatus.h"

namespace brimlow::platform {

// Windows file attribute bits, as far as they can be derived on this platform.
inline constexpr uint32_t kFileAttributeReadonly = 0x1;
inline constexpr uint32_t kFileAttributeHidden = 0x2;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// The attribute bits Windows would show for an entry with this st_mode and file name:
// READONLY without the owner-write bit, HIDDEN for a name that starts with "." (but not "." or
// ".." themselves), DIRECTORY for folders, ARCHIVE for regular files, REPARSE_POINT for
// symbolic links, and NORMAL when none of these applies.
uint32_t deriveFileAttributes(uint32_t mode, std::string_view fileName);

class FileMetadata {
 public:
  virtual ~FileMetadata() = default;

  // The process-wide POSIX implementation. Never destroyed.
  static FileMetadata& real();

  // The entry's status, every member set (statx with the birth time; stat/lstat where statx is
  // unavailable, which leaves the birth time out). With `followLinks` a symbolic link reports
  // its target, otherwise the link itself.
  virtual int status(const std::string& path, bool followLinks, FileStatus* out) = 0;

  // The full names of the entry's extended attributes, of every namespace the system shows
  // this process, in the order in which the file system lists them (listxattr). A file system
  // without extended attributes fails with ENOTSUP.
  virtual int listAttributes(const std::string& path, bool followLinks,
                             std::vector<std::string>* names) = 0;

  // The whole value of the extended attribute `name` (its full name); ENODATA when the entry
  // has no such attribute.
  virtual int readAttribute(const std::string& path, bool followLinks,
                            const std::string& name, std::vector<uint8_t>* value) = 0;

  // The target of the symbolic link `path` exactly as stored (readlink); EINVAL when `path` is
  // not a link.
  virtual int readLinkTarget(const std::string& path, std::string* target) = 0;

  // A walk asks about every entry of a folder in turn, and a lookup of each whole path walks
  // every folder above it again (most of a metadata walk's time on a deep tree). openFolder
  // holds `dir` open so that statusIn and listAttributesIn look an entry of it up from there:
  // `folder` is what openFolder returned, `path` the entry's whole path (dir and its name),
  // and the answers are those of status and listAttributes. -1 means no folder (the whole path
  // is used), which is what an implementation without handles returns, and what the
  // callers pass on when a folder could not be opened. Every folder opened is closed with
  // closeFolder.
  virtual int openFolder(const std::string& dir);
  virtual void closeFolder(int folder);
  virtual int statusIn(int folder, const std::string& path, bool followLinks,
                       FileStatus* out);
  virtual int listAttributesIn(int folder, const std::string& path, bool followLinks,
                               std::vector<std::string>* names);
};

}  // namespace brimlow::platform
