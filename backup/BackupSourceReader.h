#pragma once
// How a backup reads its source through platform::FileSystem: a folder's listing in walk order,
// and the opening of a file whose content is to be stored, checked against what the listing
// saw. The listing and the open are two moments, and whatever is there by the time a file is
// read must be the very file listed, or its content would be stored under another entry's
// name; these are the tests of that, and the words the skipped list uses for what is there
// instead. The entries' status and metadata go through platform::FileMetadata. The functions
// keep no state and may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ResticResult.h"
#include "platform/FileSystem.h"

namespace brimlow {

namespace platform {
class FileMetadata;
struct FileStatus;
}  // namespace platform

// What the walk's listing saw of a regular file it has read: the file opened for its content
// must be this one (device and inode), and a size or time that differs by the end of the read
// means the file changed while it was read.
struct ListedSourceFile {
  uint64_t deviceId = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t lastWriteTime = 0;
};
ListedSourceFile listedFileOf(const platform::FileStatus& status);

// The entries of one folder as the system listed them.
struct DirectoryListing {
  int openError = 0;  // errno of opening the listing; nothing is listed then
  int readError = 0;  // errno where advancing the listing broke off; `entries` holds the rest
  std::vector<platform::FolderEntry> entries;  // each with its own type (a link is a Symlink)
};

// Lists the folder `path` (without "." and ".."), folders first, then by file name (UTF-16
// code-unit order): the walk's order. A link to a folder sorts with the folders: its target is
// looked at once, before sorting, through `metadata` like every other status of the source's
// entries, from `folder` (the folder held open by FileMetadata::openFolder, or -1); one that
// cannot be looked at sorts as no folder. A folder whose listing is denied is an openError,
// never an empty listing: the backup must name what it left out.
void listSourceFolder(platform::FileSystem& files, platform::FileMetadata& metadata, int folder,
                      const std::string& path, DirectoryListing* listing);

// What the skipped list says of an entry that is no longer what its folder's listing said:
// "changed during the backup: now a FIFO" (`mode`: st_mode of what is there now), "... now a
// different file" / "... now a different folder" for another entry of the same type.
std::string changedEntryReason(uint32_t mode, bool listedAsFolder);
// The same for a lookup of the entry that failed: ENOENT "deleted", ELOOP (the last component
// not followed) "now a symbolic link", ENOTDIR for a folder "now a file", ENXIO for a file
// "now a socket"; nullopt for errors that say nothing of a change.
std::optional<std::string> changedEntryReason(int err, bool listedAsFolder);

// The message of the error for a file that is not the one listed.
inline constexpr const char* kInputFileChanged = "Input file changed during the backup";

// Opens the file `path` for its content (openSourceFile) and checks that it is the regular
// file `listed` (type, device, inode). nullopt and `*file` set when it is; otherwise code 3
// "Unable to open input file" (detail: the path and the system's text), or code 3
// kInputFileChanged (detail: the path and changedEntryReason) for what is not that file.
std::optional<ResticError> openListedFile(platform::FileSystem& files, const std::string& path,
                                          const ListedSourceFile& listed,
                                          std::unique_ptr<platform::ReadableFile>* file);

// True when the file, read to its end with `bytesRead` bytes, is no longer as `listed` said:
// fewer bytes, or a size or last-write time of the open file that differs (a status that
// cannot be read counts as a change: nothing shows the bytes are the listed ones).
bool changedWhileRead(platform::ReadableFile& file, const ListedSourceFile& listed,
                      uint64_t bytesRead);

}  // namespace brimlow
