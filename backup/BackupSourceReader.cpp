// The source reader of a backup on this system: plain reads of regular files (with a
// sequential-access hint for those longer than one read) and folder listings through
// std::filesystem.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "backup/DirectoryWalker.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

class PosixSourceFile final : public SourceFile {
 public:
  // `opened`: the status taken right after the open, which the first info() hands out.
  PosixSourceFile(int fd, const struct stat& opened) : fd_(fd), opened_(opened) {}
  ~PosixSourceFile() override { ::close(fd_); }
  int info(platform::FileStatus* status) override {
    if (fresh_) {
      fresh_ = false;
      platform::statusFromStat(opened_, status);
      return 0;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    platform::statusFromStat(st, status);
    return 0;
  }
  int read(uint8_t* data, size_t size, size_t* got) override {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        // A file with more to come after a full first read is read on from here: the kernel
        // may read ahead further. Most files end within the first read (the reads stop at the
        // listed size, so a small file fills its one read exactly), and the hint would be a
        // system call for nothing.
        if (!hinted_ && *got == size && size != 0 &&
            static_cast<uint64_t>(opened_.st_size) > size) {
          ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        hinted_ = true;
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

 private:
  int fd_;
  bool hinted_ = false;
  struct stat opened_;
  bool fresh_ = true;
};

class PosixSourceReader final : public BackupSourceReader {
 public:
  int openFile(const fs::path& path, std::unique_ptr<SourceFile>* file) override {
    // Whatever the listing said, the name may lead elsewhere by now: a link is never followed
    // (to another user's file, or to /dev/zero, which never ends), and a FIFO put in the
    // file's place must not hold the backup (and the repository's lock) in open() until
    // someone writes to it. Only a regular file is read, and that blocking as usual.
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    // Of the flags the file was opened with only O_NONBLOCK is a status flag that F_SETFL
    // changes, so setting none clears it without asking for them first.
    if (S_ISREG(st.st_mode)) {
      if (::fcntl(fd, F_SETFL, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
      }
    }
    *file = std::make_unique<PosixSourceFile>(fd, st);
    return 0;
  }

  void listDirectory(const fs::path& path, DirectoryListing* listing) override {
    std::error_code ec;
    fs::directory_iterator it(path, fs::directory_options::none, ec);
    if (ec) {
      listing->openError = ec.value() != 0 ? ec.value() : EIO;
      return;
    }
    const fs::directory_iterator end;
    while (it != end) {
      listing->entries.push_back(*it);
      it.increment(ec);
      if (ec) {
        listing->readError = ec.value() != 0 ? ec.value() : EIO;
        return;
      }
    }
  }
};

}  // namespace

BackupSourceReader& BackupSourceReader::real() {
  static PosixSourceReader* instance = new PosixSourceReader();
  return *instance;
}

}  // namespace brimlow
