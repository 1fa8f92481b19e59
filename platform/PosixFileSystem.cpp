#include "platform/FileSystem.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>


namespace brimlow::platform {
namespace {

// The one retry of interrupted calls: `call` returns -1 and sets errno on failure, as the
// system calls do.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  int append(const uint8_t* data, size_t size) override {
    return writeAllToDescriptor(fd_, data, size);
  }

  // One writev for a few parts (a blob's nonce, ciphertext and tag), resumed after a short
  // write where it stopped.
  int appendParts(const WritePart* parts, size_t count) override {
    // A pack's blobs come a few dozen at a time, three parts each.
    constexpr size_t kMaxParts = 128;
    if (count > kMaxParts) return WritableFile::appendParts(parts, count);
    struct iovec vectors[kMaxParts];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
      if (parts[i].size == 0) continue;
      vectors[used].iov_base = const_cast<uint8_t*>(parts[i].data);
      vectors[used].iov_len = parts[i].size;
      ++used;
    }
    size_t first = 0;
    while (first < used) {
      errno = 0;
      const ssize_t n = retryInterrupted([&] {
        return ::writev(fd_, vectors + first, static_cast<int>(used - first));
      });
      if (n < 0) return errno;
      if (n == 0) return errno != 0 ? errno : EIO;
      size_t written = static_cast<size_t>(n);
      while (first < used && written >= vectors[first].iov_len) {
        written -= vectors[first].iov_len;
        ++first;
      }
      if (written > 0) {
        vectors[first].iov_base = static_cast<uint8_t*>(vectors[first].iov_base) + written;
        vectors[first].iov_len -= written;
      }
    }
    return 0;
  }

  int sync() override { return retryInterrupted([&] { return ::fsync(fd_); }) == 0 ? 0 : errno; }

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

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  // A source file: `opened` is the status its open took, which the first status() hands out
  // (the open needed it, and a second fstat would be a system call for nothing), and a read
  // that fills its buffer asks for a larger read-ahead.
  PosixReadableFile(int fd, const struct stat& opened)
      : fd_(fd), opened_(opened), fresh_(true), hintWhenLong_(true) {}
  ~PosixReadableFile() override { ::close(fd_); }

  int status(FileStatus* status) override {
    if (fresh_) {
      fresh_ = false;
      statusFromStat(opened_, status);
      return 0;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    statusFromStat(st, status);
    return 0;
  }

  int read(uint8_t* data, size_t size, size_t* got) override {
    const ssize_t n = retryInterrupted([&] { return ::read(fd_, data, size); });
    if (n < 0) return errno;
    *got = static_cast<size_t>(n);
    if (hintWhenLong_) {
      // A file with more to come after a full first read is read on from here: the kernel may
      // read ahead further. Most files end within the first read (the backup's reads stop at
      // the listed size, so a small file fills its one read exactly), and the hint would be a
      // system call for nothing.
      hintWhenLong_ = false;
      if (*got == size && size != 0 && static_cast<uint64_t>(opened_.st_size) > size) {
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
      }
    }
    return 0;
  }

  int readAt(uint64_t offset, uint8_t* data, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = retryInterrupted([&] {
        return ::pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
      });
      if (n < 0) return errno;
      if (n == 0) return EIO;  // the file ended before the range did
      done += static_cast<size_t>(n);
    }
    return 0;
  }

 private:
  int fd_;
  struct stat opened_ {};
  bool fresh_ = false;
  bool hintWhenLong_ = false;
};

int syncFolderEntries(const std::string& folder) {
  const int fd = retryInterrupted([&] {
    return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0) return errno;
  int rc = 0;
  if (retryInterrupted([&] { return ::fsync(fd); }) != 0) {
    // Some file systems cannot sync a folder; what was done in it has happened all the same.
    if (errno != EINVAL && errno != ENOTSUP) rc = errno;
  }
  ::close(fd);
  return rc;
}

// 0 when `path` is a folder (links followed), else the errno of the stat or ENOTDIR.
int folderStatus(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

class PosixFileSystem final : public FileSystem {
 public:
  int openForReading(const std::string& path, ReadAccess access,
                     std::unique_ptr<ReadableFile>* file) override {
    const int fd = retryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return errno;
    if (access == ReadAccess::Sequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *file = std::make_unique<PosixReadableFile>(fd);
    return 0;
  }

  int openSourceFile(const std::string& path, std::unique_ptr<ReadableFile>* file) override {
    const int fd = retryInterrupted(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    // Of the flags the file was opened with only O_NONBLOCK is a status flag that F_SETFL
    // changes, so setting none clears it without asking for them first. Anything but a
    // regular file is never read: the caller only looks at its status.
    if (S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, 0) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    *file = std::make_unique<PosixReadableFile>(fd, st);
    return 0;
  }

  int listFolder(const std::string& path, std::vector<FolderEntry>* entries,
                 bool* opened) override {
    entries->clear();
    if (opened != nullptr) *opened = false;
    const int fd = retryInterrupted(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (opened != nullptr) *opened = true;
    int rc = 0;
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        rc = errno;
        break;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      FileType type = FileType::Other;
      switch (entry->d_type) {
        case DT_REG: type = FileType::Regular; break;
        case DT_DIR: type = FileType::Folder; break;
        case DT_LNK: type = FileType::Symlink; break;
        case DT_UNKNOWN: {
          // Some file systems leave the type to a stat of their own.
          struct stat st {};
          if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = fileTypeOfMode(st.st_mode);
          }
          break;
        }
        default: break;
      }
      entries->push_back({name, type});
    }
    ::closedir(dir);
    return rc;
  }

  int stat(const std::string& path, FileStatus* status) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    statusFromStat(st, status);
    return 0;
  }

  int lstat(const std::string& path, FileStatus* status) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    statusFromStat(st, status);
    return 0;
  }

  int createFolders(const std::string& pathText, bool* created, Sharing sharing) override {
    const mode_t mode = folderMode(sharing);
    if (created != nullptr) *created = false;
    std::filesystem::path target(pathText);
    if (!target.empty() && target.filename().empty()) target = target.parent_path();  // "a/b/"
    if (target.empty()) return ENOENT;

    // The missing folders, deepest first. stat follows links: a link to a folder is a folder.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = target; !p.empty(); p = p.parent_path()) {
      const int err = folderStatus(p);
      if (err == 0) break;
      if (err != ENOENT) return err;
      missing.push_back(p);
      if (!p.has_relative_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), mode) != 0) {
        // Another writer made it meanwhile (two packs for the same data/xx folder): it is there.
        if (errno != EEXIST) return errno;
        if (const int err = folderStatus(*it); err != 0) return err;
        continue;
      }
      // mkdir's mode passes through the umask; a repository's folder must not depend on it. A
      // file system without Unix modes refuses the call, and its folders stay as it makes them.
      if (sharing != Sharing::Default) ::chmod(it->c_str(), mode);
      if (created != nullptr && it + 1 == missing.rend()) *created = true;
    }
    return 0;
  }

  int createNewFile(const std::string& path, std::unique_ptr<WritableFile>* file,
                    Sharing sharing) override {
    const mode_t mode = fileMode(sharing);
    const int fd = retryInterrupted(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
    if (fd < 0) return errno;
    // The mode given to open passes through the umask; a repository's file must not depend on
    // it. A file system without Unix modes refuses the call, and the file stays as it makes it.
    if (sharing != Sharing::Default) ::fchmod(fd, mode);
    *file = std::make_unique<PosixWritableFile>(fd);
    return 0;
  }

  int renameReplace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return syncFolderEntries(std::filesystem::path(to).parent_path().string());
  }

  int removeFile(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }

  int syncFolder(const std::string& path) override { return syncFolderEntries(path); }
};

}  // namespace

uint32_t folderMode(Sharing sharing) {
  switch (sharing) {
    case Sharing::Group: return 0750;
    case Sharing::Default: return 0777;
    case Sharing::Owner: break;
  }
  return 0700;
}

uint32_t fileMode(Sharing sharing) {
  switch (sharing) {
    case Sharing::Group: return 0440;
    case Sharing::Default: return 0666;
    case Sharing::Owner: break;
  }
  return 0400;
}

int absolutePath(const std::string& path, std::string* absolute) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return ec.value() != 0 ? ec.value() : EIO;
  std::filesystem::path normal = full.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  *absolute = normal.native();
  return 0;
}

FileSystem& FileSystem::real() {
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

FileErrorKind fileErrorKind(int err) {
  switch (err) {
    case 0: return FileErrorKind::None;
    // A path through something that is not a folder leads nowhere, as a missing name does.
    case ENOENT:
    case ENOTDIR: return FileErrorKind::NotFound;
    case EEXIST: return FileErrorKind::AlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS: return FileErrorKind::Refused;
    default: return FileErrorKind::Other;
  }
}

int writeAllToDescriptor(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    errno = 0;
    const ssize_t n = retryInterrupted([&] { return ::write(fd, data, size); });
    if (n < 0) return errno;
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
