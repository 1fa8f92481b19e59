#pragma once
// A file system that forwards to the real one but fails one chosen step with a chosen errno,
// so tests can show what the engine does when the disk refuses a write, a read or a listing
// (running as root, permission tricks do not work). With a `pathPart`, only calls on paths
// that contain it fail; the rest go through.

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/ForwardingFileSystem.h"

namespace brimlow::test {

class FaultyFileSystem : public ForwardingFileSystem {
 public:
  enum class Step { None, Create, Append, Sync, Close, Rename, Open, Read, List, Stat, MakeFolder };

  FaultyFileSystem(Step step, int err, std::string pathPart = {})
      : step_(step), err_(err), pathPart_(std::move(pathPart)) {}

  int openForReading(const std::string& path, platform::ReadAccess access,
                     std::unique_ptr<platform::ReadableFile>* file) override;
  int listFolder(const std::string& path, std::vector<platform::FolderEntry>* entries) override;
  int stat(const std::string& path, platform::FileInfo* info) override;
  int lstat(const std::string& path, platform::FileInfo* info) override;
  int createFolders(const std::string& path, bool* created, platform::Sharing sharing) override;
  int createNewFile(const std::string& path, std::unique_ptr<platform::WritableFile>* file,
                    platform::Sharing sharing) override;
  int renameReplace(const std::string& from, const std::string& to) override;
  int removeFile(const std::string& path) override;

  // Fails `step` from now on (Step::None: nothing), for a test that lets the first calls through.
  void setStep(Step step) { step_ = step; }

  int removals() const { return removals_; }
  // How many calls this file system failed.
  int failures() const { return failures_; }

 private:
  class WriteFile;
  class ReadFile;
  // True (and counted) when `step` is the failing one and `path` is one it fails.
  bool fails(Step step, const std::string& path);

  std::atomic<Step> step_;
  int err_;
  std::string pathPart_;
  std::atomic<int> removals_{0};
  std::atomic<int> failures_{0};
};

}  // namespace brimlow::test
