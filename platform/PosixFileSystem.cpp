#include "platform/FileSystem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace brimlow::platform {
namespace {

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int append(const uint8_t* data, size_t size) override {
    return writeAllToDescriptor(fd_, data, size);
  }

  int sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

  int close() override {
    if (fd_ < 0) return 0;
    int fd = fd_;
    fd_ = -1;
    // close(2) must not be retried on EINTR: the descriptor is gone either way.
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int syncFolder(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a folder; the rename itself has happened.
    if (errno != EINVAL && errno != ENOTSUP) rc = errno;
    break;
  }
  ::close(fd);
  return rc;
}

class PosixFileSystem final : public FileSystem {
 public:
  int createNewFile(const std::string& path, std::unique_ptr<WritableFile>* file) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // The mode given to open passes through the umask; this one must not depend on it. A file
    // system without Unix modes refuses the call, and the file stays as it makes it.
    ::fchmod(fd, 0400);
    *file = std::make_unique<PosixWritableFile>(fd);
    return 0;
  }

  int renameReplace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return syncFolder(std::filesystem::path(to).parent_path().string());
  }

  int removeFile(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }
};

}  // namespace

FileSystem& FileSystem::real() {
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

int writeAllToDescriptor(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    errno = 0;
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return errno != 0 ? errno : EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string errnoText(int err) {
  // strerrordesc_np gives the untranslated text: log lines and error details must not change
  // with the user's language settings.
  const char* text = ::strerrordesc_np(err);
  return text ? std::string(text) : "Unknown error " + std::to_string(err);
}

}  // namespace brimlow::platform
