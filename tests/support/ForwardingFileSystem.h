/*
 * The overrides hand their arguments unchanged to the object that real() returns and pass its
 * result back, so an error code or a filled out-parameter reaches the caller just as that object
 * produced it. The class adds no state of its own. A subclass overrides the calls it wants to
 * alter and can call the version here to get the real behaviour.
 */
#pragma once
// A file system that passes every call to the real one, as the base of the test file systems
// that change one kind of call and leave the others alone.

#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace brimlow::test {

class ForwardingFileSystem : public platform::FileSystem {
 public:
  // The caller gets the real file object itself, so a subclass that wants to alter later reads
  // must put its own wrapper in `*file`.
  int openForReading(const std::string& path, platform::ReadAccess access,
                     std::unique_ptr<platform::ReadableFile>* file) override {
    return real().openForReading(path, access, file);
  }
  int openSourceFile(const std::string& path,
                     std::unique_ptr<platform::ReadableFile>* file) override {
    return real().openSourceFile(path, file);
  }
  // Default arguments follow the static type of the object, so the default is repeated here for
  // calls made through this class.
  int listFolder(const std::string& path, std::vector<platform::FolderEntry>* entries,
                 bool* opened = nullptr) override {
    return real().listFolder(path, entries, opened);
  }
  int stat(const std::string& path, platform::FileStatus* info) override {
    return real().stat(path, info);
  }
  int lstat(const std::string& path, platform::FileStatus* info) override {
    return real().lstat(path, info);
  }
  int createFolders(const std::string& path, bool* created, platform::Sharing sharing) override {
    return real().createFolders(path, created, sharing);
  }
  int createNewFile(const std::string& path,
                    std::unique_ptr<platform::WritableFile>* file,
                    platform::Sharing sharing) override {
    return real().createNewFile(path, file, sharing);
  }
  int renameReplace(const std::string& from, const std::string& to) override {
    return real().renameReplace(from, to);
  }
  int removeFile(const std::string& path) override { return real().removeFile(path); }
  int syncFolder(const std::string& path) override { return real().syncFolder(path); }
};

}  // namespace brimlow::test
