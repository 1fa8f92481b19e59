/*
 * Carries out the single steps of a restore on POSIX: making, inspecting, renaming and removing
 * entries and setting their metadata. Most calls take an open folder descriptor and a name, so a
 * walk starts at openTarget, goes down through openDirectory, and hands the descriptors to the
 * later calls. Operations that can fail return 0 or an errno value and write their output
 * parameter on success only. Descriptors handed out belong to the caller, who ends them with
 * close.
 */
#include "platform/FileRestore.h"

#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace brimlow::platform {

namespace {

// open(2) may be interrupted by a signal before it does anything; it is then safe to repeat.
int openAtRetrying(int dirFd, const char* name, int flags, mode_t mode, int* fd) {
  int result;
  do {
    result = ::openat(dirFd, name, flags, mode);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return errno;
  *fd = result;
  return 0;
}

// Reads errno right after the call that produced rc, so nothing that may change errno can come
// between the two.
int statusCode(int rc) { return rc == 0 ? 0 : errno; }

class PosixFileRestore final : public FileRestore {
 public:
  int openTarget(const std::string& path, int* fd) override {
    // O_NOFOLLOW is absent here, unlike in openDirectory: the target folder may itself be a
    // symbolic link.
    return openAtRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd);
  }

  // O_NOFOLLOW guards the last path component only, so name has to be a single component for a
  // link to be refused at every level.
  int openDirectory(int dirFd, const std::string& name, int* fd) override {
    return openAtRetrying(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                          fd);
  }

  int makeDirectory(int dirFd, const std::string& name, uint32_t mode) override {
    // The umask still narrows the mode: 0777 under umask 022 gives 0755. Exact bits need
    // setPermissions afterwards.
    return statusCode(::mkdirat(dirFd, name.c_str(), static_cast<mode_t>(mode)));
  }

  int entryStatus(int dirFd, const std::string& name, FileStatus* out) override {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    statusFromStat(st, out);
    return 0;
  }

  int removeEntry(int dirFd, const std::string& name, bool directory) override {
    return statusCode(::unlinkat(dirFd, name.c_str(), directory ? AT_REMOVEDIR : 0));
  }

  int renameEntry(int dirFd, const std::string& from, const std::string& to) override {
    return statusCode(::renameat(dirFd, from.c_str(), dirFd, to.c_str()));
  }

  int createFile(int dirFd, const std::string& name, uint32_t mode, int* fd) override {
    // O_EXCL makes an existing name fail with EEXIST, even a dangling link, so nothing is
    // overwritten. The returned descriptor stays writable even when mode is 0400.
    return openAtRetrying(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode), fd);
  }

  int openExistingFile(int dirFd, const std::string& name, int* fd) override {
    int opened = -1;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one; both can happen before the type is known.
    if (int err =
            openAtRetrying(dirFd, name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, &opened);
        err != 0) {
      return err;
    }
    // The type is checked on the open descriptor, not the name, so the entry cannot be swapped
    // between check and use. Anything but a regular file gives EINVAL.
    struct stat st {};
    int err = ::fstat(opened, &st) != 0 ? errno : 0;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    if (err != 0) {
      ::close(opened);
      return err;
    }
    *fd = opened;
    return 0;
  }

  int writeAll(int fd, const uint8_t* data, size_t size) override {
    return writeAllToDescriptor(fd, data, size);
  }

  int sync(int fd) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  // Called once even on EINTR: Linux has released the descriptor by then, and a repeat could close
  // one that another thread just received.
  int close(int fd) override { return statusCode(::close(fd)); }

  int descriptorStatus(int fd, FileStatus* out) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    statusFromStat(st, out);
    return 0;
  }

  int setAttribute(int fd, const std::string& name, const uint8_t* value, size_t size) override {
    return statusCode(::fsetxattr(fd, name.c_str(), value, size, 0));
  }

  int setLastWriteTime(int fd, const struct timespec& mtime) override {
    // Index 0 is the access time, which UTIME_OMIT leaves as it is; index 1 is the modification
    // time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return statusCode(::futimens(fd, times));
  }

  // Changing the owner can clear the set-user-ID and set-group-ID bits, so a mode that carries
  // them must be set after this.
  int setOwner(int fd, uid_t uid, gid_t gid) override { return statusCode(::fchown(fd, uid, gid)); }

  int setPermissions(int fd, uint32_t mode) override {
    return statusCode(::fchmod(fd, static_cast<mode_t>(mode)));
  }

  int createSymlink(const std::string& target, int dirFd, const std::string& name) override {
    return statusCode(::symlinkat(target.c_str(), dirFd, name.c_str()));
  }

  int setLinkLastWriteTime(int dirFd, const std::string& name,
                           const struct timespec& mtime) override {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return statusCode(::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
  }

  int setLinkOwner(int dirFd, const std::string& name, uid_t uid, gid_t gid) override {
    return statusCode(::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
  }

  // mode holds the file type bits along with the permissions; device matters only for character
  // and block devices.
  int createNode(int dirFd, const std::string& name, uint32_t mode, uint64_t device) override {
    return statusCode(
        ::mknodat(dirFd, name.c_str(), static_cast<mode_t>(mode), static_cast<dev_t>(device)));
  }

  int setEntryAttribute(int dirFd, const std::string& name, const std::string& attribute,
                        const uint8_t* value, size_t size) override {
    // The kernel has no call that takes a folder descriptor and a name (before Linux 6.13); the
    // folder's own entry in /proc stands for the descriptor, so the name is still looked up in
    // the open folder and never anywhere a path would lead.
    const std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
    return statusCode(::lsetxattr(path.c_str(), attribute.c_str(), value, size, 0));
  }

  int setEntryPermissions(int dirFd, const std::string& name, uint32_t mode) override {
    return statusCode(
        ::fchmodat(dirFd, name.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW));
  }

  int createHardLink(const std::string& existing, int dirFd, const std::string& name) override {
    // With flags 0 a symbolic link at existing gets the second name itself, not the file it points
    // to.
    return statusCode(::linkat(AT_FDCWD, existing.c_str(), dirFd, name.c_str(), 0));
  }

  bool runningAsRoot() override {
    // Asked for every restored file; the effective uid of a running restore does not change.
    static const bool root = ::geteuid() == 0;
    return root;
  }
};

}  // namespace

FileRestore& FileRestore::real() {
  // Never deleted, so the reference stays valid while other static objects are destroyed at exit.
  static PosixFileRestore* instance = new PosixFileRestore();
  return *instance;
}

}  // namespace brimlow::platform
