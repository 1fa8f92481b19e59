#pragma once
// The operating-system file calls the engine relies on for durable writes, behind one interface
// so that tests can inject a failure at any step (see tests/support/FaultyFileSystem.h).
//
// Every method returns 0 on success or the errno value of the call that failed, taken right
// after that call. Paths are byte strings passed to the system unchanged. Implementations are
// safe to use from any number of threads at once; a WritableFile is used by one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace brimlow::platform {

// A file opened for writing by FileSystem::createNewFile. Closing is explicit so that its error
// can be reported; the destructor closes a file that is still open and ignores the result.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all `size` bytes, retrying interrupted and partial writes. A write that makes no
  // progress fails with the last errno (EIO when the system recorded none).
  virtual int append(const uint8_t* data, size_t size) = 0;
  // Forces the file's data and metadata to the device (fsync).
  virtual int sync() = 0;
  virtual int close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The process-wide POSIX implementation. Never destroyed.
  static FileSystem& real();

  // Creates `path` for writing; fails with EEXIST when anything already has that name
  // (O_CREAT|O_EXCL), so two writers can never share a temporary file. Mode 0400 whatever the
  // umask: the file is readable by its owner only and, once closed, never written again (it
  // is replaced or removed, which the folder's permissions govern).
  virtual int createNewFile(const std::string& path, std::unique_ptr<WritableFile>* file) = 0;
  // Moves `from` over `to` in one step (rename(2)), then syncs the folder of `to` so that the
  // new name survives a crash.
  virtual int renameReplace(const std::string& from, const std::string& to) = 0;
  // Removes a file (not a folder).
  virtual int removeFile(const std::string& path) = 0;
};

// Writes all `size` bytes to an open descriptor, retrying interrupted and partial writes; 0 or
// the errno of the write that failed (EIO for a write that made no progress and set none).
int writeAllToDescriptor(int fd, const uint8_t* data, size_t size);

// The system's text for an errno value, independent of the locale ("No such file or directory").
std::string errnoText(int err);

}  // namespace brimlow::platform
