#pragma once
// The task service's end-to-end fixture: a real repository in a temporary folder, a real
// settings database in a temporary data folder, and helpers that poll the service with a
// deadline instead of sleeping fixed times.

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {

inline constexpr std::chrono::seconds kDeadline{60};

// A clock the test sets; starts at `start`.
class ManualClock {
 public:
  explicit ManualClock(const QDateTime& start) : ms_(start.toMSecsSinceEpoch()) {}
  void set(const QDateTime& when) { ms_ = when.toMSecsSinceEpoch(); }
  TaskService::Clock clock() {
    return [this] { return QDateTime::fromMSecsSinceEpoch(ms_.load()); };
  }

 private:
  std::atomic<int64_t> ms_;
};

// Polls progress() every half millisecond on its own thread and keeps every change of the
// status block it sees (the first sample is taken before the constructor returns), so a test
// can read back the sequence a job went through.
class ProgressRecorder {
 public:
  explicit ProgressRecorder(TaskService& service);
  ~ProgressRecorder();
  std::vector<TaskProgress> stop();

 private:
  TaskService& service_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<TaskProgress> seen_;
  std::thread thread_;
};

// The states of a recording with repeats folded.
std::vector<int> stateSequence(const std::vector<TaskProgress>& records);
// Every status line seen while in `state`.
std::vector<std::string> linesIn(const std::vector<TaskProgress>& records, int state);
std::vector<int> percentsIn(const std::vector<TaskProgress>& records, int state);

// True once `predicate` holds, false when the deadline passes first.
bool waitUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds deadline = kDeadline);

class TaskServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings pointing at the fixture's repository with the right password, manual schedule,
  // no sources.
  AppSettings baseSettings() const;
  void save(const AppSettings& settings);
  std::unique_ptr<TaskService> start(TaskService::Clock clock = {});
  // Waits for the worker to be idle with its ready line.
  static bool waitReady(TaskService& service);
  // Posts a job request and waits for the job to end; false when it was refused or never ended.
  static bool runJob(TaskService& service, const std::function<bool()>& request);
  // A folder with `files` small files named f0.txt, f1.txt, ...
  std::string makeSource(const std::string& name, int files);

  // A live exclusive lock of a backup on another machine; its id.
  std::string writeForeignLock();

  TempDir root_;
  std::unique_ptr<TestRepository> repository_;
  std::string dataFolder_;
  std::string repoPath_;
  std::string password_ = "secret";
};

}  // namespace brimlow::test
