// The task service end to end: the real worker thread against a real repository and a real
// settings database, both in temporary folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "backup/DirectBackup.h"
#include "backup/DirectoryWalker.h"
#include "core/Encoding.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "tests/service/TaskServiceTestSupport.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"

namespace brimlow::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kIdle = 0, kRefreshing = 1, kBackup = 2, kIndex = 7;

class TaskServiceTest : public TaskServiceFixture {};

TEST_F(TaskServiceTest, BackupRunsThroughIndexAndRefreshToReady) {
  AppSettings settings = baseSettings();
  // Enough files that every phase lasts long enough for the poller to see it.
  const std::string first = makeSource("first", 400);
  const std::string second = makeSource("second", 2);
  settings.sources = {QString::fromStdString(first), QString::fromStdString(second)};
  save(settings);
  auto service = start();
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  EXPECT_EQ(service->progress().messageText(), "Ready");  // manual schedule
  EXPECT_TRUE(service->progress().nextBackup.isNull());

  ProgressRecorder recorder(*service);
  ASSERT_TRUE(runJob(*service, [&] {
    const bool accepted = service->requestBackup();
    // Queued or already running, never idle in the page's eyes once accepted.
    EXPECT_TRUE(!accepted || service->progress().jobPending);
    return accepted;
  }));
  const std::vector<TaskProgress> seen = recorder.stop();

  EXPECT_THAT(stateSequence(seen), ElementsAre(kIdle, kBackup, kIndex, kRefreshing, kIdle));
  const std::vector<std::string> lines = linesIn(seen, kBackup);
  EXPECT_THAT(lines, ::testing::Contains("400 files to back up"));
  EXPECT_THAT(lines, ::testing::Contains("2 files to back up"));
  const std::vector<int> percents = percentsIn(seen, kBackup);
  EXPECT_THAT(percents, ::testing::Contains(3));
  ASSERT_FALSE(percents.empty());
  EXPECT_GE(percents.back(), 90);
  EXPECT_THAT(linesIn(seen, kIndex), ElementsAre(""));
  EXPECT_THAT(percentsIn(seen, kIndex), ElementsAre(0));
  EXPECT_THAT(linesIn(seen, kRefreshing), ::testing::Contains("Loading repository data..."));
  // stateSince keeps the job's start until the service is idle again.
  for (const TaskProgress& p : seen) EXPECT_EQ(p.stateSince.isNull(), p.state == kIdle);

  const QList<AuditEntry> rows = service->auditEntries();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].type, "Backup");
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^Snapshot [0-9a-f]{8} - 2 files, 0\\.0 MB \\| 2 new, 0 changed$"))
                  .match(rows[0].detail)
                  .hasMatch())
      << rows[0].detail.toStdString();
  const std::vector<SnapshotInfo> snapshots = service->snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  const StatusSummary summary = service->statusSummary();
  EXPECT_TRUE(summary.valid);
  EXPECT_EQ(summary.snapshotCount, "2");
  EXPECT_EQ(summary.fileCount, "402");
  EXPECT_NE(summary.storedSize, "N/A");

  // Unchanged sources: each new snapshot names the previous one of its source as its parent.
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
  EXPECT_THAT(service->auditEntries()[0].detail.toStdString(), HasSubstr("| 0 new, 0 changed"));
  const std::vector<SnapshotInfo> after = service->snapshots();
  ASSERT_EQ(after.size(), 4u);
  int withParent = 0;
  for (const SnapshotInfo& s : after) {
    if (!s.document.contains("parent")) continue;
    ++withParent;
    const std::string parent = s.document["parent"].get<std::string>();
    EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(),
                            [&](const SnapshotInfo& old) { return old.id == parent && old.paths == s.paths; }));
  }
  EXPECT_EQ(withParent, 2);
  EXPECT_EQ(service->statusSummary().snapshotCount, "4");
}

TEST_F(TaskServiceTest, FailedBackupsAreRecordedAndTheServiceStaysUsable) {
  const std::string source = makeSource("source", 1);
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> setUp;
    std::function<void()> undo;
    std::string message;  // empty: any engine message
  };
  const std::string lockPath = repoPath_ + "/locks";
  std::string lockId;
  const std::vector<Case> cases = {
      {"missing source", [&](AppSettings& s) { s.sources = {QString::fromStdString(root_.str() + "/absent")}; },
       [] {}, "Source path not found"},
      {"wrong password", [](AppSettings& s) { s.password = QStringLiteral("not the password"); }, [] {},
       ""},
      {"locked repository",
       [&](AppSettings&) { lockId = writeForeignLock(); },
       [&] { std::filesystem::remove(lockPath + "/" + lockId); }, "Repository is locked"},
  };
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppSettings settings = baseSettings();
    settings.sources = {QString::fromStdString(source)};
    c.setUp(settings);
    save(settings);
    ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
    const AuditEntry row = service->auditEntries()[0];
    EXPECT_EQ(row.type, "Backup");
    EXPECT_EQ(row.status, "failed");
    EXPECT_THAT(row.detail.toStdString(), StartsWith("Error: Backup failed: " + c.message));
    EXPECT_GT(row.detail.size(), QStringLiteral("Error: Backup failed: ").size());
    c.undo();
  }
  // Mended settings: the next request is accepted and succeeds.
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(source)};
  save(settings);
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
  EXPECT_EQ(service->auditEntries()[0].status, "done");
}

// The backups started while it lives read their sources through `files`.
class ReaderInUse {
 public:
  explicit ReaderInUse(platform::FileSystem& files) {
    DirectBackupEnvironment environment;
    environment.files = &files;
    setDirectBackupEnvironmentForTesting(environment);
  }
  ~ReaderInUse() { setDirectBackupEnvironmentForTesting({}); }
  ReaderInUse(const ReaderInUse&) = delete;
  ReaderInUse& operator=(const ReaderInUse&) = delete;
};

// The real source file system, with chosen files and folders refusing to open as an unreadable
// entry does for an ordinary user (the tests run as root, for whom modes do not count).
class DenyingReader final : public test::FaultyFileSystem {
 public:
  explicit DenyingReader(const std::set<std::string>& denied) {
    for (const std::string& path : denied) {
      failPath(Step::Open, path, EACCES);
      failPath(Step::List, path, EACCES);
    }
  }
};

// Entries that cannot be read are left out of their snapshots and named: the job still backs
// up every source, ends "incomplete" (not "done") with the count and the first entry in its
// activity row, and refreshes the search index from the snapshots it wrote.
TEST_F(TaskServiceTest, UnreadableEntriesMakeTheBackupIncompleteAndNameTheFirst) {
  const std::string first = makeSource("first", 3);
  const std::string second = makeSource("second", 2);
  std::filesystem::create_directories(first + "/closed");
  writeFile(first + "/closed/inside.txt", "inside");
  DenyingReader reader({first + "/closed", first + "/f1.txt", second + "/f0.txt"});
  ReaderInUse inUse(reader);

  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(first), QString::fromStdString(second)};
  save(settings);
  auto service = start();
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  ProgressRecorder recorder(*service);
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
  const std::vector<TaskProgress> seen = recorder.stop();

  const std::string line = "Backup incomplete: 3 entries could not be read (first: " + first +
                           "/closed: Permission denied)";
  EXPECT_THAT(stateSequence(seen), ElementsAre(kIdle, kBackup, kIndex, kRefreshing, kIdle));
  const AuditEntry row = service->auditEntries()[0];
  EXPECT_EQ(row.type, "Backup");
  EXPECT_EQ(row.status, "incomplete");
  EXPECT_EQ(row.detail.toStdString(), line);
  // Both snapshots were written, with what could be read.
  ResticRepository repository;
  ASSERT_TRUE(repository.open(repoPath_, password_).ok);
  std::set<std::string> files;
  for (const SnapshotInfo& snapshot : service->snapshots()) {
    auto listed = repository.listSnapshotFiles(snapshot.id, {}, {});
    ASSERT_TRUE(listed.ok) << listed.error.message;
    for (const SnapshotFileInfo& file : listed.value) {
      if (file.type == "file") files.insert(snapshot.paths + file.path);  // one path each
    }
  }
  EXPECT_EQ(files, (std::set<std::string>{first + "/f0.txt", first + "/f2.txt", second + "/f1.txt"}));
}

// The real source file system, with chosen files cut short by someone else right after their
// first read, and chosen ones refusing to open.
class ShrinkingReader final : public test::FaultyFileSystem {
 public:
  ShrinkingReader(const std::set<std::string>& shrunk, const std::set<std::string>& denied) {
    for (const std::string& path : shrunk) {
      afterFirstRead(path, [path] { std::filesystem::resize_file(path, 1); });
    }
    for (const std::string& path : denied) failPath(Step::Open, path, EACCES);
  }
};

// A file that changed while it was read is a warning, not an entry left out: the job ends as
// it would without it, and its activity row names the files of every source after the rest.
TEST_F(TaskServiceTest, FilesChangedWhileReadAreNamedInTheActivityRow) {
  const std::string first = makeSource("first", 2);
  const std::string second = makeSource("second", 2);
  struct Case {
    const char* what;
    std::set<std::string> denied;
    std::string status;
    std::string row;  // a regular expression
  };
  const std::string note =
      " \\| 2 files changed while read \\(first: " + first + "/f1\\.txt\\)";
  const std::vector<Case> cases = {
      {"nothing left out", {}, "done",
       "Snapshot [0-9a-f]{8} - 2 files, 0\\.0 MB \\| [0-9]+ new, [0-9]+ changed" + note},
      {"an entry left out too", {second + "/f1.txt"}, "incomplete",
       "Backup incomplete: 1 entries could not be read \\(first: " + second +
           "/f1\\.txt: Permission denied\\)" + note},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& folder : {first, second}) {
      for (int i = 0; i < 2; ++i) writeFile(folder + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    }
    ShrinkingReader reader({first + "/f1.txt", second + "/f0.txt"}, c.denied);
    ReaderInUse inUse(reader);

    AppSettings settings = baseSettings();
    settings.sources = {QString::fromStdString(first), QString::fromStdString(second)};
    save(settings);
    auto service = start();
    ASSERT_TRUE(waitReady(*service));
    ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
    const AuditEntry row = service->auditEntries()[0];
    EXPECT_EQ(row.status.toStdString(), c.status);
    EXPECT_THAT(row.detail.toStdString(), ::testing::MatchesRegex(c.row));
  }
}

TEST_F(TaskServiceTest, RequestsAreRefusedWhileAJobIsPendingOrRunning) {
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 200))};
  save(settings);
  auto service = start();
  ASSERT_TRUE(waitReady(*service));

  ASSERT_TRUE(service->requestBackup());
  // Still pending (the worker may not have taken it yet) or already running: either way busy.
  EXPECT_FALSE(service->requestCheck());
  EXPECT_FALSE(service->requestBackup());
  ASSERT_TRUE(waitUntil([&] { return service->progress().state == kBackup; }));
  EXPECT_FALSE(service->requestPrune());
  EXPECT_FALSE(service->requestUnlockLocks());
  EXPECT_FALSE(service->requestRestore(QStringLiteral("x"), QString::fromStdString(root_.str()),
                                       QStringLiteral("overwrite"), true));
  EXPECT_FALSE(service->requestInit(QString::fromStdString(root_.str() + "/new"),
                                    QStringLiteral("pw")));
  // Mounting waits for an idle service too, and leaves the controller untouched.
  EXPECT_FALSE(service->mountSnapshot(std::string(64, 'a'), "/"));
  EXPECT_FALSE(service->lastMountError().empty());
  EXPECT_TRUE(service->lastMountFolder().empty());
  EXPECT_FALSE(service->isMounted());
  EXPECT_TRUE(service->unmountSnapshot());
  ASSERT_TRUE(waitReady(*service));
  // The one accepted request ran, alone.
  const QList<AuditEntry> rows = service->auditEntries();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].type, "Backup");
  EXPECT_TRUE(runJob(*service, [&] { return service->requestCheck(); }));
}

TEST_F(TaskServiceTest, EveryJobRunsInItsOwnStateAndWritesOneRow) {
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 2))};
  save(settings);
  auto service = start();
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
  const std::string snapshot = service->snapshots().at(0).id;
  const std::string newRepo = root_.str() + "/created";
  struct Case {
    const char* type;
    std::function<bool()> request;
  };
  const std::vector<Case> cases = {
      {"Check", [&] { return service->requestCheck(); }},
      {"Prune", [&] { return service->requestPrune(); }},
      {"Unlock", [&] { return service->requestUnlockLocks(); }},
      {"Restore",
       [&] {
         return service->requestRestore(QString::fromStdString(snapshot),
                                        QString::fromStdString(root_.str() + "/restored"),
                                        QStringLiteral("overwrite"), true);
       }},
      {"Index", [&] { return service->requestIndexRefresh(); }},
      {"Init",
       [&] {
         return service->requestInit(QString::fromStdString(newRepo), QStringLiteral("new pw"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(runJob(*service, c.request));
    const AuditEntry row = service->auditEntries()[0];
    EXPECT_EQ(row.type, c.type);
    EXPECT_EQ(row.status, "done") << row.detail.toStdString();
  }
  EXPECT_TRUE(std::filesystem::exists(newRepo + "/config"));
}

// A restore that cannot bring back every file brings back the rest and ends "incomplete": its
// last status line (the one the window shows as the job ends, and the row's detail) says how
// many entries are missing and names the first, as the snapshot shows it.
TEST_F(TaskServiceTest, ARestoreThatLeavesAFileOutNamesItInTheLineAndTheRow) {
  AppSettings settings = baseSettings();
  const std::string source = makeSource("source", 3);
  settings.sources = {QString::fromStdString(source)};
  save(settings);
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
  const std::string snapshot = service->snapshots().at(0).id;
  {
    // f1.txt's data is damaged in its pack.
    ResticRepository repository;
    ASSERT_TRUE(repository.open(repoPath_, password_).ok);
    auto document = repository.loadSnapshotObject(snapshot);
    ASSERT_TRUE(document.ok);
    auto tree = repository.loadTreeObject(document.value["tree"].get<std::string>());
    ASSERT_TRUE(tree.ok);
    std::string blob;
    for (const auto& node : tree.value["nodes"]) {
      if (node["name"] == "f1.txt") blob = node["content"][0].get<std::string>();
    }
    ASSERT_FALSE(blob.empty()) << tree.value.dump();
    const BlobLocation location = repository.blobLocations(blob).at(0);
    const std::string pack = repository.packPath(location.packId);
    std::filesystem::permissions(pack, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    std::string bytes = readFile(pack);
    bytes[location.offset + location.length / 2] ^= 0x5a;
    writeFile(pack, bytes);
  }

  const std::string target = root_.str() + "/restored";
  ASSERT_TRUE(runJob(*service, [&] {
    return service->requestRestore(QString::fromStdString(snapshot),
                                   QString::fromStdString(target), QStringLiteral("overwrite"),
                                   false);
  }));

  const std::string line = "Restore incomplete: 1 entries could not be restored, first: /f1.txt";
  const AuditEntry row = service->auditEntries()[0];
  EXPECT_EQ(row.type, "Restore");
  EXPECT_EQ(row.status, "incomplete");
  EXPECT_EQ(row.detail.toStdString(), line);
  EXPECT_EQ(readFile(target + "/f0.txt"), readFile(source + "/f0.txt"));
  EXPECT_EQ(readFile(target + "/f2.txt"), readFile(source + "/f2.txt"));
  EXPECT_FALSE(std::filesystem::exists(target + "/f1.txt"));
}

TEST_F(TaskServiceTest, JobWithoutARepositoryFails) {
  AppSettings settings = baseSettings();
  settings.repoPath.clear();
  save(settings);
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  ASSERT_TRUE(runJob(*service, [&] { return service->requestCheck(); }));
  const AuditEntry row = service->auditEntries()[0];
  EXPECT_EQ(row.type, "Check");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.detail, "Error: No repository configured");
  EXPECT_FALSE(service->statusSummary().valid);
}

TEST_F(TaskServiceTest, ScheduledBackupRunsAtItsSlotAndTheSlotMovesOn) {
  ManualClock clock(QDateTime::fromString(QStringLiteral("2026-06-10T13:25:00"), Qt::ISODate));
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 1))};
  settings.backupIntervalHours = 4;
  save(settings);
  {
    ConfigStore store;
    store.setLastBackupTime(QStringLiteral("2026-06-10T13:00:00"));  // no slot missed
    store.setLastForgetDate(QStringLiteral("2026-06-10T00:05:00"));
  }
  auto service = start(clock.clock());
  ASSERT_TRUE(waitReady(*service));
  TaskProgress p = service->progress();
  EXPECT_EQ(p.messageText(), "Ready - next backup in 2h 35m");
  EXPECT_EQ(p.nextBackup, QDateTime::fromString(QStringLiteral("2026-06-10T16:00:00"), Qt::ISODate));
  EXPECT_TRUE(service->auditEntries().isEmpty());

  // Past the slot: the next pass (woken here by a data request) takes the backup by itself.
  clock.set(QDateTime::fromString(QStringLiteral("2026-06-10T16:30:00"), Qt::ISODate));
  service->requestListFiles(std::string(64, '0'));
  ASSERT_TRUE(waitUntil([&] {
    return !service->auditEntries().isEmpty() && service->progress().state == kIdle;
  }));
  EXPECT_EQ(service->auditEntries()[0].type, "Backup");
  EXPECT_EQ(service->auditEntries()[0].status, "done");
  p = service->progress();
  EXPECT_EQ(p.nextBackup, QDateTime::fromString(QStringLiteral("2026-06-10T20:00:00"), Qt::ISODate));
  EXPECT_EQ(p.messageText(), "Ready - next backup in 3h 30m");
  EXPECT_EQ(ConfigStore().scheduleTime(), "2026-06-10T16:30:00");
}

// A saved interval is followed at once: the next slot and the ready line change with the save,
// with no job in between and no backup started by switching the schedule on.
TEST_F(TaskServiceTest, SavedIntervalMovesTheReadyLineAtOnce) {
  ManualClock clock(QDateTime::fromString(QStringLiteral("2026-06-10T10:19:00"), Qt::ISODate));
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 1))};
  save(settings);
  {
    ConfigStore store;
    store.setLastBackupTime(QStringLiteral("2026-06-09T08:00:00"));  // long before any slot
    store.setLastForgetDate(QStringLiteral("2026-06-10T00:05:00"));
  }
  auto service = start(clock.clock());
  ASSERT_TRUE(waitReady(*service));
  ASSERT_EQ(service->progress().messageText(), "Ready");

  ProgressRecorder recorder(*service);
  struct Step {
    int interval;
    const char* line;
    const char* next;  // empty: none
  };
  for (const Step& step : {Step{1, "Ready - next backup in 0h 41m", "2026-06-10T11:00:00"},
                           Step{4, "Ready - next backup in 1h 41m", "2026-06-10T12:00:00"},
                           Step{0, "Ready", ""}}) {
    SCOPED_TRACE(step.interval);
    settings.backupIntervalHours = step.interval;
    ASSERT_TRUE(service->saveSettings(settings));
    EXPECT_TRUE(waitUntil([&] { return service->progress().messageText() == step.line; },
                          std::chrono::seconds(5)))
        << service->progress().messageText().toStdString();
    const QDateTime next = service->progress().nextBackup;
    if (*step.next)
      EXPECT_EQ(next, QDateTime::fromString(QString::fromLatin1(step.next), Qt::ISODate));
    else
      EXPECT_TRUE(next.isNull());
  }
  // A save that leaves the interval as it is keeps the line, and nothing ran meanwhile.
  ASSERT_TRUE(service->saveSettings(settings));
  EXPECT_THAT(stateSequence(recorder.stop()), ElementsAre(kIdle));
  EXPECT_TRUE(service->auditEntries().isEmpty());
  EXPECT_TRUE(ConfigStore().auditEntries(10).isEmpty());
}

TEST_F(TaskServiceTest, MissedSlotRetentionAndPurgeOnANewDay) {
  // Started just after midnight, with yesterday's backup missed and yesterday's retention done.
  ManualClock clock(QDateTime::fromString(QStringLiteral("2026-06-11T00:00:30"), Qt::ISODate));
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 1))};
  settings.backupIntervalHours = 24;
  save(settings);
  const QString old = QDateTime::currentDateTime().addDays(-40).toString(
      QStringLiteral("yyyy-MM-dd hh:mm:ss"));
  {
    ConfigStore store;
    store.setLastBackupTime(QStringLiteral("2026-06-09T00:00:10"));
    store.setLastForgetDate(QStringLiteral("2026-06-10T00:00:20"));
    store.setLastAuditCleanupDate(QStringLiteral("2026-06-10T00:00:20"));
    store.addAuditEntry(old, QStringLiteral("Check"), QStringLiteral("done"), QString(), 0);
  }
  auto service = start(clock.clock());
  // The first idle pass purges, then takes the retention job before the missed backup; the
  // pass after it catches the backup up.
  ASSERT_TRUE(waitUntil([&] {
    const QList<AuditEntry> rows = service->auditEntries();
    return rows.size() >= 2 && rows[0].type == "Backup" && service->progress().state == kIdle;
  }));
  const QList<AuditEntry> rows = service->auditEntries();
  ASSERT_EQ(rows.size(), 2);  // the 40-day-old row is gone
  EXPECT_EQ(rows[1].type, "Forget");
  EXPECT_EQ(rows[0].status, "done");
  ConfigStore store;
  EXPECT_EQ(store.lastAuditCleanupDate(), "2026-06-11T00:00:30");
  EXPECT_EQ(store.lastForgetDate(), "2026-06-11T00:00:30");
  EXPECT_EQ(service->progress().nextBackup,
            QDateTime::fromString(QStringLiteral("2026-06-12T00:00:00"), Qt::ISODate));

  // Later the same day: no second purge, no second retention job.
  store.addAuditEntry(old, QStringLiteral("Check"), QStringLiteral("done"), QString(), 0);
  clock.set(QDateTime::fromString(QStringLiteral("2026-06-11T09:00:00"), Qt::ISODate));
  const uint64_t ticket = service->requestListFiles(std::string(64, '0'));
  ASSERT_TRUE(waitUntil([&] {
    const FileListResult r = service->snapshotFilesResult();
    return r.ticket == ticket && r.status != DataResultStatus::Pending;
  }));
  EXPECT_EQ(store.auditEntries(10).size(), 3);
  EXPECT_EQ(store.lastForgetDate(), "2026-06-11T00:00:30");
}

// A request that arrives between the idle pass's first look and its taking of the day's
// retention job runs first; the retention job is not lost but follows it.
TEST_F(TaskServiceTest, RetentionIsMarkedDoneOnlyWhenItIsTaken) {
  ManualClock base(QDateTime::fromString(QStringLiteral("2026-06-10T10:00:00"), Qt::ISODate));
  AppSettings settings = baseSettings();
  settings.backupIntervalHours = 24;
  save(settings);
  {
    ConfigStore store;
    store.setLastBackupTime(QStringLiteral("2026-06-10T09:00:00"));
    store.setLastForgetDate(QStringLiteral("2026-06-10T00:05:00"));
  }
  std::atomic<bool> armed{false};
  std::atomic<TaskService*> target{nullptr};
  // The idle pass reads the clock once between its look for a request and its taking of a
  // scheduled job, while the data request that woke it still waits to be served: the request
  // is posted right there, and at no other reading of the clock.
  const TaskService::Clock clock = [&] {
    TaskService* service = target.load();
    if (armed && service && service->snapshotFilesResult().status == DataResultStatus::Pending &&
        armed.exchange(false)) {
      service->requestCheck();
    }
    return base.clock()();
  };
  auto service = start(clock);
  target = service.get();
  ASSERT_TRUE(waitReady(*service));
  // One served request, then a moment for the worker to go to sleep.
  service->requestListFiles(std::string(64, '0'));
  ASSERT_TRUE(waitUntil(
      [&] { return service->snapshotFilesResult().status != DataResultStatus::Pending; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  base.set(QDateTime::fromString(QStringLiteral("2026-06-11T09:00:00"), Qt::ISODate));
  armed = true;
  service->requestListFiles(std::string(64, '1'));  // wakes the worker into its idle pass
  const auto types = [&] {
    QStringList seen;
    for (const AuditEntry& row : service->auditEntries()) seen.prepend(row.type);
    return seen;
  };
  ASSERT_TRUE(waitUntil([&] {
    return types().contains("Backup") && service->progress().state == kIdle;
  })) << types().join(", ").toStdString();
  EXPECT_FALSE(armed);
  EXPECT_EQ(types(), (QStringList{"Check", "Forget", "Backup"}));
  EXPECT_EQ(ConfigStore().lastForgetDate(), "2026-06-11T09:00:00");
}

TEST_F(TaskServiceTest, ManualScheduleTakesNoScheduledJobsButStillPurges) {
  ManualClock clock(QDateTime::fromString(QStringLiteral("2026-06-11T10:00:00"), Qt::ISODate));
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 1))};
  save(settings);
  {
    ConfigStore store;
    store.setLastForgetDate(QStringLiteral("2026-06-01T00:00:00"));  // retention long ago
  }
  auto service = start(clock.clock());
  ASSERT_TRUE(waitReady(*service));
  EXPECT_EQ(service->progress().messageText(), "Ready");
  EXPECT_TRUE(service->progress().nextBackup.isNull());
  const uint64_t ticket = service->requestListFiles(std::string(64, '0'));
  ASSERT_TRUE(waitUntil([&] { return service->snapshotFilesResult().status != DataResultStatus::Pending; }));
  EXPECT_EQ(service->snapshotFilesResult().ticket, ticket);
  ConfigStore store;
  EXPECT_TRUE(store.auditEntries(10).isEmpty());  // no Forget, no Backup
  EXPECT_EQ(store.lastAuditCleanupDate(), "2026-06-11T10:00:00");
}

TEST_F(TaskServiceTest, NoWakeUpIsLost) {
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 1))};
  save(settings);
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
  const std::string id = service->snapshots().at(0).id;
  // The idle worker sleeps a minute between passes; each post must cut that sleep short, also
  // when it lands between the worker's last look and its sleep.
  for (int i = 0; i < 40; ++i) {
    const uint64_t ticket = service->requestListFiles(id);
    ASSERT_TRUE(waitUntil(
        [&] {
          const FileListResult r = service->snapshotFilesResult();
          return r.ticket == ticket && r.status == DataResultStatus::Delivered;
        },
        std::chrono::seconds(10)))
        << "request " << i;
  }
}

TEST_F(TaskServiceTest, DestroyedDuringABackupFinishesItFirst) {
  AppSettings settings = baseSettings();
  const std::filesystem::path big = root_ / "big";
  std::filesystem::create_directories(big);
  for (int i = 0; i < 8; ++i) writeFile(big / ("blob" + std::to_string(i)), noiseBytes(4 << 20, i));
  settings.sources = {QString::fromStdString(big.string())};
  save(settings);
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  ASSERT_TRUE(service->requestBackup());
  ASSERT_TRUE(waitUntil([&] { return service->progress().state == kBackup; }));
  service.reset();

  ConfigStore store;
  const QList<AuditEntry> rows = store.auditEntries(10);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].type, "Backup");
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_TRUE(std::filesystem::is_empty(repoPath_ + "/locks"));
}

// Activity that cannot be recorded (a full disk, here SQLite's own refusal injected into the
// real settings file) is not dropped in silence: the status line and the log say so, and the
// next job that is recorded brings the ready line back.
TEST_F(TaskServiceTest, UnrecordedActivityShowsInTheStatusLineAndTheLog) {
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("source", 1))};
  save(settings);
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  const std::string file = dataFolder_ + "/" + ConfigStore::kFileName;
  const auto runSql = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  runSql(
      "CREATE TRIGGER full_rows BEFORE INSERT ON audit_log"
      " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TRIGGER full_times BEFORE INSERT ON config WHEN new.key = 'last_backup'"
      " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(service->requestBackup());
  const QString line = QStringLiteral("Activity not recorded (Backup): database or disk is full");
  const bool shown = waitUntil([&] {
    const TaskProgress p = service->progress();
    return p.state == kIdle && p.messageText() == line;
  });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shown) << service->progress().messageText().toStdString();
  EXPECT_THAT(out, HasSubstr("[TaskService] [WARNING] " + line.toStdString()));
  EXPECT_TRUE(service->auditEntries().isEmpty());
  EXPECT_TRUE(ConfigStore().scheduleTime().isEmpty());

  runSql("DROP TRIGGER full_rows; DROP TRIGGER full_times;");
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
  EXPECT_EQ(service->auditEntries().size(), 1);
  EXPECT_FALSE(ConfigStore().scheduleTime().isEmpty());
}

TEST_F(TaskServiceTest, StartUpRefreshCountsAsBusy) {
  // A repository made by the engine, with its full-strength key: the first refresh's key unlock
  // takes long enough to be seen.
  const std::string slow = root_.str() + "/engine-repo";
  auto vault = std::make_shared<ResticCredentialVault>();
  ASSERT_TRUE(vault->storePassword(slow, u"slow secret").ok);
  ASSERT_TRUE(ResticRepositoryAccessor(vault).initRepository({slow, ""}).ok);
  AppSettings settings = baseSettings();
  settings.repoPath = QString::fromStdString(slow);
  settings.password = QStringLiteral("slow secret");
  save(settings);

  auto service = start();
  const TaskProgress first = service->progress();
  EXPECT_FALSE(service->requestBackup());
  EXPECT_EQ(first.state, kRefreshing);
  EXPECT_THAT(first.messageText().toStdString(), StartsWith("Loading"));
  EXPECT_FALSE(first.stateSince.isNull());
  ASSERT_TRUE(waitReady(*service));
  EXPECT_TRUE(service->auditEntries().isEmpty());
  // After the first ready line the request is taken at once, not at the next minute's pass.
  EXPECT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));
}

}  // namespace
}  // namespace brimlow::test
