/*
 * Turns a key into a lock file path, opens that file and holds a non-blocking flock on it. The
 * descriptor reaches fd_ only once the lock is held, and every failure path closes it first.
 */
#include "ui/SingleInstanceGuard.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/System.h"
#include "platform/UserFolders.h"

namespace brimlow {

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstanceGuard::lockFilePath(const std::string& key) {
  const std::string runtime = platform::userRuntimeFolder().string();
  if (!runtime.empty()) return runtime + "/" + key + ".lock";
  const std::optional<std::string> tmp = platform::environmentValue("TMPDIR");
  const std::string folder = tmp && !tmp->empty() ? *tmp : "/tmp";
  return folder + "/" + key + "-" + std::to_string(::getuid()) + ".lock";
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(const std::string& key) {
  return acquireFile(lockFilePath(key));
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquireFile(const std::string& path) {
  // One guard holds one lock: once it is held, further calls return First without looking at the
  // path.
  if (fd_ >= 0) return Outcome::First;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Outcome::Unavailable;
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file tested is the file locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return Outcome::Unavailable;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Outcome::AlreadyRunning : Outcome::Unavailable;
  }
  fd_ = fd;
  return Outcome::First;
}

}  // namespace brimlow
