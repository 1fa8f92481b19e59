#include "platform/FileMetadata.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/Time.h"

namespace brimlow::platform {

uint32_t deriveFileAttributes(uint32_t mode, std::string_view fileName) {
  uint32_t attributes = 0;
  if ((mode & S_IWUSR) == 0) attributes |= kFileAttributeReadonly;
  if (!fileName.empty() && fileName[0] == '.' && fileName != "." && fileName != "..") {
    attributes |= kFileAttributeHidden;
  }
  if (S_ISDIR(mode)) attributes |= kFileAttributeDirectory;
  if (S_ISREG(mode)) attributes |= kFileAttributeArchive;
  if (S_ISLNK(mode)) attributes |= kFileAttributeReparsePoint;
  return attributes != 0 ? attributes : kFileAttributeNormal;
}

namespace {

// An attribute list or value may change between asking for its size and reading it; after this
// many rounds of ERANGE the entry is reported as unreadable.
constexpr int kSizeRetries = 8;

int64_t fileTimeOf(const struct statx_timestamp& t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return fileTimeFromTimespec(ts);
}

void setLastWrite(FileStatus* out, time_t seconds, long nanoseconds) {
  const struct timespec ts {seconds, nanoseconds};
  out->lastWriteTime = fileTimeFromTimespec(ts);
  out->lastWriteSubTick = static_cast<uint32_t>(nanoseconds % 100);
}

// The entry's own name within its folder: the end of its whole path. A pointer into `path`.
const char* nameInFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

int statWithoutStatx(int folder, const char* path, bool followLinks, FileStatus* out) {
  struct stat st {};
  if (::fstatat(folder, path, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  statusFromStat(st, out);
  return 0;
}

// `path` relative to `folder` (AT_FDCWD: as it stands).
int statEntry(int folder, const char* path, bool followLinks, FileStatus* out) {
  struct statx stx {};
  int flags = AT_NO_AUTOMOUNT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(folder, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    // Old kernels lack statx, and some container filters refuse it with EPERM (a path lookup
    // never fails with EPERM); plain stat then still answers everything but the birth time.
    if (errno == ENOSYS || errno == EPERM) return statWithoutStatx(folder, path, followLinks, out);
    return errno;
  }
  out->mode = stx.stx_mode;
  out->uid = stx.stx_uid;
  out->gid = stx.stx_gid;
  out->deviceId = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out->inode = stx.stx_ino;
  out->linkCount = stx.stx_nlink;
  out->size = stx.stx_size;
  out->device = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  setLastWrite(out, static_cast<time_t>(stx.stx_mtime.tv_sec),
               static_cast<long>(stx.stx_mtime.tv_nsec));
  if (stx.stx_mask & STATX_BTIME) {
    out->creationTime = fileTimeOf(stx.stx_btime);
  } else {
    out->creationTime.reset();
  }
  return 0;
}

// The attribute list of `path` relative to `folder`, by the call that takes a folder (Linux
// 6.13; its number is the same on every architecture that has it), or by the whole path where
// that call does not exist. Its size when `list` is null, like listxattr.
#if defined(SYS_listxattrat)
constexpr long kListAttributesAt = SYS_listxattrat;
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr long kListAttributesAt = 465;
#else
constexpr long kListAttributesAt = -1;
#endif
std::atomic<bool> listAttributesAtMissing{kListAttributesAt < 0};

ssize_t listAttributeNames(int folder, const std::string& path, bool followLinks,
                       char* list, size_t size) {
  if (folder >= 0 && !listAttributesAtMissing.load(std::memory_order_relaxed)) {
    const ssize_t got = ::syscall(kListAttributesAt, folder, nameInFolder(path),
                                  followLinks ? 0 : AT_SYMLINK_NOFOLLOW, list, size);
    // An older kernel, or a container filter that refuses calls it does not know.
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return got;
    listAttributesAtMissing.store(true, std::memory_order_relaxed);
  }
  return followLinks ? ::listxattr(path.c_str(), list, size)
                     : ::llistxattr(path.c_str(), list, size);
}

class PosixFileMetadata final : public FileMetadata {
 public:
  int status(const std::string& path, bool followLinks, FileStatus* out) override {
    return statusIn(-1, path, followLinks, out);
  }

  int statusIn(int folder, const std::string& path, bool followLinks,
               FileStatus* out) override {
    int err = folder >= 0 ? statEntry(folder, nameInFolder(path), followLinks, out)
                          : statEntry(AT_FDCWD, path.c_str(), followLinks, out);
    if (err != 0) return err;
    out->fileAttributes = deriveFileAttributes(out->mode, nameInFolder(path));
    return 0;
  }

  int openFolder(const std::string& dir) override {
    // A handle for lookups only: it reads nothing, and the folder's permissions are checked
    // on each lookup as they would be for the whole path.
    for (;;) {
      const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 || errno != EINTR) return fd;
    }
  }

  void closeFolder(int folder) override {
    if (folder >= 0) ::close(folder);
  }

  int listAttributes(const std::string& path, bool followLinks,
                     std::vector<std::string>* names) override {
    return listAttributesIn(-1, path, followLinks, names);
  }

  int listAttributesIn(int folder, const std::string& path, bool followLinks,
                    std::vector<std::string>* names) override {
    std::vector<char> list;
    for (int attempt = 0;; ++attempt) {
      ssize_t size = listAttributeNames(folder, path, followLinks, nullptr, 0);
      if (size < 0) return errno;
      list.resize(static_cast<size_t>(size));
      if (size == 0) break;
      ssize_t got = listAttributeNames(folder, path, followLinks, list.data(), list.size());
      if (got >= 0) {
        list.resize(static_cast<size_t>(got));
        break;
      }
      if (errno != ERANGE || attempt + 1 >= kSizeRetries) return errno;
    }
    names->clear();
    // The list is a run of NUL-terminated names.
    size_t begin = 0;
    while (begin < list.size()) {
      size_t end = begin;
      while (end < list.size() && list[end] != '\0') ++end;
      if (end > begin) names->emplace_back(list.data() + begin, end - begin);
      begin = end + 1;
    }
    return 0;
  }

  int readAttribute(const std::string& path, bool followLinks, const std::string& name,
                    std::vector<uint8_t>* value) override {
    for (int attempt = 0;; ++attempt) {
      ssize_t size = followLinks ? ::getxattr(path.c_str(), name.c_str(), nullptr, 0)
                                 : ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      if (size < 0) return errno;
      value->resize(static_cast<size_t>(size));
      if (size == 0) return 0;
      ssize_t got =
          followLinks ? ::getxattr(path.c_str(), name.c_str(), value->data(), value->size())
                      : ::lgetxattr(path.c_str(), name.c_str(), value->data(), value->size());
      if (got >= 0) {
        value->resize(static_cast<size_t>(got));
        return 0;
      }
      if (errno != ERANGE || attempt + 1 >= kSizeRetries) return errno;
    }
  }

  int readLinkTarget(const std::string& path, std::string* target) override {
    // readlink does not say how long the target is; a result that fills the buffer may have
    // been cut, so the buffer grows until the target fits with room to spare.
    std::vector<char> buffer(256);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) < buffer.size()) {
        target->assign(buffer.data(), static_cast<size_t>(n));
        return 0;
      }
      if (buffer.size() >= (1u << 20)) return ENAMETOOLONG;
      buffer.resize(buffer.size() * 2);
    }
  }
};

}  // namespace

int FileMetadata::openFolder(const std::string& /*dir*/) { return -1; }

void FileMetadata::closeFolder(int /*folder*/) {}

int FileMetadata::statusIn(int /*folder*/, const std::string& path, bool followLinks,
                           FileStatus* out) {
  return status(path, followLinks, out);
}

int FileMetadata::listAttributesIn(int /*folder*/, const std::string& path,
                                   bool followLinks, std::vector<std::string>* names) {
  return listAttributes(path, followLinks, names);
}

FileMetadata& FileMetadata::real() {
  static PosixFileMetadata* instance = new PosixFileMetadata();
  return *instance;
}

}  // namespace brimlow::platform
