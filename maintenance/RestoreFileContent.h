#pragma once
// Writing one restored file: its bytes rebuilt from the data blobs of its node's "content",
// written under a temporary name inside its folder, given its metadata, then moved over its
// final name in one step. So a restore that fails or is cancelled part-way never destroys the
// file that was there before: only the temporary file goes. Where nothing had the name, the
// caller may create the file under the name itself (exclusively, so nothing can be in the way
// or be lost) and have it written in place; a failure then removes that new file.
//
// Thread safety: the functions keep no state of their own and may run on several threads at
// once (the repository's read operations allow it); each call uses its descriptors alone.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/ResticResult.h"
#include "platform/FileRestore.h"

namespace brimlow {

class ResticRepository;
class RestoreBlobReader;
class RestoreNode;

// One entry a restore writes: a name inside an open folder, and the absolute restore path that
// names it in log lines, error details and hard links.
struct RestoreEntry {
  int dirFd = -1;
  std::string name;  // one path component, the file system's bytes
  std::string restorePath;
};

struct RestoreFileRequest {
  const ResticRepository* repository = nullptr;
  // Where the blobs come from; nullptr reads them through repository->loadBlob.
  RestoreBlobReader* blobs = nullptr;
  platform::FileRestore* files = nullptr;  // nullptr: platform::FileRestore::real()
  RestoreEntry entry;
  // The file's node: its content ids in file order give the bytes, and the file gets its
  // metadata before it takes its name. nullptr gives an empty file without metadata.
  const RestoreNode* node = nullptr;
  // An entry already has the name: the new file is synced before it replaces it, so that a
  // crash cannot leave an empty file where the old one was.
  bool replacesExisting = false;
  // Polled before each blob; true abandons the file with code 7. May be empty.
  std::function<bool()> cancel;
  // A file the caller has just created under the final name itself (nothing had the name, see
  // createNewFile): it is written in place and, should that fail, removed again. -1 writes a
  // temporary file and moves it over the name.
  int newFileFd = -1;
};

// The permission bits a restored file is created with (before the umask): the owner's alone
// while it is written when the node names its permissions (they are set at the end), what a
// new file gets otherwise.
uint32_t restoreCreateMode(const RestoreNode* node);

// Writes the file; on success `*written` (when given) receives the new file's identity.
// Errors: code 7 "Restore cancelled" (detail the restore path), a blob's loading error
// unchanged, code 3 "Failed to open file for writing" / "Failed to write blob to file" /
// "Failed to flush restored file" / "Failed to close restored file" / "Failed to read file
// metadata" (restoreTargetError's), and the errors of moveIntoPlace. After any failure the
// existing entry is as it was, no temporary file is left, and a file created under the final
// name (newFileFd) is removed again.
VoidResult writeFileFromBlobs(const RestoreFileRequest& request,
                              platform::FileStatus* written = nullptr);

// The error of a call on the target that failed with `err`: code 3, `message`, detail the
// restore path and the system's text. A full disk or quota (ENOSPC, EDQUOT) is marked NoSpace:
// every write after it would fail too, so the restore ends there rather than go on failing.
ResticError restoreTargetError(const std::string& message, const std::string& restorePath,
                               int err);

// Moves the temporary entry `tempName` over `entry.name` (both in entry.dirFd). An empty folder
// in the way is removed first; a folder that cannot be removed fails with code 3 "Failed to
// remove existing file", any other failure with code 3 "Failed to move restored file into
// place" (detail the restore path and the system's text). The temporary entry is left for the
// caller to remove on failure.
VoidResult moveIntoPlace(platform::FileRestore& files, const RestoreEntry& entry,
                         const std::string& tempName);

// A name for a temporary entry that no other restore of this process uses at the same time:
// ".brimlow-restore-<pid>-<n>.tmp". Short, so that it fits beside any file name.
std::string restoreTempName();
// True for a name restoreTempName made (in this or another process).
bool isRestoreTempName(std::string_view name);

// The strict UTF-8 to UTF-16 conversion: empty for an empty text and for any text holding an
// invalid UTF-8 sequence (no replacement characters). File names on this platform are bytes and
// reach the file system unconverted; this is for texts that must be Unicode.
std::u16string utf8ToWideStrict(std::string_view text);

}  // namespace brimlow
