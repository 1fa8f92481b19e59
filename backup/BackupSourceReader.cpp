// How a backup reads its source: listings in walk order, opening a listed file, the change
// tests.

#include "backup/BackupSourceReader.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/Encoding.h"
#include "core/SortOrders.h"
#include "platform/FileMetadata.h"

namespace brimlow {
namespace {
// Lists a folder for the walk, then covers the gap between that listing and the later read of a
// file. The identity, size and time kept by listedFileOf go to openListedFile, which checks type,
// device and inode on the open handle, and after the read to changedWhileRead, which checks size
// and time. The changedEntryReason overloads word a mismatch from a mode or an errno.
constexpr const char* kChangedDuringBackup = "changed during the backup: ";
}  // namespace

ListedSourceFile listedFileOf(const platform::FileStatus& status) {
  return ListedSourceFile{status.deviceId, status.inode, status.size, status.lastWriteTime};
}

void listSourceFolder(platform::FileSystem& files, platform::FileMetadata& metadata, int folder,
                      const std::string& path, DirectoryListing* listing) {
  bool opened = false;
  if (int err = files.listFolder(path, &listing->entries, &opened); err != 0) {
    if (!opened) {
      listing->entries.clear();
      listing->openError = err;
      return;
    }
    // Entries read before the break are kept and still sorted below, so a caller has to check
    // readError even when entries is not empty.
    listing->readError = err;
  }
  const std::filesystem::path dir = utf8ToWidePath(path);
  sortFolderEntriesDirsFirst(listing->entries, [&](const platform::FolderEntry& entry) {
    if (entry.type != platform::FileType::Symlink) return entry.type == platform::FileType::Folder;
    // Only a link needs a look at what it leads to: every other entry's type is its own.
    platform::FileStatus target;
    return metadata.statusIn(folder, (dir / utf8ToWidePath(entry.name)).native(), true,
                             &target) == 0 &&
           target.isFolder();
  });
}

// Compares nothing itself: the caller must already know the entry differs, since a regular file
// listed as a file always yields "now a different file".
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

// Overload resolution rests on the first argument's type: a signed int is taken as an errno, a
// uint32_t as a mode.
std::optional<std::string> changedEntryReason(int err, bool listedAsFolder) {
  switch (err) {
    case ENOENT:
      return std::string(kChangedDuringBackup) + "deleted";
    case ELOOP:
      return std::string(kChangedDuringBackup) + "now a symbolic link";
    case ENOTDIR:
      if (listedAsFolder) return std::string(kChangedDuringBackup) + "now a file";
      // For a file, ENOTDIR means a parent in the path is no folder, which tells nothing about the
      // entry itself.
      return std::nullopt;
    case ENXIO:
      // What opening a socket for reading answers.
      if (!listedAsFolder) return std::string(kChangedDuringBackup) + "now a socket";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<ResticError> openListedFile(platform::FileSystem& files, const std::string& path,
                                          const ListedSourceFile& listed,
                                          std::unique_ptr<platform::ReadableFile>* file) {
  if (int err = files.openSourceFile(path, file); err != 0) {
    if (std::optional<std::string> changed = changedEntryReason(err, false)) {
      return ResticError(IoError, kInputFileChanged, path + ": " + *changed);
    }
    return ResticError(IoError, "Unable to open input file", path + ": " + platform::errnoText(err));
  }
  platform::FileStatus now;
  // Asks the open handle, not the path, so a rename after the open cannot make the check describe
  // another file.
  if (int err = (*file)->status(&now); err != 0) {
    file->reset();
    return ResticError(IoError, "Unable to open input file", path + ": " + platform::errnoText(err));
  }
  // Inode numbers are unique only within one device, so both must match. A changed size or time
  // passes here and is left to changedWhileRead.
  if (!S_ISREG(now.mode) || now.deviceId != listed.deviceId || now.inode != listed.inode) {
    file->reset();
    return ResticError(IoError, kInputFileChanged, path + ": " + changedEntryReason(now.mode, false));
  }
  return std::nullopt;
}

bool changedWhileRead(platform::ReadableFile& file, const ListedSourceFile& listed,
                      uint64_t bytesRead) {
  // Catches growth as well as truncation: with 4096 listed, reading 4000 or 5000 bytes returns
  // true without asking for the status.
  if (bytesRead != listed.size) return true;
  platform::FileStatus now;
  if (file.status(&now) != 0) return true;
  return now.size != listed.size || now.lastWriteTime != listed.lastWriteTime;
}

}  // namespace brimlow
