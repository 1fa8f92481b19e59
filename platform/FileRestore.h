#pragma once
// The file calls a restore makes, behind one interface so that tests can fail any of them with
// a chosen errno (see tests/maintenance/FaultyFileRestore.h).
//
// A restore must never write outside its target, whatever the snapshot or the target already
// holds. So every call below works on one name inside a folder that is already open (a folder
// descriptor), never on a path that the system would resolve component by component, and no
// call follows a symbolic link at that name: entries are looked at with lstat semantics, files
// and folders are opened with O_NOFOLLOW, and times and owners of links are set on the link.
// The only path-based call is createHardLink's source, whose result the caller verifies.
//
// Every method returns 0 on success or the errno value of the call that failed, taken right
// after that call. Names are single path components as the file system stores them (bytes; they
// need not be UTF-8). Descriptors returned by the methods belong to the caller, who closes them
// with close(). Implementations keep no state between calls and are safe to use from any number
// of threads at once; one descriptor is used by one thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/FileStatus.h"

namespace brimlow::platform {

class FileRestore {
 public:
  virtual ~FileRestore() = default;

  // The process-wide POSIX implementation. Never destroyed.
  static FileRestore& real();

  // Opens the restore's target folder itself by path (links in the path are followed: the
  // target is the caller's choice). Everything below it is reached through openDirectory.
  virtual int openTarget(const std::string& path, int* fd) = 0;
  // Opens the folder `name` inside `dirFd` for use as a folder descriptor; ELOOP or ENOTDIR
  // when the entry is a symbolic link or not a folder.
  virtual int openDirectory(int dirFd, const std::string& name, int* fd) = 0;
  // Creates the folder `name` inside `dirFd` with `mode` (before the umask); EEXIST when any
  // entry already has the name.
  virtual int makeDirectory(int dirFd, const std::string& name, uint32_t mode) = 0;
  // The entry `name` inside `dirFd` itself (a link reports the link): the members
  // statusFromStat sets.
  virtual int entryStatus(int dirFd, const std::string& name, FileStatus* out) = 0;
  // Removes the entry `name`: a file or a link (`directory` false) or an empty folder (true).
  virtual int removeEntry(int dirFd, const std::string& name, bool directory) = 0;
  // Moves `from` over `to`, both inside `dirFd`, in one step (renameat); an existing file or
  // link at `to` is replaced, a folder is not.
  virtual int renameEntry(int dirFd, const std::string& from, const std::string& to) = 0;

  // Creates the new file `name` for writing (O_CREAT|O_EXCL|O_NOFOLLOW); EEXIST when anything
  // already has the name. `mode` is given before the umask.
  virtual int createFile(int dirFd, const std::string& name, uint32_t mode, int* fd) = 0;
  // Opens the existing regular file `name` to change its metadata (O_RDONLY|O_NOFOLLOW,
  // without blocking on a FIFO); ELOOP for a link, EINVAL for anything but a regular file.
  virtual int openExistingFile(int dirFd, const std::string& name, int* fd) = 0;
  // Writes all `size` bytes, retrying interrupted and partial writes. A write that makes no
  // progress fails with the last errno (EIO when the system recorded none).
  virtual int writeAll(int fd, const uint8_t* data, size_t size) = 0;
  // Forces the file's data to the device (fsync).
  virtual int sync(int fd) = 0;
  // Closes the descriptor; its error says that written data may not have reached the file. Not
  // retried on EINTR: the descriptor is gone either way.
  virtual int close(int fd) = 0;
  // The open entry's own status (fstat), as entryStatus gives it.
  virtual int descriptorStatus(int fd, FileStatus* out) = 0;

  // Metadata of an open file or folder: an extended attribute (fsetxattr, created or
  // replaced), the last-write time with nanoseconds (futimens; the access time is left as it
  // is), the owner and group (fchown; uid_t(-1) / gid_t(-1) leave one unchanged) and the
  // permission bits including setuid, setgid and sticky (fchmod).
  virtual int setAttribute(int fd, const std::string& name, const uint8_t* value, size_t size) = 0;
  virtual int setLastWriteTime(int fd, const struct timespec& mtime) = 0;
  virtual int setOwner(int fd, uid_t uid, gid_t gid) = 0;
  virtual int setPermissions(int fd, uint32_t mode) = 0;

  // Creates the symbolic link `name` inside `dirFd` holding `target` verbatim (symlinkat).
  virtual int createSymlink(const std::string& target, int dirFd, const std::string& name) = 0;
  // The last-write time and the owner of the entry `name` itself, a link or anything else that
  // is not opened (utimensat and fchownat with AT_SYMLINK_NOFOLLOW).
  virtual int setLinkLastWriteTime(int dirFd, const std::string& name,
                                   const struct timespec& mtime) = 0;
  virtual int setLinkOwner(int dirFd, const std::string& name, uid_t uid, gid_t gid) = 0;

  // Creates the FIFO or device node `name` inside `dirFd` (mknodat): `mode` holds the file type
  // (S_IFIFO, S_IFCHR, S_IFBLK) and the permission bits (before the umask), `device` the
  // device number of a device node. EEXIST when anything already has the name; EPERM for a
  // device without the privilege to make one.
  virtual int createNode(int dirFd, const std::string& name, uint32_t mode, uint64_t device) = 0;
  // An extended attribute and the permission bits of the entry `name` itself, for entries that
  // must not be opened (a device node would be opened through to its device): lsetxattr on the
  // name below the open folder, fchmodat with AT_SYMLINK_NOFOLLOW (EOPNOTSUPP for a link).
  virtual int setEntryAttribute(int dirFd, const std::string& name, const std::string& attribute,
                                const uint8_t* value, size_t size) = 0;
  virtual int setEntryPermissions(int dirFd, const std::string& name, uint32_t mode) = 0;

  // Makes `name` inside `dirFd` a new hard link of the file at the absolute path `existing`
  // (linkat without AT_SYMLINK_FOLLOW). The caller checks the new entry's inode: the path is
  // resolved by the system and may no longer name the file it expects.
  virtual int createHardLink(const std::string& existing, int dirFd, const std::string& name) = 0;

  // Whether the process may give files away to other owners (effective uid 0).
  virtual bool runningAsRoot() = 0;
};

}  // namespace brimlow::platform
