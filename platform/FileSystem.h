#pragma once
// The operating-system file calls the engine makes: on repository files, on a backup's source
// tree (its folder listings and file contents; every status and the rest of the entries'
// metadata go through platform/FileMetadata.h) and on a restore's target folder, behind one
// interface so that tests can inject a failure at any step (see tests/support/FaultyFileSystem.h).
//
// Every method returns 0 on success or the errno value of the call that failed, taken right
// after that call; fileErrorKind tells what such a value means (not found, already there, ...),
// so callers act on the category and keep the number only for the message. Interrupted calls
// are retried inside. Paths are byte strings passed to the system unchanged. Implementations
// are safe to use from any number of threads at once; a WritableFile is used by one thread, a
// ReadableFile's info and readAt by any number at once (read, which moves the file position,
// and status, by one).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileError.h"
#include "platform/FileStatus.h"

namespace brimlow::platform {

// Who may read what the engine creates in a repository, as the repository's owner chose when
// making it: the owner alone (folders 0700, files 0400), or the owner's group too (folders 0750,
// files 0440), the reference client's group-readable layout. Whatever the umask. What the
// engine creates outside a repository (a restore's target folder) is Default: the system's
// modes (folders 0777, files 0666) less the user's umask, as any program makes them.
enum class Sharing : uint8_t { Owner, Group, Default };
uint32_t folderMode(Sharing sharing);
uint32_t fileMode(Sharing sharing);

// One name in a folder listing ("." and ".." are never listed). `type` is the entry's own
// type: a symbolic link is a Symlink whatever it points to.
struct FolderEntry {
  std::string name;
  FileType type = FileType::Other;
};

// One piece of the bytes given to WritableFile::appendParts.
struct WritePart {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// A file opened for writing by FileSystem::createNewFile. Closing is explicit so that its error
// can be reported; the destructor closes a file that is still open and ignores the result.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all `size` bytes, retrying partial writes. A write that makes no progress fails
  // with the last error (an I/O error when the system recorded none).
  virtual int append(const uint8_t* data, size_t size) = 0;
  // Appends the parts one after another, with the outcome of appending each in turn: the file
  // may hand them to the system in one call, which spares a call per small part (the default
  // appends them one by one).
  virtual int appendParts(const WritePart* parts, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (int err = append(parts[i].data, parts[i].size); err != 0) return err;
    }
    return 0;
  }
  // Forces the file's data and metadata to the device (fsync).
  virtual int sync() = 0;
  virtual int close() = 0;
};

// How a file opened for reading will be read: Sequential asks the system for a larger
// read-ahead (a whole pack hashed from start to end); Any leaves the system's default.
enum class ReadAccess : uint8_t { Any, Sequential };

// A file opened for reading by FileSystem::openForReading or openSourceFile; closed by its
// destructor.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // What the open file is (fstat), as a backup compares it with its listing: the members
  // statusFromStat sets (not the birth time or the attribute bits). A file from openSourceFile
  // answers the first call with the status its open took.
  virtual int status(FileStatus* status) = 0;
  // Reads the next bytes, at most `size`; `*got` is 0 at the end of the file.
  virtual int read(uint8_t* data, size_t size, size_t* got) = 0;
  // Reads exactly `size` bytes at `offset`, retrying partial reads; a file that ends first is
  // an I/O error (Other).
  virtual int readAt(uint64_t offset, uint8_t* data, size_t size) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The process-wide POSIX implementation. Never destroyed.
  static FileSystem& real();

  // --- reading ---
  // Opens an existing file for reading (links are followed).
  virtual int openForReading(const std::string& path, ReadAccess access,
                             std::unique_ptr<ReadableFile>* file) = 0;
  // Opens a file of a backup's source for reading. Whatever the listing said, the name may lead
  // elsewhere by now, so a link in the last component is not followed (ELOOP) and nothing is
  // waited for (a FIFO opens at once): the caller checks with status() that it is the regular
  // file it listed before it reads. A regular file is then read blocking as usual, with a
  // larger read-ahead once a read shows that more than one read is to come.
  virtual int openSourceFile(const std::string& path, std::unique_ptr<ReadableFile>* file) = 0;
  // The names in a folder, in the order the system lists them. A listing that breaks off once
  // the folder is open fails with that error and leaves the names listed before it in
  // `entries`; `opened` (when given) tells whether the folder itself could be opened, so that a
  // folder one may not list is told from a listing that broke off.
  virtual int listFolder(const std::string& path, std::vector<FolderEntry>* entries,
                         bool* opened = nullptr) = 0;
  // What `path` is, following symbolic links (stat) or not (lstat): the members statusFromStat
  // sets.
  virtual int stat(const std::string& path, FileStatus* status) = 0;
  virtual int lstat(const std::string& path, FileStatus* status) = 0;

  // --- writing ---
  // Creates the folder and its missing parents, each new one folderMode(sharing) whatever the
  // umask (less the umask for Default); an existing folder (or a link to one) is success and
  // keeps its mode; anything else in the way fails (NotFound, as for any path whose prefix is
  // not a folder).
  // `created` (when given) tells whether `path` itself was made by this call.
  virtual int createFolders(const std::string& path, bool* created, Sharing sharing) = 0;
  // Creates `path` for writing; fails with AlreadyExists when anything already has that name
  // (O_CREAT|O_EXCL), so two writers can never share a temporary file. Mode fileMode(sharing)
  // whatever the umask (less the umask for Default): nobody may write a repository's file and,
  // once closed, it is never written again (it is replaced or removed, which the folder's
  // permissions govern).
  virtual int createNewFile(const std::string& path, std::unique_ptr<WritableFile>* file,
                            Sharing sharing) = 0;
  // Moves `from` over `to` in one step (rename(2)), then syncs the folder of `to` so that the
  // new name survives a crash.
  virtual int renameReplace(const std::string& from, const std::string& to) = 0;
  // Removes a file (not a folder).
  virtual int removeFile(const std::string& path) = 0;
  // Forces the folder's own entries to the device (fsync of the folder): the names made,
  // renamed into it or removed from it until now survive a crash, as the new folders in it do.
  // A file system that cannot sync a folder at all (EINVAL, ENOTSUP) counts as done.
  virtual int syncFolder(const std::string& path) = 0;
};

// Writes all `size` bytes to an open descriptor, retrying interrupted and partial writes; 0 or
// the errno of the write that failed (EIO for a write that made no progress and set none).
int writeAllToDescriptor(int fd, const uint8_t* data, size_t size);

// The absolute form of `path`: a relative path resolved against the current folder, "." and
// ".." folded lexically (links are not resolved), no trailing separator except for "/" itself.
// 0, or the errno of reading the current folder (`*absolute` is then left alone).
int absolutePath(const std::string& path, std::string* absolute);

// The system's text for an errno value, independent of the locale ("No such file or directory").
std::string errnoText(int err);

}  // namespace brimlow::platform
