// Settings and activity that were committed outlive the process that wrote them. A child
// process (crashchild/StoreCrashChild.cpp) holds the settings store as the window does, makes
// one kind of save after another and is killed with SIGKILL as soon as the last has returned;
// in between, another program may open the same database, read it, write to it and close it.
// The next open finds every committed value and row, and nothing set aside.
//
// The test never looks at the database between a save and the kill: any reader could bring the
// -wal into the file and hide a loss. What must be there is known beforehand
// (crashchild/StoreCrashRecords.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/TaskServiceTestSupport.h"
#include "tests/service/crashchild/StoreCrashRecords.h"

namespace brimlow::test {
namespace {

// A run of the child program: its standard input is a pipe from the test, its replies come on
// a pipe of their own (its output carries the log), and its output goes to `log`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& log) {
    int input[2];
    int replies[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {BRIMLOW_STORE_CRASH_CHILD, args[0], "3"};
    all.insert(all.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(input[0], 0);
      ::dup2(replies[1], 3);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(replies[1]);
    toChild_ = input[1];
    fromChild_ = replies[0];
  }
  ~Child() {
    if (pid_ > 0) kill();
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next reply line, or empty when the child ends or stays silent for a minute.
  std::string reply() {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd fd{fromChild_, POLLIN, 0};
      if (::poll(&fd, 1, 60000) != 1) return {};
      char buffer[256];
      const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
      if (n <= 0) return {};
      pending_.append(buffer, size_t(n));
    }
  }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(toChild_, text.data(), text.size()), ssize_t(text.size()));
  }
  // SIGKILL, then reaped.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit code of a child that ends by itself.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

enum class Peer { None, Reads, Writes };

struct CrashCase {
  const char* name;
  bool firstStart;  // an empty data folder, as before the setup wizard
  // The child's saves in order (see StoreCrashChild.cpp). "peer" is where the other program
  // comes, and a "held-backup" has it come while that job runs and has written nothing yet.
  std::vector<std::string> steps;
  Peer peer;
};

// What the next open must find.
struct Expected {
  AppSettings settings;
  std::map<QString, int> rows;  // activity rows by type, at least this many
  QString lastBackup, lastForget, lastCleanup;  // at least this recent (ISO texts compare so)
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

QString iso(const QDateTime& when) { return when.toString(Qt::ISODate); }

// The settings on one line, so that a failure says which values came back.
std::string describe(const AppSettings& s) {
  return QStringLiteral("repo %1, password %2, sources [%3], excludes [%4], interval %5, "
                        "preset %6, autostart %7")
      .arg(s.repoPath, s.password.isEmpty() ? "none" : "set", s.sources.join(", "),
           s.sourceExcludes.join(", "))
      .arg(s.backupIntervalHours)
      .arg(s.prunePreset, s.autoStart ? "on" : "off")
      .toStdString();
}

class StoreCrashTest : public TaskServiceFixture, public testing::WithParamInterface<CrashCase> {
 protected:
  void SetUp() override {
    TaskServiceFixture::SetUp();
    day_ = QDate::currentDate();
    source_ = QString::fromStdString(makeSource("source", 2));
    repo_ = QString::fromStdString(repoPath_);
  }

  std::vector<std::string> args(const std::string& role) const {
    return {role, dataFolder_, (root_ / "keys").string(), repoPath_, source_.toStdString(),
            day_.toString(Qt::ISODate).toStdString()};
  }
  std::string log() const { return (root_ / "child.log").string(); }

  // The state an earlier run of the program left, closed cleanly: the settings with a
  // schedule, its dates, and an activity row.
  Expected writeEarlierState() {
    Expected expected;
    expected.settings = earlierSettings(repo_, source_);
    expected.lastBackup = iso(childLastBackup(day_));
    expected.lastForget = iso(QDateTime(day_, QTime(0, 0, 2)));
    expected.lastCleanup = iso(QDateTime(day_, QTime(0, 0, 1)));
    expected.rows[QStringLiteral("Check")] = 1;
    ConfigStore store;
    EXPECT_TRUE(store.saveSettings(expected.settings));
    EXPECT_TRUE(store.setLastBackupTime(expected.lastBackup));
    store.setLastForgetDate(expected.lastForget);
    store.setLastAuditCleanupDate(expected.lastCleanup);
    EXPECT_TRUE(store.addAuditEntry(QDateTime(day_, QTime(12, 1)).toString("yyyy-MM-dd hh:mm:ss"),
                                    "Check", "done", "No errors were found", 0));
    return expected;
  }

  void apply(const std::string& save, Expected& expected) const {
    if (save == "settings") {
      expected.settings = pageSettings(repo_, source_);
    } else if (save == "first-run") {
      expected.settings = firstRunSettings(repo_, source_);
    } else if (save == "unlock") {
      ++expected.rows[QStringLiteral("Unlock")];
    } else if (save == "backup" || save == "held-backup") {
      ++expected.rows[QStringLiteral("Backup")];
      expected.lastBackup = iso(childStart(day_));
    } else if (save == "schedule") {
      expected.settings = dailySettings(repo_, source_);
      ++expected.rows[QStringLiteral("Forget")];
      expected.lastForget = expected.lastCleanup = iso(childNextDay(day_));
    }
  }

  void runPeer(Peer peer) const {
    if (peer == Peer::None) return;
    Child other(args(peer == Peer::Writes ? "peer-write" : "peer-read"), log());
    EXPECT_EQ(other.wait(), 0) << "the other program could not use the database";
  }

  void expectFound(const Expected& expected) {
    ConfigStore store;
    ASSERT_TRUE(store.isOpen());
    EXPECT_FALSE(store.problem().has_value()) << store.problem()->reason.toStdString();
    AppSettings settings;
    ASSERT_TRUE(store.loadSettings(settings));
    EXPECT_EQ(describe(settings), describe(expected.settings));
    EXPECT_TRUE(settings.password == expected.settings.password) << "the password changed";
    std::map<QString, int> rows;
    for (const AuditEntry& entry : store.auditEntries(200)) ++rows[entry.type];
    for (const auto& [type, count] : expected.rows)
      EXPECT_GE(rows[type], count) << "activity rows of type " << type.toStdString();
    EXPECT_GE(store.scheduleTime().toStdString(), expected.lastBackup.toStdString());
    EXPECT_GE(store.lastForgetDate().toStdString(), expected.lastForget.toStdString());
    EXPECT_GE(store.lastAuditCleanupDate().toStdString(), expected.lastCleanup.toStdString());
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder_))
      EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
          << entry.path();
  }

  QDate day_;
  QString source_;
  QString repo_;
};

TEST_P(StoreCrashTest, EveryCommittedValueAndRowOutlivesAKill) {
  const CrashCase& c = GetParam();
  Expected expected;
  if (c.firstStart) {
    // The worker's first pass on a new store dates its first activity purge.
    expected.lastCleanup = iso(childStart(day_));
  } else {
    expected = writeEarlierState();
  }
  if (c.peer == Peer::Writes) expected.rows[QStringLiteral("Peer")] = 1;

  {
    Child holder(args("holder"), log());
    ASSERT_EQ(holder.reply(), "@ready") << readFile(log());
    for (const std::string& step : c.steps) {
      if (step == "peer") {
        runPeer(c.peer);
        continue;
      }
      holder.send(step);
      if (step == "held-backup") {
        ASSERT_EQ(holder.reply(), "@running") << readFile(log());
        runPeer(c.peer);
        holder.send("go");
      }
      ASSERT_EQ(holder.reply(), "@saved") << step << "\n" << readFile(log());
      apply(step, expected);
    }
    holder.kill();
  }
  expectFound(expected);
}

const CrashCase kCases[] = {
    {"SettingsSave", false, {"settings"}, Peer::None},
    {"SettingsSaveAfterAnotherReader", false, {"peer", "settings"}, Peer::Reads},
    {"SettingsSaveAfterAnotherWriter", false, {"peer", "settings"}, Peer::Writes},
    // A second store on the file in the holder itself (a benchmark, a test, a page that opens
    // its own) must leave the first one's locks alone too.
    {"SettingsSaveAfterASecondStoreAndAnotherReader", false,
     {"second-store", "peer", "settings"}, Peer::Reads},
    {"FirstRunSave", true, {"first-run"}, Peer::None},
    {"FirstRunSaveAfterAnotherReader", true, {"peer", "first-run"}, Peer::Reads},
    {"JobRow", false, {"unlock"}, Peer::None},
    {"JobRowAfterAnotherReader", false, {"peer", "unlock"}, Peer::Reads},
    {"BackupRowAndTime", false, {"backup"}, Peer::None},
    {"BackupRowAndTimeAfterAnotherWriter", false, {"peer", "backup"}, Peer::Writes},
    {"ReaderDuringABackup", false, {"held-backup"}, Peer::Reads},
    {"WriterDuringABackup", false, {"held-backup"}, Peer::Writes},
    {"ScheduleDates", false, {"schedule"}, Peer::None},
    {"ScheduleDatesAfterAnotherReader", false, {"peer", "schedule"}, Peer::Reads},
    // Unlock, a backup, then Save with a manual schedule and no start-up entry.
    {"JobsThenSettingsAfterAnotherReader", false, {"unlock", "peer", "backup", "settings"},
     Peer::Reads},
};

INSTANTIATE_TEST_SUITE_P(Saves, StoreCrashTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brimlow::test
