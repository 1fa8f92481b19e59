/*
 * File access for the engine, with errno values from the platform layer turned into error results
 * that carry a message, a detail and a cause. Writes go to a temporary file that takes the final
 * name only once its data is synced and closed, so readers of that name do not meet a half-written
 * file. The listing functions build on each other: packs from regular files per subfolder, and
 * those from the raw folder listing. Functions with a file-system parameter use the real one when
 * it is null. The only shared state is the atomic counter for temporary names.
 */
#include "core/FileIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "core/Encoding.h"
#include "core/RepositoryFileNames.h"
#include "core/SortOrders.h"
#include "platform/System.h"

namespace brimlow {
namespace {

// Gives each write in this process its own number, so two threads writing the same path at once
// hand different numbers to atomicTempName.
std::atomic<uint64_t> g_tempCounter{0};

// Code 3 with "<path>: <the system's text> (errno=<n>)" as detail, keeping the cause.
ResticError stepError(const char* message, const std::string& path, int err) {
  ResticError error(IoError, message, errnoDetail(path, err));
  error.cause = platform::fileErrorKind(err);
  return error;
}

// Each call writes at most this much; a huge buffer is written in several calls.
constexpr size_t kMaxWriteChunk = 0x40000000;

}  // namespace

VoidResult writeFileAtomic(const std::string& path, const Bytes& data, platform::FileSystem* fs,
                           platform::Sharing sharing) {
  const ByteSpan part(data);
  return writeFileAtomic(path, std::span<const ByteSpan>(&part, 1), fs, sharing);
}

// The parts are stored back to back as one file; with no parts, or only empty ones, the result is
// an empty file. Until the rename, `path` itself is not touched, so a failure in an earlier step
// leaves a previous file there as it was.
VoidResult writeFileAtomic(const std::string& path, std::span<const ByteSpan> parts,
                           platform::FileSystem* fs, platform::Sharing sharing) {
  platform::FileSystem& files = fs ? *fs : platform::FileSystem::real();
  const std::string temp = atomicTempName(path, g_tempCounter.fetch_add(1));

  std::unique_ptr<platform::WritableFile> file;
  if (int err = files.createNewFile(temp, &file, sharing); err != 0) {
    return stepError("Unable to open temporary file for writing", temp, err);
  }
  // The results of the close and the removal are ignored on purpose: the caller should see the
  // error that stopped the write, not one from the cleanup.
  auto failAndRemove = [&](const char* message, int err) {
    file->close();
    files.removeFile(temp);
    return VoidResult(stepError(message, temp, err));
  };
  for (const ByteSpan& data : parts) {
    // A part of 0x40000005 bytes takes two appends, one of 0x40000000 bytes at offset 0 and one of
    // 5 bytes. An empty part takes none.
    for (size_t offset = 0; offset < data.size(); offset += kMaxWriteChunk) {
      size_t n = std::min(kMaxWriteChunk, data.size() - offset);
      if (int err = file->append(data.data() + offset, n); err != 0) {
        return failAndRemove("Failed to write temporary file", err);
      }
    }
  }
  // The sync must come before the rename; otherwise a power loss could leave the final name on a
  // file whose data never reached the disk.
  if (int err = file->sync(); err != 0) {
    return failAndRemove("Failed to flush temporary file", err);
  }
  // A failed close can mean lost data on network file systems: treat it like a failed flush.
  if (int err = file->close(); err != 0) {
    files.removeFile(temp);
    return stepError("Failed to flush temporary file", temp, err);
  }
  // From here the error names the final path, while the steps before it name the temporary one.
  if (int err = files.renameReplace(temp, path); err != 0) {
    files.removeFile(temp);
    return stepError("Failed to commit file", path, err);
  }
  return VoidResult::success();
}

ResticResult<Bytes> readFileBytes(const std::string& path, platform::FileSystem* fs) {
  platform::FileSystem& files = fs ? *fs : platform::FileSystem::real();
  std::unique_ptr<platform::ReadableFile> file;
  // Only a failed open gets the OpenFailed category; a failed read further down returns the plain
  // file error, so callers can tell the two apart.
  if (const int err = files.openForReading(path, platform::ReadAccess::Any, &file); err != 0) {
    return withCategory(makeFileError("Unable to open file", path, err),
                        ErrorCategory::OpenFailed);
  }
  Bytes data;
  platform::FileStatus info;
  int err = 0;
  // A regular file is read in one call into a buffer of its reported size. If the status call
  // itself fails, the loop below reads the file instead.
  if (file->status(&info) == 0 && info.type() == platform::FileType::Regular) {
    data.resize(static_cast<size_t>(info.size));
    err = file->readAt(0, data.data(), data.size());
  } else {
    // Size unknown (a pipe or a special file): read to the end.
    uint8_t buf[65536];
    size_t got = 0;
    // The loop ends on an error or on a read of zero bytes, which marks the end; in the second
    // case `err` is 0 and the data is returned.
    while ((err = file->read(buf, sizeof buf, &got)) == 0 && got > 0) {
      data.insert(data.end(), buf, buf + got);
    }
  }
  if (err != 0) return makeFileError("Failed to read file", path, err);
  return data;
}

VoidResult ensureDirectory(const std::string& path, platform::FileSystem* fs, bool* created,
                           platform::Sharing sharing) {
  platform::FileSystem& files = fs ? *fs : platform::FileSystem::real();
  if (const int err = files.createFolders(path, created, sharing); err != 0) {
    return stepError("Failed to create directory", path, err);
  }
  return VoidResult::success();
}

ResticResult<std::vector<platform::FolderEntry>> listFolder(const std::string& path,
                                                            const std::string& message,
                                                            platform::FileSystem* fs,
                                                            Links links) {
  platform::FileSystem& files = fs ? *fs : platform::FileSystem::real();
  std::vector<platform::FolderEntry> entries;
  if (const int err = files.listFolder(path, &entries); err != 0) {
    return makeIoError(message, path, err);
  }
  // Each link takes the type of its target, so a link to a regular file counts as one. When the
  // target cannot be examined, as with a dangling link, the entry stays a Symlink and
  // listRegularFiles drops it.
  if (links == Links::Follow) {
    for (platform::FolderEntry& entry : entries) {
      platform::FileStatus target;
      if (entry.type == platform::FileType::Symlink &&
          files.stat(pathToUtf8(utf8ToWidePath(path) / utf8ToWidePath(entry.name)), &target) == 0) {
        entry.type = target.type();
      }
    }
  }
  return entries;
}

ResticResult<std::vector<ListedFile>> listRegularFiles(const std::string& folder,
                                                       const std::string& message,
                                                       platform::FileSystem* fs) {
  ResticResult<std::vector<platform::FolderEntry>> listed =
      listFolder(folder, message, fs, Links::Follow);
  if (!listed.ok) return listed.error;
  std::vector<ListedFile> files;
  const std::filesystem::path base = utf8ToWidePath(folder);
  for (platform::FolderEntry& entry : listed.value) {
    if (entry.type != platform::FileType::Regular) continue;
    // The path has to be built before the next line moves the name out of the entry.
    std::string path = pathToUtf8(base / utf8ToWidePath(entry.name));
    files.push_back({std::move(entry.name), std::move(path)});
  }
  // Sorting makes the result independent of the order in which the file system lists the folder.
  std::sort(files.begin(), files.end(),
            [](const ListedFile& a, const ListedFile& b) { return fileNameLess(a.name, b.name); });
  return files;
}

// Looks exactly one level down: files lying directly in `dataDir` are skipped, as are folders
// inside its subfolders. Packs are sorted within each subfolder, but the subfolders come in the
// order they were listed.
ResticResult<std::vector<ListedFile>> listPackFiles(const std::string& dataDir,
                                                    platform::FileSystem* fs) {
  constexpr const char* kMessage = "Failed to list pack folder";
  ResticResult<std::vector<platform::FolderEntry>> folders =
      listFolder(dataDir, kMessage, fs, Links::Follow);
  if (!folders.ok) return folders.error;
  std::vector<ListedFile> packs;
  for (const platform::FolderEntry& folder : folders.value) {
    if (folder.type != platform::FileType::Folder) continue;
    ResticResult<std::vector<ListedFile>> files = listRegularFiles(
        pathToUtf8(utf8ToWidePath(dataDir) / utf8ToWidePath(folder.name)), kMessage, fs);
    // One subfolder that cannot be listed fails the whole call, so a caller does not mistake a
    // partial list for the full set of packs.
    if (!files.ok) return files.error;
    for (ListedFile& file : files.value) packs.push_back(std::move(file));
  }
  return packs;
}

ResticResult<nlohmann::json> parseJsonResult(const Bytes& bytes, const std::string& message,
                                             const std::string& context) {
  try {
    // The arguments after the range mean no callback, exceptions on, and comments not accepted.
    // The catch below relies on those exceptions; empty input raises one too.
    return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return ResticError(CorruptData, message, context + ": " + e.what());
  }
}

// The detail is the path alone; the system's error survives only as the cause.
ResticError makeFileError(const std::string& message, const std::string& path, int err) {
  ResticError error(IoError, message, path);
  error.cause = platform::fileErrorKind(err);
  return error;
}

// For example, "/repo/x: No space left on device (errno=28)" on Linux.
std::string errnoDetail(const std::string& path, int err) {
  // The system's words first: "No space left on device" must reach the user as such.
  return path + ": " + platform::errnoText(err) + " (errno=" + std::to_string(err) + ")";
}

ResticError makeIoError(const std::string& message, const std::filesystem::path& path,
                        int errnoValue) {
  std::string detail = pathToUtf8(path);
  // An errno of 0 means there is no system text to add, so the detail stays the bare path.
  if (errnoValue != 0) detail += ": " + platform::errnoText(errnoValue);
  ResticError error(IoError, message, detail);
  error.cause = platform::fileErrorKind(errnoValue);
  return error;
}

}  // namespace brimlow
