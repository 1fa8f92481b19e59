#include "service/ConfigStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include <QDateTime>

#include "platform/DataFolder.h"
#include "platform/UserKeyFile.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void runSql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

AppSettings sampleSettings();

// Each test gets its own data folder and its own per-user key folder.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setDataFolder(dir_ / "data");
    platform::setUserKeyFolder(dir_ / "keys");
  }
  void TearDown() override {
    platform::setDataFolder({});
    platform::setUserKeyFolder({});
  }
  fs::path dbFile() const { return dir_ / "data" / ConfigStore::kFileName; }
  // The data folder's store opens as it lies and holds sampleSettings().
  static void expectSampleStore() {
    ConfigStore store;
    EXPECT_FALSE(store.problem().has_value());
    AppSettings loaded;
    ASSERT_TRUE(store.loadSettings(loaded));
    EXPECT_EQ(loaded, sampleSettings());
  }

  test::TempDir dir_;
};

AppSettings sampleSettings() {
  AppSettings settings;
  settings.repoPath = QString::fromUtf8("/srv/backup/Дом");
  settings.password = QString::fromUtf8("pässwörd ключ 🔑");
  settings.sources = {QString::fromUtf8("/home/anna/Фото"), QStringLiteral("/home/anna/a|b"),
                      QStringLiteral("/home/anna/back\\slash"), QStringLiteral("/home/anna/docs")};
  // The third source has no preset of its own; the fourth has none at all.
  settings.sourceExcludes = {QStringLiteral("Developer"), QStringLiteral("Media"), QString()};
  settings.backupIntervalHours = 12;
  settings.prunePreset = QStringLiteral("Maximum");
  settings.autoStart = true;
  return settings;
}

TEST_F(ConfigStoreTest, SettingsRoundTripOnARealFile) {
  const AppSettings saved = sampleSettings();
  {
    ConfigStore store;
    ASSERT_TRUE(store.isOpen());
    EXPECT_EQ(store.filePath().toStdString(), dbFile().string());
    ASSERT_TRUE(store.saveSettings(saved));
  }
  ConfigStore reopened;
  AppSettings loaded;
  ASSERT_TRUE(reopened.loadSettings(loaded));
  EXPECT_EQ(loaded, saved);
  EXPECT_EQ(loaded.sources.size(), 4);
  EXPECT_EQ(loaded.sourceExcludes.size(), 3);

  // The stored password is the protected form, not the text.
  const QString stored = reopened.value(QStringLiteral("password"));
  EXPECT_FALSE(stored.isEmpty());
  EXPECT_FALSE(stored.contains(QStringLiteral("pässwörd")));
  EXPECT_TRUE(stored.startsWith(QStringLiteral("QlJEUA")));  // Base64 of the magic "BRDP"
}

TEST_F(ConfigStoreTest, SaveIsAllOrNothing) {
  ConfigStore store;
  ASSERT_TRUE(store.saveSettings(sampleSettings()));
  // One of the later writes of the save fails: none of the earlier ones may stay.
  runSql(dbFile(),
         "CREATE TRIGGER refuse_preset BEFORE INSERT ON config WHEN NEW.key = 'prune_preset' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  AppSettings changed = sampleSettings();
  changed.repoPath = QStringLiteral("/srv/changed");
  changed.sources = {QStringLiteral("/only/one")};
  changed.prunePreset = QStringLiteral("Minimal");
  EXPECT_FALSE(store.saveSettings(changed));
  AppSettings loaded;
  ASSERT_TRUE(store.loadSettings(loaded));
  EXPECT_EQ(loaded, sampleSettings());
  // The store stays usable.
  runSql(dbFile(), "DROP TRIGGER refuse_preset");
  EXPECT_TRUE(store.saveSettings(changed));
  ASSERT_TRUE(store.loadSettings(loaded));
  EXPECT_EQ(loaded, changed);
}

TEST_F(ConfigStoreTest, EmptyStoreLoadsDefaults) {
  ConfigStore store;
  AppSettings loaded;
  ASSERT_TRUE(store.loadSettings(loaded));
  EXPECT_EQ(loaded, AppSettings());
  EXPECT_EQ(store.scheduleTime(), QString());
  EXPECT_EQ(store.lastForgetDate(), QString());
}

// A read that fails is not a value never stored: the window would take the empty repository
// path for a first start, and the setup wizard's save would replace the user's settings.
TEST_F(ConfigStoreTest, AReadThatFailsIsNotTakenForNothingStored) {
  ConfigStore store;
  ASSERT_TRUE(store.saveSettings(sampleSettings()));
  runSql(dbFile(), "ALTER TABLE config RENAME TO config_elsewhere");
  AppSettings loaded;
  EXPECT_FALSE(store.loadSettings(loaded));
}

TEST_F(ConfigStoreTest, IntervalTextsLoadAsHours) {
  const std::vector<std::pair<QString, int>> cases = {
      {"", 0},         {"Every 1 hour", 1}, {"Every 2 hours", 2}, {"4", 4},
      {"Every 8 hours", 8}, {"Every 12 hours", 12}, {"Daily", 24}, {"24", 24},
      {"Weekly", 0},   {"3", 0},            {" 4", 0},
  };
  ConfigStore store;
  for (const auto& [text, hours] : cases) {
    store.setValue(QStringLiteral("backup_interval"), text);
    AppSettings loaded;
    ASSERT_TRUE(store.loadSettings(loaded));
    EXPECT_EQ(loaded.backupIntervalHours, hours) << text.toStdString();
  }
}

TEST(SettingsListTest, JoinAndSplitKeepEveryEntry) {
  const std::vector<QStringList> lists = {
      {},
      {QStringLiteral("a")},
      {QStringLiteral("a|b"), QStringLiteral("c")},
      {QString(), QStringLiteral("Media"), QString()},
      {QStringLiteral("ends\\"), QStringLiteral("\\|")},
      {QString::fromUtf8("Über|ß")},
  };
  for (const QStringList& list : lists) {
    EXPECT_EQ(splitSettingsList(joinSettingsList(list)), list) << joinSettingsList(list).toStdString();
  }
  // Lists written before escaping existed read as they were meant.
  EXPECT_EQ(splitSettingsList(QStringLiteral("/a|C:\\x")),
            QStringList({QStringLiteral("/a"), QStringLiteral("C:\\x")}));
}

TEST_F(ConfigStoreTest, PasswordFromAnotherUsersKeyOrTamperedReadsEmpty) {
  {
    ConfigStore store;
    ASSERT_TRUE(store.saveSettings(sampleSettings()));
  }
  // The same database copied to a machine (or account) with its own key file.
  const fs::path copy = dir_ / "copy.db";
  fs::copy_file(dbFile(), copy);
  platform::setUserKeyFolder(dir_ / "other-user");
  platform::UserKey otherKey;
  ASSERT_TRUE(platform::loadUserKey(otherKey, true, nullptr));
  {
    ConfigStore store(QString::fromStdString(copy.string()));
    AppSettings loaded;
    ASSERT_TRUE(store.loadSettings(loaded));
    EXPECT_EQ(loaded.password, QString());
    EXPECT_EQ(loaded.repoPath, sampleSettings().repoPath);
  }

  // Back with the right key, but with one byte of the stored value changed.
  platform::setUserKeyFolder(dir_ / "keys");
  ConfigStore store;
  QByteArray raw = QByteArray::fromBase64(store.value(QStringLiteral("password")).toLatin1());
  ASSERT_GT(raw.size(), 20);
  AppSettings loaded;
  ASSERT_TRUE(store.loadSettings(loaded));
  EXPECT_EQ(loaded.password, sampleSettings().password);
  for (const int at : {4, 6, static_cast<int>(raw.size()) - 1}) {  // version, nonce, tag
    QByteArray tampered = raw;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
    store.setValue(QStringLiteral("password"), QString::fromLatin1(tampered.toBase64()));
    ASSERT_TRUE(store.loadSettings(loaded));
    EXPECT_EQ(loaded.password, QString()) << at;
  }
  // Text that is not the protected form at all (the earlier obfuscated form, say).
  store.setValue(QStringLiteral("password"), QStringLiteral("c2VjcmV0"));
  ASSERT_TRUE(store.loadSettings(loaded));
  EXPECT_EQ(loaded.password, QString());
}

TEST_F(ConfigStoreTest, KeyFileOpenToOthersIsRefused) {
  ConfigStore store;
  ASSERT_TRUE(store.saveSettings(sampleSettings()));
  const fs::path keyFile = dir_ / "keys" / "data-protection.key";
  EXPECT_EQ(modeOf(dir_ / "keys"), 0700u);
  EXPECT_EQ(modeOf(keyFile), 0600u);

  fs::permissions(keyFile, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  AppSettings loaded;
  ASSERT_TRUE(store.loadSettings(loaded));
  EXPECT_EQ(loaded.password, QString());
  // A save cannot protect the password: it reports the failure and stores no password, but the
  // other settings are written.
  AppSettings changed = sampleSettings();
  changed.repoPath = QStringLiteral("/srv/other");
  EXPECT_FALSE(store.saveSettings(changed));
  EXPECT_EQ(store.value(QStringLiteral("password")), QString());
  EXPECT_EQ(store.value(QStringLiteral("repo_path")), QStringLiteral("/srv/other"));
}

TEST_F(ConfigStoreTest, FilesArePrivate) {
  ConfigStore store;
  store.addAuditEntry(QStringLiteral("2026-01-01 10:00:00"), QStringLiteral("Backup"),
                      QStringLiteral("done"), QStringLiteral("x"), 1);
  EXPECT_EQ(modeOf(dir_ / "data"), 0700u);
  EXPECT_EQ(modeOf(dbFile()), 0600u);
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = dbFile().string() + suffix;
    ASSERT_TRUE(fs::exists(side)) << side;
    EXPECT_EQ(modeOf(side), 0600u) << side;
  }
}

TEST_F(ConfigStoreTest, ExistingDatabaseIsNarrowedToOwnerOnly) {
  fs::create_directories(dir_ / "data");
  runSql(dbFile(), "CREATE TABLE t (x)");
  fs::permissions(dbFile(), fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read);
  ConfigStore store;
  ASSERT_TRUE(store.isOpen());
  EXPECT_EQ(modeOf(dbFile()), 0600u);
}

TEST_F(ConfigStoreTest, UnopenableFileLeavesDefaults) {
  test::writeFile(dir_ / "not-a-folder", "plain file");
  ConfigStore blocked(QString::fromStdString((dir_ / "not-a-folder" / "x.db").string()));
  EXPECT_FALSE(blocked.isOpen());
  AppSettings loaded;
  EXPECT_FALSE(blocked.loadSettings(loaded));
  EXPECT_EQ(loaded, AppSettings());
  EXPECT_FALSE(blocked.saveSettings(sampleSettings()));
  EXPECT_EQ(blocked.purgeAuditOlderThan(30), 0);
  EXPECT_TRUE(blocked.auditEntries(10).isEmpty());
  EXPECT_EQ(blocked.scheduleTime(), QString());
}

// A store with settings and enough activity rows to span many pages, closed so that everything
// is in the main file; its bytes.
std::string filledStoreFile(const fs::path& file) {
  {
    ConfigStore store(QString::fromStdString(file.string()));
    EXPECT_TRUE(store.saveSettings(sampleSettings()));
    for (int i = 0; i < 300; ++i) {
      store.addAuditEntry(QStringLiteral("2026-01-01 10:00:00"), QStringLiteral("Backup"),
                          QStringLiteral("done"), QString(200, QLatin1Char('x')), 0);
    }
  }
  return test::readFile(file);
}

std::vector<fs::path> setAside(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".damaged-") != std::string::npos)
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A damaged file is neither read as empty settings nor overwritten: it is moved aside whole,
// the store says which file, why and where it went, and a fresh file takes its place. A second
// damage in the same second gets a name of its own.
TEST_F(ConfigStoreTest, DamagedFileIsKeptAsideAndAFreshOneOpens) {
  struct Case {
    const char* label;
    std::function<std::string(const fs::path&)> damage;  // the damaged file's bytes
  };
  const std::vector<Case> cases = {
      {"truncated",
       [](const fs::path& file) {
         const std::string bytes = filledStoreFile(file);
         fs::resize_file(file, bytes.size() / 3);
         return test::readFile(file);
       }},
      {"random pages",
       [](const fs::path& file) {
         std::string bytes = filledStoreFile(file);
         // Every page but the first (the header) overwritten with noise.
         uint32_t noise = 12345;
         for (size_t i = 4096; i < bytes.size(); ++i) {
           noise = noise * 1103515245u + 12345u;
           bytes[i] = char(noise >> 24);
         }
         test::writeFile(file, bytes);
         return bytes;
       }},
      {"not SQLite",
       [](const fs::path& file) {
         std::string text;
         for (int i = 0; i < 200; ++i) text += "repo_path=/srv/backup, not a database\n";
         test::writeFile(file, text);
         return text;
       }},
      // SQLite itself takes an empty file for a new database.
      {"cut to 0 bytes",
       [](const fs::path& file) {
         filledStoreFile(file);
         fs::resize_file(file, 0);
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    std::vector<std::string> damagedBytes;
    for (int round = 0; round < 2; ++round) {
      damagedBytes.push_back(c.damage(dbFile()));
      ConfigStore store;
      ASSERT_TRUE(store.isOpen());
      ASSERT_TRUE(store.problem().has_value());
      const StoreProblem& problem = *store.problem();
      EXPECT_EQ(problem.file.toStdString(), dbFile().string());
      EXPECT_FALSE(problem.reason.isEmpty());
      const std::vector<fs::path> aside = setAside(dir_ / "data");
      ASSERT_EQ(aside.size(), size_t(round + 1));
      EXPECT_EQ(problem.keptAs.toStdString(), aside.back().string());
      EXPECT_EQ(modeOf(aside.back()), 0600u);
      for (int i = 0; i <= round; ++i) EXPECT_EQ(test::readFile(aside[i]), damagedBytes[i]);
      const QString text = storeProblemText(problem);
      EXPECT_TRUE(text.contains(problem.file) && text.contains(problem.keptAs) &&
                  text.contains(problem.reason))
          << text.toStdString();

      // The fresh file holds nothing and takes a save.
      AppSettings loaded;
      ASSERT_TRUE(store.loadSettings(loaded));
      EXPECT_EQ(loaded, AppSettings());
      EXPECT_TRUE(store.saveSettings(sampleSettings()));
    }
    ConfigStore reopened;
    EXPECT_FALSE(reopened.problem().has_value());
    AppSettings loaded;
    ASSERT_TRUE(reopened.loadSettings(loaded));
    EXPECT_EQ(loaded, sampleSettings());
  }
}

// A folder the user may not write: the store reports why, opens nothing and leaves the file as
// it was (nothing to set aside: a new file would fail the same way). As root the check runs in
// a child that has dropped to an ordinary user.
TEST_F(ConfigStoreTest, FolderThatCannotBeWrittenIsReportedAndLeftAlone) {
  fs::create_directories(dir_ / "data");
  const std::string before = filledStoreFile(dbFile());
  const auto check = [&]() -> int {
    ConfigStore store;
    if (store.isOpen() || !store.problem() || !store.problem()->keptAs.isEmpty()) return 2;
    if (store.problem()->file.toStdString() != dbFile().string()) return 3;
    if (!storeProblemText(*store.problem()).contains(QStringLiteral("cannot be used"))) return 4;
    AppSettings loaded;
    if (store.loadSettings(loaded) || store.saveSettings(sampleSettings())) return 5;
    return store.problem()->reason.isEmpty() ? 6 : 0;
  };
  if (::geteuid() == 0) {
    // The ordinary user may reach the folder and read the file, not write either.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(dir_ / "data", fs::perms::owner_all | fs::perms::others_read |
                                       fs::perms::others_exec);
    fs::permissions(dbFile(), fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::others_read);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(1);
      ::_exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    fs::permissions(dir_ / "data", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(check(), 0);
    fs::permissions(dir_ / "data", fs::perms::owner_all);
  }
  EXPECT_EQ(test::readFile(dbFile()), before);
  EXPECT_TRUE(setAside(dir_ / "data").empty());
}

// An earlier build kept the store beside its executable, and may have ended with changes still
// in the journal: both move into a data folder that holds no store, once, and the settings read
// back whole. A folder that already has a store, a link, and another user's file stay put.
TEST_F(ConfigStoreTest, EarlierStoreBesideTheExecutableMovesOnce) {
  const fs::path old = dir_ / "bin";
  const fs::path scratch = dir_ / "scratch";
  fs::create_directories(old);
  fs::create_directories(scratch);
  fs::create_directories(dir_ / "data");
  const fs::path oldFolder = old;
  const fs::path dataFolder = dir_ / "data";
  const fs::path oldFile = old / ConfigStore::kFileName;
  {
    // A copy taken while the store is open: the saved settings are still in the -wal only.
    ConfigStore running(QString::fromStdString((scratch / ConfigStore::kFileName).string()));
    ASSERT_TRUE(running.saveSettings(sampleSettings()));
    for (const char* suffix : {"", "-wal"}) {
      fs::copy_file(scratch / (std::string(ConfigStore::kFileName) + suffix),
                    old / (std::string(ConfigStore::kFileName) + suffix));
    }
  }
  ASSERT_GT(fs::file_size(oldFile.string() + "-wal"), 0u);

  EXPECT_TRUE(ConfigStore::adoptEarlierStore(oldFolder, dataFolder));
  EXPECT_FALSE(fs::exists(oldFile));
  EXPECT_FALSE(fs::exists(oldFile.string() + "-wal"));
  EXPECT_EQ(modeOf(dbFile()), 0600u);
  expectSampleStore();
  EXPECT_FALSE(ConfigStore::adoptEarlierStore(oldFolder, dataFolder));  // nothing left to move

  // The data folder has its own store now: an old one appearing later is left alone.
  test::writeFile(oldFile, std::string("another store"));
  const std::string current = test::readFile(dbFile());
  EXPECT_FALSE(ConfigStore::adoptEarlierStore(oldFolder, dataFolder));
  EXPECT_EQ(test::readFile(oldFile), "another store");
  EXPECT_EQ(test::readFile(dbFile()), current);

  // Into an empty data folder: a link is not followed, another user's file is not taken.
  fs::remove(dbFile());
  fs::remove(oldFile);
  fs::create_symlink(scratch / ConfigStore::kFileName, oldFile);
  EXPECT_FALSE(ConfigStore::adoptEarlierStore(oldFolder, dataFolder));
  EXPECT_FALSE(fs::exists(dbFile()));
  fs::remove(oldFile);
  if (::geteuid() == 0) {
    test::writeFile(oldFile, std::string("someone else's"));
    ASSERT_EQ(::chown(oldFile.c_str(), 4321, 4321), 0);
    EXPECT_FALSE(ConfigStore::adoptEarlierStore(oldFolder, dataFolder));
    EXPECT_TRUE(fs::exists(oldFile));
    EXPECT_FALSE(fs::exists(dbFile()));
  }
}

// A store that a program still has open (an earlier build running from beside its executable)
// is not moved from under it: what that program writes afterwards would reach neither place.
// It moves at a later start, once the program has let go, with everything it wrote.
TEST_F(ConfigStoreTest, EarlierStoreStillOpenStaysUntilItsProgramLetsGo) {
  const fs::path old = dir_ / "bin";
  fs::create_directories(old);
  fs::create_directories(dir_ / "data");
  const fs::path oldFolder = old;
  const fs::path dataFolder = dir_ / "data";
  const fs::path oldFile = old / ConfigStore::kFileName;
  auto running = std::make_unique<ConfigStore>(QString::fromStdString(oldFile.string()));
  ASSERT_TRUE(running->saveSettings(sampleSettings()));

  EXPECT_FALSE(ConfigStore::adoptEarlierStore(oldFolder, dataFolder));
  EXPECT_TRUE(fs::exists(oldFile));
  EXPECT_FALSE(fs::exists(dbFile()));
  ASSERT_TRUE(running->addAuditEntry(QStringLiteral("2026-01-01 10:00:00"),
                                     QStringLiteral("Backup"), QStringLiteral("done"),
                                     QStringLiteral("written after the refused move"), 0));
  running.reset();

  EXPECT_TRUE(ConfigStore::adoptEarlierStore(oldFolder, dataFolder));
  expectSampleStore();
  ConfigStore store;
  ASSERT_EQ(store.auditEntries(10).size(), 1);
  EXPECT_EQ(store.auditEntries(10)[0].detail, QStringLiteral("written after the refused move"));
}

// From another file system the store is copied, and it takes its name in the data folder only
// when whole: a copy that a kill cut short lies under a name of its own, and the next start
// moves the store all the same.
TEST_F(ConfigStoreTest, EarlierStoreOnAnotherFileSystemArrivesWhole) {
  fs::create_directories(dir_ / "data");
  struct stat shm {};
  struct stat data {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat((dir_ / "data").c_str(), &data) != 0 ||
      shm.st_dev == data.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  test::ScopedEnv tmp("TMPDIR", "/dev/shm");
  test::TempDir old;
  {
    ConfigStore earlier(QString::fromStdString((old / ConfigStore::kFileName).string()));
    ASSERT_TRUE(earlier.saveSettings(sampleSettings()));
  }
  const fs::path part = dbFile().string() + ".part";
  test::writeFile(part, std::string("a copy cut short"));

  EXPECT_TRUE(ConfigStore::adoptEarlierStore(old.path(), dir_ / "data"));
  EXPECT_FALSE(fs::exists(old / ConfigStore::kFileName));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(modeOf(dbFile()), 0600u);
  expectSampleStore();
}

QString localTimeDaysAgo(double days) {
  return QDateTime::currentDateTime()
      .addSecs(static_cast<qint64>(-days * 86400))
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

TEST_F(ConfigStoreTest, PurgeCountsOnlyItsOwnRowsWhileAnotherThreadWrites) {
  ConfigStore store;
  for (const double days : {45.0, 31.0, 30.1, 29.9, 1.0}) {
    store.addAuditEntry(localTimeDaysAgo(days), QStringLiteral("Backup"), QStringLiteral("done"),
                        QStringLiteral("old"), 0);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      store.addAuditEntry(localTimeDaysAgo(0), QStringLiteral("Check"), QStringLiteral("done"),
                          QStringLiteral("fresh"), 0);
      store.auditEntries(5);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int deleted = store.purgeAuditOlderThan(30);
  const int again = store.purgeAuditOlderThan(30);
  stop = true;
  writer.join();
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(again, 0);
}

TEST_F(ConfigStoreTest, AuditEntriesNewestFirstWithDurationText) {
  ConfigStore store;
  for (int i = 0; i < 500; ++i) {
    store.addAuditEntry(QStringLiteral("2026-01-01 10:00:00"), QStringLiteral("Backup"),
                        QStringLiteral("done"), QString::number(i), i == 499 ? 187000 : 0);
  }
  const QList<AuditEntry> entries = store.auditEntries(200);
  ASSERT_EQ(entries.size(), 200);
  EXPECT_EQ(entries.front().detail, QStringLiteral("499"));
  EXPECT_EQ(entries.front().duration, QStringLiteral("3:07"));
  EXPECT_EQ(entries.back().detail, QStringLiteral("300"));
  EXPECT_EQ(entries.back().duration, QString());

  const std::vector<std::pair<int64_t, QString>> durations = {
      {0, ""}, {-5, ""}, {999, "0:00"}, {65000, "1:05"}, {187000, "3:07"}, {3600000, "60:00"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(auditDurationText(ms), text) << ms;
}

TEST_F(ConfigStoreTest, DurationColumnIsAddedToAnOldFile) {
  fs::create_directories(dir_ / "data");
  runSql(dbFile(),
         "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, "
         "type TEXT NOT NULL, status TEXT NOT NULL, detail TEXT);"
         "INSERT INTO audit_log (time, type, status, detail) "
         "VALUES ('2025-01-01 09:00:00', 'Backup', 'done', 'before');");
  ConfigStore store;
  store.addAuditEntry(QStringLiteral("2026-01-01 10:00:00"), QStringLiteral("Check"),
                      QStringLiteral("failed"), QStringLiteral("after"), 65000);
  const QList<AuditEntry> entries = store.auditEntries(10);
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].detail, QStringLiteral("after"));
  EXPECT_EQ(entries[0].duration, QStringLiteral("1:05"));
  EXPECT_EQ(entries[1].detail, QStringLiteral("before"));
  EXPECT_EQ(entries[1].duration, QString());
}

TEST_F(ConfigStoreTest, ScheduleValuesRoundTrip) {
  ConfigStore store;
  store.setLastBackupTime(QStringLiteral("2026-03-01T10:00:00"));
  store.setLastForgetDate(QStringLiteral("2026-03-02T00:00:05"));
  store.setLastAuditCleanupDate(QStringLiteral("2026-03-03T00:00:07"));
  EXPECT_EQ(store.scheduleTime(), QStringLiteral("2026-03-01T10:00:00"));
  EXPECT_EQ(store.lastForgetDate(), QStringLiteral("2026-03-02T00:00:05"));
  EXPECT_EQ(store.lastAuditCleanupDate(), QStringLiteral("2026-03-03T00:00:07"));
}

}  // namespace
}  // namespace brimlow
