#include "platform/DataFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/PathOverride.h"
#include "platform/UserFolders.h"

namespace brimlow::platform {
namespace {

PathOverride& dataFolderOverride() {
  static PathOverride folder;
  return folder;
}

// The program's own folder below the user's data folder; none without that.
std::filesystem::path programFolderIn(const std::filesystem::path& dataHome) {
  return dataHome.empty() ? dataHome : dataHome / "brimlow";
}

// The folder itself is the user's alone, whatever an earlier version or the umask left; the
// folders above it are the system's business.
bool makePrivateFolder(const std::filesystem::path& folder) {
  if (!createPrivateFolder(folder)) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) != 0700 && st.st_uid == ::getuid()) ::chmod(folder.c_str(), 0700);
  return true;
}

// rename(2) that never replaces `to`: 0, EEXIST, or the errno of the failing call (EXDEV
// across file systems).
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

int syncFolderOf(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The copy is written under a name of its own beside `to` and takes the name `to` only once it
// is whole and synced; the original goes only after that name is synced in its folder. A kill
// or a power cut at any point leaves the original in place, never a part of it under the name
// that the next start would take for the whole file.
int copyFileExclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::filesystem::path part(to.native() + ".part");
  ::unlink(part.c_str());  // what a copy that was cut short left
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  const int out =
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  std::vector<uint8_t> buffer(1 << 16);
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if ((err = writeAllToDescriptor(out, buffer.data(), size_t(n))) != 0) break;
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0) err = renameNoReplace(part, to);
  if (err != 0) {
    ::unlink(part.c_str());
    return err;
  }
  if ((err = syncFolderOf(to)) != 0) return err;  // both names stay: nothing is lost
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::filesystem::path defaultDataFolder(const std::optional<std::string>& xdgDataHome,
                                        const std::optional<std::string>& home) {
  return programFolderIn(userBaseFolder(xdgDataHome, home, ".local/share"));
}

std::filesystem::path dataFolder() {
  std::filesystem::path folder = dataFolderOverride().get();
  if (folder.empty()) folder = programFolderIn(userDataHome());
  if (folder.empty() || !makePrivateFolder(folder)) return {};
  return folder;
}

void setDataFolder(const std::filesystem::path& folder) {
  dataFolderOverride().set(folder);
}

bool createPrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !createPrivateFolder(parent)) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makePrivateFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Nobody holds a lock on a file that did not exist a moment ago: its descriptor may be
    // used, to undo what a umask took off 0600.
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 &&
                    ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    return ok;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 07777) == 0600) return true;
  // Without following a link put in its place meanwhile; glibc changes the mode through a
  // path-only descriptor, whose closing releases no lock.
  return ::fchmodat(AT_FDCWD, file.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0;
}

void moveFileAside(const std::filesystem::path& file, const std::filesystem::path& aside) {
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    // Another volume: copy; the caller's truncating open starts the new file.
    std::filesystem::copy_file(file, aside, std::filesystem::copy_options::overwrite_existing, ec);
  }
}

bool narrowToOwner(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return true;
  return makePrivateFile(file);
}

bool removeFolderTree(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & S_IRWXU) != S_IRWXU) {
      ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
    }
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      entries.push_back(entry.path());
    for (const std::filesystem::path& entry : entries) removeFolderTree(entry);
  }
  std::error_code ec;
  std::filesystem::remove(folder, ec);
  return !ec && ::lstat(folder.c_str(), &st) != 0;
}

int moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int err = renameNoReplace(from, to);
  return err == EXDEV ? copyFileExclusive(from, to) : err;
}

}  // namespace brimlow::platform
