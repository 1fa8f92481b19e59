#include "core/FileIO.h"

#include <atomic>
#include <cerrno>
#include <vector>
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

int createPrivateDirectories(const std::filesystem::path& path, bool* created) {
  if (created != nullptr) *created = false;
  std::filesystem::path target = path;
  if (!target.empty() && target.filename().empty()) target = target.parent_path();  // "a/b/"
  if (target.empty()) return ENOENT;

  // The missing folders, deepest first. stat follows links: a link to a folder is a folder.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = target; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    if (!p.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Another writer made it meanwhile (two packs for the same data/xx folder): it is there.
      if (errno != EEXIST) return errno;
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    // mkdir's mode passes through the umask; the folder must not depend on it. A file system
    // without Unix modes refuses the call, and its folders stay as it makes them.
    ::chmod(it->c_str(), 0700);
    if (created != nullptr && it + 1 == missing.rend()) *created = true;
  }
  return 0;
}

VoidResult ensureDirectory(const std::string& path) {
  if (const int err = createPrivateDirectories(utf8ToWidePath(path)); err != 0) {
    return ResticError(IoError, "Failed to create directory", errnoDetail(path, err));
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
