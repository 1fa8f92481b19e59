#pragma once
// What the system says about one file-system entry: the one status record of the platform
// layer. Every interface that looks at entries answers with it (platform/FileSystem.h for
// repository files and a source's open files, platform/FileMetadata.h for a backup's entries,
// platform/FileRestore.h for a restore's target), and each says in its header which members
// its calls set. Plain data, copied freely; the helpers keep no state.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>

namespace brimlow::platform {

// The kind of an entry, as far as the engine tells kinds apart.
enum class FileType : uint8_t { Regular, Folder, Symlink, Other };

// The type of an st_mode.
inline FileType fileTypeOfMode(uint32_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Folder;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

struct FileStatus {
  uint32_t mode = 0;  // st_mode: file type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t deviceId = 0;   // st_dev
  uint64_t inode = 0;      // st_ino
  uint64_t linkCount = 0;  // st_nlink
  uint64_t size = 0;
  uint64_t device = 0;     // st_rdev: the device a character or block device node stands for
  int64_t lastWriteTime = 0;            // st_mtim as a file time (100-ns ticks)
  uint32_t lastWriteSubTick = 0;        // st_mtim's nanoseconds below that tick (0-99)
  std::optional<int64_t> creationTime;  // birth time as a file time, when the file system has one
  uint32_t fileAttributes = 0;          // Windows attribute bits (deriveFileAttributes)

  FileType type() const { return fileTypeOfMode(mode); }
  bool isRegular() const { return S_ISREG(mode); }
  bool isFolder() const { return S_ISDIR(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
  // The permission bits with setuid, setgid and sticky (07777).
  uint32_t permissions() const { return mode & 07777; }
};

// The status of an entry from a stat record (stat, lstat, fstat): everything but the birth time
// (left out) and the attribute bits (which need the name).
void statusFromStat(const struct stat& st, FileStatus* out);

// The status's last-write time to the nanosecond.
struct timespec lastWriteInstant(const FileStatus& status);

}  // namespace brimlow::platform
