#pragma once
// A FileRestore that forwards to the real one but fails every call of one chosen step with a
// chosen errno, so tests can show what a restore does when the disk refuses it (running as
// root, permission tricks do not work). SetAttribute fails the attributes of open entries and
// of named ones alike. `beforeWrite`, when set, runs before each write.
// `refusedNames` are names the target will not hold, as a share refuses "\\" or ":": making a
// file, folder or link of that name (directly or by a rename onto it) fails with
// `refusedNameError`.

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "platform/FileRestore.h"

namespace brimlow::test {

class FaultyFileRestore : public platform::FileRestore {
 public:
  enum class Step {
    None, CreateFile, Write, Sync, Close, Rename, HardLink, Symlink, SetAttribute, CreateNode,
    Count  // the number of steps
  };

  FaultyFileRestore(Step step, int err) : step_(step), err_(err) {}

  std::function<void()> beforeWrite;
  std::set<std::string> refusedNames;
  int refusedNameError = EINVAL;
  int calls(Step step) const;

  int openTarget(const std::string& path, int* fd) override;
  int openDirectory(int dirFd, const std::string& name, int* fd) override;
  int makeDirectory(int dirFd, const std::string& name, uint32_t mode) override;
  int entryStatus(int dirFd, const std::string& name, platform::FileStatus* out) override;
  int removeEntry(int dirFd, const std::string& name, bool directory) override;
  int renameEntry(int dirFd, const std::string& from, const std::string& to) override;
  int createFile(int dirFd, const std::string& name, uint32_t mode, int* fd) override;
  int openExistingFile(int dirFd, const std::string& name, int* fd) override;
  int writeAll(int fd, const uint8_t* data, size_t size) override;
  int sync(int fd) override;
  int close(int fd) override;
  int descriptorStatus(int fd, platform::FileStatus* out) override;
  int setAttribute(int fd, const std::string& name, const uint8_t* value, size_t size) override;
  int setLastWriteTime(int fd, const struct timespec& mtime) override;
  int setOwner(int fd, uid_t uid, gid_t gid) override;
  int setPermissions(int fd, uint32_t mode) override;
  int createSymlink(const std::string& target, int dirFd, const std::string& name) override;
  int setLinkLastWriteTime(int dirFd, const std::string& name,
                           const struct timespec& mtime) override;
  int setLinkOwner(int dirFd, const std::string& name, uid_t uid, gid_t gid) override;
  int createNode(int dirFd, const std::string& name, uint32_t mode, uint64_t device) override;
  int setEntryAttribute(int dirFd, const std::string& name, const std::string& attribute,
                        const uint8_t* value, size_t size) override;
  int setEntryPermissions(int dirFd, const std::string& name, uint32_t mode) override;
  int createHardLink(const std::string& existing, int dirFd, const std::string& name) override;
  bool runningAsRoot() override;

 private:
  // Counts the call; true when it is to fail.
  bool hit(Step step);

  Step step_;
  int err_;
  std::atomic<int> counts_[static_cast<int>(Step::Count)] = {};
  platform::FileRestore& real_ = platform::FileRestore::real();
};

}  // namespace brimlow::test
