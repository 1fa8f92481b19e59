// The program that StoreCrashTest starts and kills with SIGKILL.
//
//   store_crash_child ROLE REPLY_FD DATA_FOLDER KEY_FOLDER REPOSITORY SOURCE DAY
//
// holder: opens the settings store the way the window does, through a task service (its clock
// standing still on DAY, see StoreCrashRecords.h), answers "@ready" on REPLY_FD, then runs one
// save for each line it reads on standard input and answers "@saved" once that save has
// returned, or "@failed" with the reason. Then it waits to be killed.
//   settings     the Settings page's save          first-run   the setup wizard's save
//   unlock       an Unlock job and its row         backup      a Backup job, its row and time
//   held-backup  a Backup job that stops at its first source file and answers "@running";
//                the next line lets it go on, and it ends as "backup" does
//   schedule     the clock past midnight and a daily schedule saved: the worker's purge and
//                retention dates and the Forget job's row
//   second-store a second store opened on the same file in this process, read and closed
// peer-read, peer-write: another program on the same database (an instance that started
// without meeting the first one's guard, a benchmark, a look with the sqlite3 shell): opens the
// store, reads the settings and the activity rows, writes one row of its own (peer-write) and
// ends.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QDateTime>

#include "backup/DirectBackup.h"
#include "platform/DataFolder.h"
#include "platform/UserKeyFile.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "tests/service/crashchild/StoreCrashRecords.h"
#include "tests/support/ForwardingFileSystem.h"

namespace brimlow::test {
namespace {

int replyFd = -1;

void reply(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(replyFd, text.data(), text.size());
}

bool waitUntil(const std::function<bool()>& predicate) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return predicate();
}

// The source files as they are, but the first one opened after arm() waits until release():
// the job is then running and has written nothing yet.
class HoldingFileSystem final : public ForwardingFileSystem {
 public:
  void arm() { armed_ = true; }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int openSourceFile(const std::string& path,
                     std::unique_ptr<platform::ReadableFile>* file) override {
    if (armed_.exchange(false)) {
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return ForwardingFileSystem::openSourceFile(path, file);
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

int rowsOfType(TaskService& service, const char* type) {
  int count = 0;
  for (const AuditEntry& entry : service.auditEntries()) count += entry.type == type ? 1 : 0;
  return count;
}

// Posts the job and waits until its row is in the service's list, which is read back from the
// store after the job: the row, and the last-backup time written before it, are committed.
bool runJob(TaskService& service, const char* type, const std::function<bool()>& post,
            const std::function<void()>& whileRunning = {}) {
  const int before = rowsOfType(service, type);
  if (!post()) return false;
  if (whileRunning) whileRunning();
  return waitUntil([&] { return rowsOfType(service, type) > before; });
}

int holder(const QString& repo, const QString& source, const QDate& day) {
  std::atomic<int64_t> now{childStart(day).toMSecsSinceEpoch()};
  HoldingFileSystem files;
  DirectBackupEnvironment environment;
  environment.files = &files;
  setDirectBackupEnvironmentForTesting(environment);

  TaskService service(nullptr, [&] { return QDateTime::fromMSecsSinceEpoch(now.load()); });
  const auto ready = [&] {
    const TaskProgress p = service.progress();
    return p.state == 0 && p.messageText().startsWith(QStringLiteral("Ready"));
  };
  if (!waitUntil(ready)) {
    reply("@failed the service never became ready");
    return 1;
  }
  reply("@ready");

  std::string command;
  while (std::getline(std::cin, command)) {
    bool done = false;
    if (command == "settings") {
      done = service.saveSettings(pageSettings(repo, source));
    } else if (command == "first-run") {
      done = service.saveSettings(firstRunSettings(repo, source));
    } else if (command == "unlock") {
      done = runJob(service, "Unlock", [&] { return service.requestUnlockLocks(); });
    } else if (command == "backup") {
      done = runJob(service, "Backup", [&] { return service.requestBackup(); });
    } else if (command == "held-backup") {
      files.arm();
      done = runJob(service, "Backup", [&] { return service.requestBackup(); }, [&] {
        if (files.waitHeld()) reply("@running");
        std::string go;
        std::getline(std::cin, go);
        files.release();
      });
    } else if (command == "second-store") {
      ConfigStore second;
      AppSettings settings;
      done = second.loadSettings(settings);
    } else if (command == "schedule") {
      now = childNextDay(day).toMSecsSinceEpoch();
      const int before = rowsOfType(service, "Forget");
      // A changed interval wakes the worker, which then finds the new day.
      done = service.saveSettings(dailySettings(repo, source)) &&
             waitUntil([&] { return rowsOfType(service, "Forget") > before; });
    }
    reply(done ? "@saved" : "@failed " + command);
  }
  // Standard input closed: the test is gone without killing us.
  setDirectBackupEnvironmentForTesting({});
  return 0;
}

int peer(bool write) {
  ConfigStore store;
  AppSettings settings;
  if (!store.isOpen() || !store.loadSettings(settings)) return 1;
  store.auditEntries(200);
  if (write && !store.addAuditEntry(QStringLiteral("2000-01-01 00:00:00"), QStringLiteral("Peer"),
                                    QStringLiteral("done"), QString(), 0)) {
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace brimlow::test

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: store_crash_child ROLE REPLY_FD DATA_FOLDER KEY_FOLDER REPOSITORY "
                 "SOURCE DAY\n";
    return 2;
  }
  const std::string role = argv[1];
  brimlow::test::replyFd = std::atoi(argv[2]);
  brimlow::platform::setDataFolder(argv[3]);
  brimlow::platform::setUserKeyFolder(argv[4]);
  const QString repo = QString::fromUtf8(argv[5]);
  const QString source = QString::fromUtf8(argv[6]);
  const QDate day = QDate::fromString(QString::fromUtf8(argv[7]), Qt::ISODate);
  if (role == "holder") return brimlow::test::holder(repo, source, day);
  if (role == "peer-read" || role == "peer-write") return brimlow::test::peer(role == "peer-write");
  std::cerr << "unknown role " << role << "\n";
  return 2;
}
