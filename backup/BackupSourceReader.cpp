// The source reader of a backup on this system: plain reads of regular files (with a
// sequential-access hint for those longer than one read) and folder listings through
// std::filesystem.

#include <fcntl.h>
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
  explicit PosixSourceFile(int fd) : fd_(fd) {}
  ~PosixSourceFile() override { ::close(fd_); }
  int read(uint8_t* data, size_t size, size_t* got) override {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        // A file that fills the first read has more to come: from here on the kernel may read
        // ahead further. Most files end within the first read, and the hint would be a system
        // call for nothing.
        if (!hinted_ && *got == size && size != 0) {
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
};

class PosixSourceReader final : public BackupSourceReader {
 public:
  int openFile(const fs::path& path, std::unique_ptr<SourceFile>* file) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    *file = std::make_unique<PosixSourceFile>(fd);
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
