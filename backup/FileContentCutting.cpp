#include "backup/FileContentCutting.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "backup/BackupWriter.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/ResticRepository.h"

namespace brimlow {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kChangedDuringBackup = "changed during the backup: ";
}  // namespace

uint64_t readBufferSize(uint64_t configured, uint64_t fileSize) {
  if (configured != 0) return std::clamp(configured, kMinReadBuffer, kMaxReadBuffer);
  if (fileSize < 16777216) return 262144;
  if (fileSize < 134217728) return 524288;
  if (fileSize < 1073741824) return 1048576;
  return 2097152;
}

// Opens the file and makes its chunker; the errors the content saver reports for the same.
uint8_t* threadReadBuffer(size_t size) {
  // Not zero-filled: every file would pay for clearing a buffer most of which it never uses.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local size_t capacity = 0;
  if (size > capacity) {
    buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    capacity = size;
  }
  return buffer.get();
}

std::optional<ResticError> openForCutting(BackupSourceReader& reader, const std::string& path,
                                          const ListedSourceFile& listed, uint64_t polynomial,
                                          std::unique_ptr<SourceFile>* file,
                                          std::optional<Chunker>* chunker) {
  if (int err = reader.openFile(utf8ToWidePath(path), file); err != 0) {
    if (std::optional<std::string> changed = changedEntryReason(err, false)) {
      return ResticError(IoError, kInputFileChanged, path + ": " + *changed);
    }
    return ResticError(IoError, "Unable to open input file", path + ": " + platform::errnoText(err));
  }
  platform::FileStatus now;
  if (int err = (*file)->info(&now); err != 0) {
    file->reset();
    return ResticError(IoError, "Unable to open input file", path + ": " + platform::errnoText(err));
  }
  // The listing and the open are two moments: whatever is there now must be the very file
  // listed, or its content would be stored under another entry's name.
  if (!S_ISREG(now.mode) || now.deviceId != listed.deviceId || now.inode != listed.inode) {
    file->reset();
    return ResticError(IoError, kInputFileChanged, path + ": " + changedEntryReason(now.mode, false));
  }
  chunker->emplace(polynomial);
  if (!(*chunker)->isValid()) {
    return makeCorruptError("Invalid chunker polynomial", std::to_string(polynomial));
  }
  return std::nullopt;
}

bool changedWhileRead(SourceFile& file, const ListedSourceFile& listed, uint64_t bytesRead) {
  if (bytesRead != listed.size) return true;
  platform::FileStatus now;
  if (file.info(&now) != 0) return true;
  return now.size != listed.size || now.lastWriteTime != listed.lastWriteTime;
}

ListedSourceFile listedFileOf(const platform::FileStatus& status) {
  return ListedSourceFile{status.deviceId, status.inode, status.size, status.lastWriteTime};
}

std::string changedEntryReason(uint32_t mode, bool listedAsFolder) {
  const char* now = "now an entry of another kind";
  if (S_ISREG(mode)) {
    now = listedAsFolder ? "now a file" : "now a different file";
  } else if (S_ISDIR(mode)) {
    now = listedAsFolder ? "now a different folder" : "now a folder";
  } else if (S_ISLNK(mode)) {
    now = "now a symbolic link";
  } else if (S_ISFIFO(mode)) {
    now = "now a FIFO";
  } else if (S_ISSOCK(mode)) {
    now = "now a socket";
  } else if (S_ISCHR(mode)) {
    now = "now a character device";
  } else if (S_ISBLK(mode)) {
    now = "now a block device";
  }
  return std::string(kChangedDuringBackup) + now;
}

std::optional<std::string> changedEntryReason(int err, bool listedAsFolder) {
  switch (err) {
    case ENOENT:
      return std::string(kChangedDuringBackup) + "deleted";
    case ELOOP:
      return std::string(kChangedDuringBackup) + "now a symbolic link";
    case ENOTDIR:
      if (listedAsFolder) return std::string(kChangedDuringBackup) + "now a file";
      return std::nullopt;
    case ENXIO:
      // What opening a socket for reading answers.
      if (!listedAsFolder) return std::string(kChangedDuringBackup) + "now a socket";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The counters and progress call of one data chunk handed to the writer.
void countChunk(BackupWriter& writer, uint64_t size, bool present) {
  DirectBackupResult& result = writer.result();
  result.dataBlobs += 1;
  result.totalBytesProcessed += size;
  if (!present) {
    result.newDataBlobs += 1;
    result.dataAdded += size;
  }
  const DirectBackupOptions& options = writer.options();
  if (options.progress) options.progress(result.totalBytesProcessed, result.totalFilesProcessed);
}

// The whole file on the calling thread.
ResticResult<json> storeFileInline(BackupWalkContext& context, BackupSourceReader& reader,
                                   const std::string& path, const ListedSourceFile& listed,
                                   ContentReadOutcome* outcome) {
  BackupWriter& writer = context.writer;
  bool storeFailed = false;
  *outcome = ContentReadOutcome();
  std::unique_ptr<SourceFile> file;
  std::optional<Chunker> chunker;
  std::optional<ResticError> opened = openForCutting(
      reader, path, listed, writer.repository().chunkerPolynomial, &file, &chunker);
  if (opened) {
    outcome->unreadable = true;
    return *opened;
  }
  json content = json::array();
  PlainChunks chunks;
  const uint64_t size = listed.size;
  VoidResult cut = cutFile(*file, path, *chunker,
                           readBufferSize(writer.options().readBufferSize, size), size, chunks,
                           &outcome->bytes, [&](Bytes&& chunk) -> VoidResult {
                             bool present = false;
                             ResticResult<std::string> saved =
                                 writer.saveBlob(chunk, kBlobTypeData, &present);
                             if (!saved.ok) {
                               storeFailed = true;
                               return saved.error;
                             }
                             countChunk(writer, chunk.size(), present);
                             content.push_back(std::move(saved.value));
                             return VoidResult::success();
                           });
  if (!cut.ok) {
    outcome->unreadable = !storeFailed;
    return cut.error;
  }
  outcome->changedWhileRead = changedWhileRead(*file, listed, outcome->bytes);
  return content;
}

}  // namespace brimlow
