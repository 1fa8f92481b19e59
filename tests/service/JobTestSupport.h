#pragma once
// Runs work items the way the worker does, but with a local percent, cancel flag and status
// sink, and records the (percent, line) pair of every status line written; plus a fixture with
// a real repository made by the engine in a temporary folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ResticCredentialVault.h"
#include "maintenance/RepositoryConfig.h"
#include "service/StatusSink.h"
#include "service/TaskWork.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {

struct JobStep {
  int percent;
  std::string line;
  bool operator==(const JobStep&) const = default;
};

class JobRun {
 public:
  JobRun();
  // Runs the item; false when it threw, with the text in error().
  bool run(const TaskWork& work);

  const std::vector<JobStep>& steps() const { return steps_; }
  std::vector<int> percents() const;
  std::vector<std::string> lines() const;
  int percent() const { return percent_.load(); }
  std::string line() const { return sink_.text(); }
  const std::string& error() const { return error_; }
  void setCancel() { cancel_ = true; }

 private:
  std::atomic<int> percent_{0};
  std::atomic<bool> cancel_{false};
  std::mutex lock_;
  StatusSink::Buffer buffer_{};
  StatusSink sink_{lock_, buffer_};
  std::vector<JobStep> steps_;
  std::string error_;
};

class JobFixture : public ::testing::Test {
 protected:
  JobFixture();
  // A folder under the temporary folder with `files` files "f0.txt".. of a few bytes each.
  std::string makeSource(const std::string& name, int files);
  // The vault without the repository's password, for failures of the opening.
  static std::shared_ptr<ResticCredentialVault> emptyVault();
  // Backs `source` up with the job's own work item; the new snapshot's full id.
  std::string backup(const std::string& source);
  std::vector<std::string> snapshotIds() const;
  // The files under data/ (the pack files).
  std::vector<std::filesystem::path> packFiles() const;

  ScopedEnv tz_{"TZ", "UTC"};
  TempDir root_;
  std::string repoPath_ = (root_.path() / "repo").string();
  std::shared_ptr<ResticCredentialVault> vault_ = std::make_shared<ResticCredentialVault>();
  RepositoryConfig config_{repoPath_, "tray:" + repoPath_};
};

}  // namespace brimlow::test
