/*
 * Runs a task service against a temporary repository and data folder and reads back what it
 * reports. The usual path is SetUp(), save() for the settings, start() for the service,
 * waitReady(), then runJob() for each job. A ProgressRecorder can sample the same service from its
 * own thread meanwhile, and stateSequence(), linesIn() and percentsIn() reduce its recording to
 * short lists. Waiting goes through waitUntil(), so a hung job ends in false, not in a test that
 * hangs.
 */
#include "tests/service/TaskServiceTestSupport.h"

#include "platform/DataFolder.h"
#include "platform/UserKeyFile.h"
#include "core/Encoding.h"

namespace brimlow::test {

// seen_ gets its first sample before the thread starts, so back() is valid in the loop. This
// relies on thread_ being declared last in the class: the flag, the mutex and the list exist by
// then. The service must outlive the recording.
ProgressRecorder::ProgressRecorder(TaskService& service)
    : service_(service), seen_{service.progress()}, thread_([this] {
        while (running_) {
          TaskProgress now = service_.progress();
          {
            std::lock_guard<std::mutex> guard(mutex_);
            // Equal samples are dropped, so the list grows with changes and not with time. A state
            // that comes and goes between two samples is missed.
            if (seen_.back().state != now.state || seen_.back().percent != now.percent ||
                seen_.back().messageText() != now.messageText()) {
              seen_.push_back(now);
            }
          }
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      }) {}

ProgressRecorder::~ProgressRecorder() { stop(); }

std::vector<TaskProgress> ProgressRecorder::stop() {
  // After the first call the thread is no longer joinable, so a second call, or the destructor
  // after stop(), takes no new sample and the recording stays as it was.
  if (thread_.joinable()) {
    running_ = false;
    thread_.join();
    // One last sample: the caller may have seen a change the thread had no turn to record.
    const TaskProgress last = service_.progress();
    // The thread has been joined, so seen_ needs no lock from here on.
    if (seen_.back().state != last.state || seen_.back().messageText() != last.messageText()) {
      seen_.push_back(last);
    }
  }
  return seen_;
}

// Folds neighbours only: states 0, 1, 1, 2, 0 give 0, 1, 2, 0.
std::vector<int> stateSequence(const std::vector<TaskProgress>& records) {
  std::vector<int> states;
  for (const TaskProgress& p : records) {
    if (states.empty() || states.back() != p.state) states.push_back(p.state);
  }
  return states;
}

std::vector<std::string> linesIn(const std::vector<TaskProgress>& records, int state) {
  std::vector<std::string> lines;
  for (const TaskProgress& p : records) {
    if (p.state == state && (lines.empty() || lines.back() != p.message.data())) {
      lines.emplace_back(p.message.data());
    }
  }
  return lines;
}

// Records of other states are skipped before folding, so 10 in `state`, then another state, then
// 10 again gives a single 10.
std::vector<int> percentsIn(const std::vector<TaskProgress>& records, int state) {
  std::vector<int> percents;
  for (const TaskProgress& p : records) {
    if (p.state == state && (percents.empty() || percents.back() != p.percent)) {
      percents.push_back(p.percent);
    }
  }
  return percents;
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition met during the final sleep still counts, and
  // a deadline of zero still tests once.
  return predicate();
}

// The folders are redirected before the repository is made and before a test can open a store or
// start a service.
void TaskServiceFixture::SetUp() {
  dataFolder_ = (root_ / "data").string();
  std::filesystem::create_directories(dataFolder_);
  platform::setDataFolder(dataFolder_);
  // The password key of a real user must never be created or read by a test.
  platform::setUserKeyFolder(root_ / "keys");
  repoPath_ = (root_ / "repo").string();
  repository_ = std::make_unique<TestRepository>(repoPath_, password_);
}

void TaskServiceFixture::TearDown() {
  platform::setDataFolder("");
  platform::setUserKeyFolder({});
}

AppSettings TaskServiceFixture::baseSettings() const {
  AppSettings settings;
  settings.repoPath = QString::fromStdString(repoPath_);
  settings.password = QString::fromStdString(password_);
  return settings;
}

// ASSERT_TRUE leaves only this function on failure; the calling test goes on. The store is closed
// again on return.
void TaskServiceFixture::save(const AppSettings& settings) {
  ConfigStore store;
  ASSERT_TRUE(store.saveSettings(settings));
}

// A ManualClock passed through its clock() is captured by pointer, so it must outlive the service.
std::unique_ptr<TaskService> TaskServiceFixture::start(TaskService::Clock clock) {
  return std::make_unique<TaskService>(nullptr, std::move(clock));
}

bool TaskServiceFixture::waitReady(TaskService& service) {
  return waitUntil([&] {
    const TaskProgress p = service.progress();
    return p.state == 0 && p.messageText().startsWith(QStringLiteral("Ready"));
  });
}

bool TaskServiceFixture::runJob(TaskService& service, const std::function<bool()>& request) {
  // Counted before the request: a quick job could add its row before a later count, and the wait
  // would then run to its deadline.
  const qsizetype rows = service.auditEntries().size();
  if (!request()) return false;
  // The job's activity row reaches the cache in the refreshing pass after it; the ready line
  // then shows that pass is over too.
  return waitUntil([&] {
    const TaskProgress p = service.progress();
    return service.auditEntries().size() > rows && p.state == 0 &&
           p.messageText().startsWith(QStringLiteral("Ready"));
  });
}

std::string TaskServiceFixture::writeForeignLock() {
  return repository_->writeEncryptedJson(RepositoryFileKind::Lock,
                                         {{"time", nowLocalRfc3339()},
                                          {"exclusive", true},
                                          {"hostname", "another-machine"},
                                          {"username", "someone"},
                                          {"pid", 4242}});
}

// The folder's name is part of each text, so sources with different names differ in content:
// makeSource("a", 2) writes "a file 0" and "a file 1".
std::string TaskServiceFixture::makeSource(const std::string& name, int files) {
  const std::filesystem::path folder = root_ / name;
  std::filesystem::create_directories(folder);
  for (int i = 0; i < files; ++i) {
    writeFile(folder / ("f" + std::to_string(i) + ".txt"), name + " file " + std::to_string(i));
  }
  return folder.string();
}

}  // namespace brimlow::test
