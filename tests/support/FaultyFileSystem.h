#pragma once
// A file system that forwards to the real one but fails one chosen step with a chosen errno,
// so tests can show what a write does when the disk refuses it (running as root, permission
// tricks do not work).

#include <atomic>
#include <memory>
#include <string>

#include "platform/FileSystem.h"

namespace brimlow::test {

class FaultyFileSystem : public platform::FileSystem {
 public:
  enum class Step { None, Create, Append, Sync, Close, Rename };

  FaultyFileSystem(Step step, int err) : step_(step), err_(err) {}

  int createNewFile(const std::string& path, std::unique_ptr<platform::WritableFile>* file) override;
  int renameReplace(const std::string& from, const std::string& to) override;
  int removeFile(const std::string& path) override;

  int removals() const { return removals_; }

 private:
  class File;
  Step step_;
  int err_;
  std::atomic<int> removals_{0};
};

}  // namespace brimlow::test
