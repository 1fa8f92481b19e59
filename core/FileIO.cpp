#include "core/FileIO.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/System.h"

namespace brimlow {
namespace {

std::atomic<uint64_t> g_tempCounter{0};

// Each call writes at most this much; a huge buffer is written in several calls.
constexpr size_t kMaxWriteChunk = 0x40000000;

uint64_t threadHash() {
  uint32_t tid = platform::currentThreadId();
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 4; ++i) {
    h ^= static_cast<uint8_t>(tid >> (8 * i));
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::string atomicTempName(const std::string& path, uint64_t counter) {
  return path + ".tmp." + std::to_string(platform::currentProcessId()) + "." +
         std::to_string(threadHash()) + "." + std::to_string(counter);
}

bool isAtomicTempName(const std::string& fileName) {
  return fileName.find(".tmp.") != std::string::npos;
}

VoidResult writeFileAtomic(const std::string& path, const Bytes& data, platform::FileSystem* fs) {
  const ByteSpan part(data);
  return writeFileAtomic(path, std::span<const ByteSpan>(&part, 1), fs);
}

VoidResult writeFileAtomic(const std::string& path, std::span<const ByteSpan> parts,
                           platform::FileSystem* fs) {
  platform::FileSystem& files = fs ? *fs : platform::FileSystem::real();
  const std::string temp = atomicTempName(path, g_tempCounter.fetch_add(1));

  std::unique_ptr<platform::WritableFile> file;
  if (int err = files.createNewFile(temp, &file); err != 0) {
    return ResticError(IoError, "Unable to open temporary file for writing", errnoDetail(temp, err));
  }
  auto failAndRemove = [&](const char* message, const std::string& detail) {
    file->close();
    files.removeFile(temp);
    return VoidResult(ResticError(IoError, message, detail));
  };
  for (const ByteSpan& data : parts) {
    for (size_t offset = 0; offset < data.size(); offset += kMaxWriteChunk) {
      size_t n = std::min(kMaxWriteChunk, data.size() - offset);
      if (int err = file->append(data.data() + offset, n); err != 0) {
        return failAndRemove("Failed to write temporary file", errnoDetail(temp, err));
      }
    }
  }
  if (int err = file->sync(); err != 0) {
    return failAndRemove("Failed to flush temporary file", errnoDetail(temp, err));
  }
  // A failed close can mean lost data on network file systems: treat it like a failed flush.
  if (int err = file->close(); err != 0) {
    files.removeFile(temp);
    return ResticError(IoError, "Failed to flush temporary file", errnoDetail(temp, err));
  }
  if (int err = files.renameReplace(temp, path); err != 0) {
    files.removeFile(temp);
    return ResticError(IoError, "Failed to commit file", errnoDetail(path, err));
  }
  return VoidResult::success();
}

ResticResult<Bytes> readFileBytes(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ResticError(IoError, "Unable to open file", path);

  struct stat st {};
  Bytes data;
  bool ok = true;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  } else {
    // Size unknown (a pipe or a special file): read to the end.
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.insert(data.end(), buf, buf + n);
    }
  }
  ::close(fd);
  if (!ok) return ResticError(IoError, "Failed to read file", path);
  return data;
}

VoidResult ensureDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(utf8ToWidePath(path), ec);
  if (ec) return ResticError(IoError, "Failed to create directory", errnoDetail(path, ec.value()));
  // create_directories reports success for an existing non-folder in some library versions.
  if (!std::filesystem::is_directory(utf8ToWidePath(path), ec)) {
    return ResticError(IoError, "Failed to create directory", errnoDetail(path, ENOTDIR));
  }
  return VoidResult::success();
}

ResticResult<nlohmann::json> parseJsonResult(const Bytes& bytes, const std::string& message,
                                             const std::string& context) {
  try {
    return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return ResticError(CorruptData, message, context + ": " + e.what());
  }
}

void removeTempFile(const std::string& path) { ::unlink(path.c_str()); }

std::string errnoDetail(const std::string& path, int err) {
  // The system's words first: "No space left on device" must reach the user as such.
  return path + ": " + platform::errnoText(err) + " (errno=" + std::to_string(err) + ")";
}

ResticError makeIoError(const std::string& message, const std::filesystem::path& path,
                        int errnoValue) {
  std::string detail = pathToUtf8(path);
  if (errnoValue != 0) detail += ": " + platform::errnoText(errnoValue);
  return ResticError(IoError, message, detail);
}

}  // namespace brimlow
