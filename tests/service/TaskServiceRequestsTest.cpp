// Data requests on the real worker: tickets, waiting for a running job, stale results, and the
// opening of an old file version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <map>
#include <set>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "maintenance/ResticRepositoryAccessor.h"
#include "platform/DataFolder.h"
#include "tests/service/TaskServiceTestSupport.h"

namespace brimlow::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr int kBackup = 2;

std::vector<std::string> paths(const std::vector<SnapshotFileInfo>& files) {
  std::vector<std::string> out;
  for (const SnapshotFileInfo& f : files) out.push_back(f.path);
  return out;
}

std::vector<std::string> paths(const std::shared_ptr<const CompactFileList>& files) {
  std::vector<std::string> out;
  for (size_t i = 0; files && i < files->size(); ++i) out.emplace_back(files->path(i));
  return out;
}

class TaskServiceRequestsTest : public TaskServiceFixture {
 protected:
  // Backs up the sources one job each and returns their snapshot ids in the same order.
  std::vector<std::string> backUp(TaskService& service, const std::vector<std::string>& sources) {
    std::vector<std::string> ids;
    for (const std::string& source : sources) {
      AppSettings settings = baseSettings();
      settings.sources = {QString::fromStdString(source)};
      save(settings);
      EXPECT_TRUE(runJob(service, [&] { return service.requestBackup(); }));
      for (const SnapshotInfo& s : service.snapshots()) {
        if (s.paths == source) ids.push_back(s.id);
      }
    }
    return ids;
  }

  template <typename Result>
  static Result awaitResult(const std::function<Result()>& read, uint64_t ticket) {
    Result result;
    waitUntil([&] {
      result = read();
      return result.ticket == ticket && result.status != DataResultStatus::Pending;
    });
    return result;
  }
};

TEST_F(TaskServiceRequestsTest, ResultsAreTicketedAndToldApart) {
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  const std::vector<std::string> ids =
      backUp(*service, {makeSource("alpha", 3), makeSource("beta", 2), makeSource("empty", 0)});
  ASSERT_EQ(ids.size(), 3u);
  const auto files = [&] { return service->snapshotFilesResult(); };

  EXPECT_EQ(files().ticket, 0u);  // nothing asked yet
  // Two posts before the worker serves either: the page that asked for alpha sees a newer
  // ticket and never alpha's files under beta's.
  const uint64_t alpha = service->requestListFiles(ids[0]);
  const uint64_t beta = service->requestListFiles(ids[1]);
  EXPECT_GT(beta, alpha);
  const FileListResult got = awaitResult<FileListResult>(files, beta);
  EXPECT_EQ(got.status, DataResultStatus::Delivered);
  EXPECT_EQ(got.snapshotId, ids[1]);
  EXPECT_THAT(paths(got.files), Contains("/f1.txt"));
  EXPECT_THAT(paths(got.files), Not(Contains("/f2.txt")));
  EXPECT_EQ(service->snapshotFiles().size(), got.files.size());

  const uint64_t empty = service->requestListFiles(ids[2]);
  const FileListResult none = awaitResult<FileListResult>(files, empty);
  EXPECT_EQ(none.status, DataResultStatus::Delivered);
  EXPECT_TRUE(none.files.empty());

  const uint64_t unknown = service->requestListFiles(std::string(64, 'f'));
  EXPECT_EQ(service->snapshotFilesResult().status, DataResultStatus::Pending);
  EXPECT_TRUE(service->snapshotFiles().empty());  // cleared when posted
  EXPECT_EQ(awaitResult<FileListResult>(files, unknown).status, DataResultStatus::Failed);

  const uint64_t compare = service->requestCompare(ids[0], ids[1]);
  const auto compareA = [&] { return service->compareResultA(); };
  const auto compareB = [&] { return service->compareResultB(); };
  const CompareListing a = awaitResult<CompareListing>(compareA, compare);
  const CompareListing b = awaitResult<CompareListing>(compareB, compare);
  EXPECT_EQ(a.status, DataResultStatus::Delivered);
  EXPECT_EQ(b.status, DataResultStatus::Delivered);
  EXPECT_THAT(paths(a.files), Contains("/f2.txt"));
  EXPECT_THAT(paths(b.files), Not(Contains("/f2.txt")));
  // Closed by the page: the service lets go of both listings; the page's shares stay valid.
  service->releaseCompare(compare);
  EXPECT_EQ(service->compareResultA().files, nullptr);
  EXPECT_EQ(service->compareResultB().files, nullptr);
  EXPECT_EQ(a.files.use_count(), 1);
  EXPECT_THAT(paths(a.files), Contains("/f2.txt"));
  // A compare with an unknown snapshot fails on that side alone.
  const uint64_t broken = service->requestCompare(ids[0], std::string(64, 'e'));
  EXPECT_EQ(awaitResult<CompareListing>(compareA, broken).status, DataResultStatus::Delivered);
  EXPECT_EQ(awaitResult<CompareListing>(compareB, broken).status, DataResultStatus::Failed);
}

// Another client re-tags snapshots the cache lists, which gives each a new id: a request that
// meets an old id says the snapshot is gone, with the list already loaded again, and a check
// of the snapshot folder loads the list again when, and only when, the folder changed. A
// repository that is away as a whole (an unplugged disk) is no such change.
TEST_F(TaskServiceRequestsTest, SnapshotsChangedByAnotherClientAreListedAgain) {
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  const std::vector<std::string> ids = backUp(*service, {makeSource("a", 1), makeSource("b", 1)});
  ASSERT_EQ(ids.size(), 2u);
  auto vault = std::make_shared<ResticCredentialVault>();
  ASSERT_TRUE(vault->storePassword("elsewhere", u"secret").ok);
  const auto retagElsewhere = [&](const std::string& id) {
    std::string newId;
    EXPECT_TRUE(ResticRepositoryAccessor(vault)
                    .tagSnapshot({repoPath_, "elsewhere"}, id, {"elsewhere"}, &newId)
                    .ok);
    return newId;
  };
  const auto cached = [&] {
    std::set<std::string> out;
    for (const SnapshotInfo& s : service->snapshots()) out.insert(s.id);
    return out;
  };
  const auto files = [&] { return service->snapshotFilesResult(); };
  // The check goes before a data request posted after it: once that is served, it is done.
  const auto checkFolder = [&] {
    service->requestSnapshotFolderCheck();
    awaitResult<FileListResult>(files, service->requestListFiles(std::string(64, 'f')));
  };

  const uint64_t version = service->snapshotsVersion();
  checkFolder();
  EXPECT_EQ(service->snapshotsVersion(), version);
  const std::string a2 = retagElsewhere(ids[0]);
  checkFolder();
  EXPECT_GT(service->snapshotsVersion(), version);
  EXPECT_EQ(cached(), (std::set<std::string>{a2, ids[1]}));

  const std::string b2 = retagElsewhere(ids[1]);
  const FileListResult listed =
      awaitResult<FileListResult>(files, service->requestListFiles(ids[1]));
  EXPECT_EQ(listed.status, DataResultStatus::Gone);
  EXPECT_EQ(cached(), (std::set<std::string>{a2, b2}));

  const std::string a3 = retagElsewhere(a2);
  const uint64_t compare = service->requestCompare(a2, b2);
  const auto compareA = [&] { return service->compareResultA(); };
  const auto compareB = [&] { return service->compareResultB(); };
  EXPECT_EQ(awaitResult<CompareListing>(compareA, compare).status, DataResultStatus::Gone);
  EXPECT_EQ(awaitResult<CompareListing>(compareB, compare).status, DataResultStatus::Delivered);
  EXPECT_EQ(cached(), (std::set<std::string>{a3, b2}));

  const std::string b3 = retagElsewhere(b2);
  const auto tagged = service->setSnapshotTags(b2, {"mine"});
  EXPECT_FALSE(tagged.ok);
  EXPECT_EQ(tagged.error.message, kSnapshotChangedOutside);
  EXPECT_EQ(cached(), (std::set<std::string>{a3, b3}));

  const std::string a4 = retagElsewhere(a3);
  EXPECT_FALSE(service->mountSnapshot(a3, "/"));
  EXPECT_EQ(service->lastMountError(), kSnapshotChangedOutside);
  EXPECT_EQ(cached(), (std::set<std::string>{a4, b3}));

  std::filesystem::rename(repoPath_, repoPath_ + ".away");
  const uint64_t away = service->snapshotsVersion();
  EXPECT_EQ(awaitResult<FileListResult>(files, service->requestListFiles(a4)).status,
            DataResultStatus::Failed);
  checkFolder();
  EXPECT_EQ(service->snapshotsVersion(), away);
  EXPECT_EQ(cached(), (std::set<std::string>{a4, b3}));
  std::filesystem::rename(repoPath_ + ".away", repoPath_);
}

TEST_F(TaskServiceRequestsTest, DataRequestWaitsForTheRunningJob) {
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  const std::string id = backUp(*service, {makeSource("small", 1)}).at(0);

  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("large", 300))};
  save(settings);
  ASSERT_TRUE(service->requestBackup());
  ASSERT_TRUE(waitUntil([&] { return service->progress().state == kBackup; }));
  const uint64_t ticket = service->requestListFiles(id);
  // Served only from the idle pass: pending for as long as the job and its refresh run.
  bool pendingWhileBusy = true;
  FileListResult result;
  ASSERT_TRUE(waitUntil([&] {
    const int state = service->progress().state;
    result = service->snapshotFilesResult();
    if (state != 0 && result.status != DataResultStatus::Pending) pendingWhileBusy = false;
    return result.ticket == ticket && result.status != DataResultStatus::Pending;
  }));
  EXPECT_TRUE(pendingWhileBusy);
  EXPECT_EQ(result.status, DataResultStatus::Delivered);
  EXPECT_THAT(paths(result.files), Contains("/f0.txt"));
}

// The opener is called on the GUI thread through its event queue: the tests that open a
// version need an application object whose events they process.
void ensureApplication() {
  static int argc = 1;
  static char name[] = "service_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

TEST_F(TaskServiceRequestsTest, OpenFileVersionRestoresIntoAPrivateFolder) {
  ensureApplication();
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  const std::string id = backUp(*service, {makeSource("docs", 2)}).at(0);
  std::vector<QString> opened;
  service->setFileOpener([&](const QString& path) {
    opened.push_back(path);
    return true;
  });
  const auto openedOne = [&] {
    QCoreApplication::processEvents();
    return !opened.empty();
  };

  service->requestOpenFileVersion(id, "/f1.txt", 12);
  ASSERT_TRUE(waitUntil(openedOne));
  const std::filesystem::path file = opened[0].toStdString();
  EXPECT_EQ(readFile(file), "docs file 1");
  EXPECT_EQ(file.filename(), "f1.txt");
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(service->progress().messageText(), "Ready");  // the status line is untouched

  // Paths that would climb out of the folder are refused before anything is restored.
  for (const std::string hostile : {"/../f1.txt", "/./f1.txt", "f1.txt", "/", "//f1.txt"}) {
    SCOPED_TRACE(hostile);
    opened.clear();
    service->requestOpenFileVersion(id, hostile, 12);
    const QString refused =
        QString::fromStdString("Restore failed: Invalid path inside snapshot: " + hostile);
    ASSERT_TRUE(waitUntil([&] { return service->progress().messageText() == refused; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(service->progress().state, 0);
  }
  // A name that is not UTF-8 reaches the opener under a text name with the same content.
  const std::filesystem::path latin1 = root_ / "latin1";
  std::filesystem::create_directories(latin1);
  writeFile(latin1 / "caf\xE9.txt", std::string("old version"));
  const std::string latinId = backUp(*service, {latin1.string()}).at(0);
  opened.clear();
  service->requestOpenFileVersion(latinId, "/caf\xE9.txt", 11);
  ASSERT_TRUE(waitUntil(openedOne));
  EXPECT_EQ(readFile(QFile::encodeName(opened[0]).toStdString()), "old version");

  service.reset();
  // The private folders go with the service.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

// An open that fails tells the page why (its result carries the error, as the status line
// does), and the private folder it made is removed with the service all the same.
TEST_F(TaskServiceRequestsTest, FailedOpenReportsItsErrorAndLeavesNoFolder) {
  ensureApplication();
  const std::filesystem::path temp = root_ / "tmp";
  std::filesystem::create_directories(temp);
  ScopedEnv tmpdir("TMPDIR", temp.string());
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  const std::string id = backUp(*service, {makeSource("docs", 1)}).at(0);
  const auto awaitOpen = [&](uint64_t ticket) {
    OpenVersionResult result;
    waitUntil([&] {
      QCoreApplication::processEvents();
      result = service->openVersionResult();
      return result.ticket == ticket && result.status != DataResultStatus::Pending;
    });
    return result;
  };

  // A snapshot that no longer exists (a stale index entry), and a file the snapshot lacks.
  for (const auto& [snapshot, path] : {std::pair{std::string(64, 'a'), std::string("/f0.txt")},
                                       std::pair{id, std::string("/gone.txt")}}) {
    SCOPED_TRACE(path);
    const uint64_t ticket = service->requestOpenFileVersion(snapshot, path, 3);
    EXPECT_EQ(service->openVersionResult().ticket, ticket);
    const OpenVersionResult failed = awaitOpen(ticket);
    ASSERT_EQ(failed.status, DataResultStatus::Failed);
    EXPECT_EQ(failed.error.rfind("Restore failed: ", 0), 0u) << failed.error;
    EXPECT_TRUE(waitUntil(
        [&] { return service->progress().messageText().toStdString() == failed.error; }));
  }
  const uint64_t ticket = service->requestOpenFileVersion(id, "/f0.txt", 11);
  EXPECT_EQ(awaitOpen(ticket).status, DataResultStatus::Delivered);
  EXPECT_FALSE(std::filesystem::is_empty(temp));

  // Restored, but no application takes it (a system without a file opener): the result says
  // so and names the file, which stays where it is for the user to open by hand.
  QString offered;
  service->setFileOpener([&](const QString& path) {
    offered = path;
    return false;
  });
  const OpenVersionResult declined = awaitOpen(service->requestOpenFileVersion(id, "/f0.txt", 11));
  EXPECT_EQ(declined.status, DataResultStatus::Failed);
  EXPECT_FALSE(declined.error.empty());
  ASSERT_FALSE(offered.isEmpty());
  EXPECT_EQ(declined.extractedPath, offered.toStdString());
  EXPECT_EQ(readFile(declined.extractedPath), "docs file 0");
  EXPECT_EQ(service->progress().state, 0);

  service.reset();
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST_F(TaskServiceRequestsTest, TagChangesReplaceTheCachedSnapshot) {
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  const std::string id = backUp(*service, {makeSource("docs", 1)}).at(0);

  const auto retagged = service->setSnapshotTags(id, {"protected", "keep"});
  ASSERT_TRUE(retagged.ok);
  std::vector<SnapshotInfo> cached = service->snapshots();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_NE(cached[0].id, id);  // a tag change stores the snapshot under a new id
  EXPECT_EQ(retagged.value, cached[0].id);
  EXPECT_EQ(cached[0].tags, "protected, keep");

  ASSERT_TRUE(service->setSnapshotTags(cached[0].id, {}).ok);
  cached = service->snapshots();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].tags, "");

  // Another writer's live lock: refused, and the cache keeps what it had.
  writeForeignLock();
  const auto refused = service->setSnapshotTags(cached[0].id, {"late"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.code, 4);
  EXPECT_EQ(service->snapshots()[0].id, cached[0].id);
  EXPECT_FALSE(service->setSnapshotTags("not-an-id", {"x"}).ok);
}

// Once the engine has changed the tags the call succeeds, also when the listing after it fails
// (another client's damaged snapshot file), and it names the retagged snapshot itself, also
// when the cache knew none of the repository's snapshots.
TEST_F(TaskServiceRequestsTest, TagChangeSucceedsOnceTheTagsAreChanged) {
  auto service = start();
  ASSERT_TRUE(waitReady(*service));
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) sources.push_back(makeSource("src" + std::to_string(i), 1));
  const std::vector<std::string> ids = backUp(*service, sources);
  ASSERT_EQ(ids.size(), 8u);
  const std::string damaged = repoPath_ + "/snapshots/" + std::string(64, 'e');
  writeFile(damaged, noiseBytes(300, 5));

  // The listing after the change fails: success all the same, and the cache follows.
  const auto retagged = service->setSnapshotTags(ids[0], {"keep", ""});
  ASSERT_TRUE(retagged.ok) << retagged.error.message;
  EXPECT_NE(retagged.value, ids[0]);
  // The index refresh the change asks for may already have run on the worker and, like the
  // job's refresh below, emptied the cache while the damaged file is there; otherwise the
  // cache must show the change.
  const std::vector<SnapshotInfo> cached = service->snapshots();
  if (!cached.empty()) {
    ASSERT_EQ(cached.size(), 8u);
    const auto entry = std::find_if(cached.begin(), cached.end(),
                                    [&](const SnapshotInfo& s) { return s.paths == sources[0]; });
    ASSERT_NE(entry, cached.end());
    EXPECT_EQ(entry->id, retagged.value);
    EXPECT_EQ(entry->tags, "keep");
  }

  // A job's refresh with the damaged file present leaves the cache empty; then the file goes.
  // (The index refresh that follows a tag change keeps the service busy for a moment.)
  ASSERT_TRUE(runJob(*service, [&] { return waitUntil([&] { return service->requestCheck(); }); }));
  ASSERT_TRUE(service->snapshots().empty());
  std::filesystem::remove(damaged);
  const auto followed = service->setSnapshotTags(ids[5], {"x"});
  ASSERT_TRUE(followed.ok) << followed.error.message;
  std::map<std::string, SnapshotInfo> byId;
  for (const SnapshotInfo& s : service->snapshots()) byId[s.id] = s;
  ASSERT_EQ(byId.size(), 8u);
  ASSERT_EQ(byId.count(followed.value), 1u);
  EXPECT_EQ(byId[followed.value].paths, sources[5]);
  EXPECT_EQ(byId[followed.value].tags, "x");
}

// A tag change gives the snapshot a new id: the service brings the search index in step by
// itself, so the file's history names the id that exists.
TEST_F(TaskServiceRequestsTest, TagChangeRefreshesTheSearchIndex) {
  auto service = start();
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  const std::string id = backUp(*service, {makeSource("docs", 2)}).at(0);
  SearchQuery query;
  query.text = QStringLiteral("f1.txt");
  const SearchResults found = service->searchFiles(query);
  ASSERT_EQ(found.hits.size(), 1u);
  const int64_t fileId = found.hits[0].fileId;
  ASSERT_EQ(service->fileHistory(fileId).at(0).snapshotId.toStdString(), id);

  const auto retagged = service->setSnapshotTags(id, {"keep"});
  ASSERT_TRUE(retagged.ok);
  EXPECT_TRUE(waitUntil([&] {
    const std::vector<FileHistoryEntry> history = service->fileHistory(fileId);
    return history.size() == 1 &&
           history[0].snapshotId.toStdString() == retagged.value && service->progress().state == 0;
  }));
  EXPECT_TRUE(service->auditEntries().size() == 1);  // the refresh writes no row of its own
}

// The daily retention pass removes snapshots: the index follows it and no longer names them.
TEST_F(TaskServiceRequestsTest, RetentionRefreshesTheSearchIndex) {
  ManualClock clock(QDateTime::currentDateTime());
  AppSettings settings = baseSettings();
  save(settings);
  {
    ConfigStore store;
    store.setLastForgetDate(QDateTime::currentDateTime().toString(Qt::ISODate));
  }
  auto service = start(clock.clock());
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  // Eleven backups of one folder on one day: the preset keeps the newest ten.
  const std::string source = makeSource("docs", 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) ids.push_back(backUp(*service, {source}).back());
  ASSERT_EQ(service->searchIndexStats().snapshotCount, 11u);

  settings.sources = {};
  settings.backupIntervalHours = 24;
  save(settings);
  clock.set(QDateTime::currentDateTime().addDays(1));
  // The first pass reads the new interval, the second takes the day's retention job.
  for (const char c : {'0', '1'}) {
    const uint64_t ticket = service->requestListFiles(std::string(64, c));
    ASSERT_TRUE(waitUntil([&] { return service->snapshotFilesResult().ticket == ticket &&
                                       service->snapshotFilesResult().status !=
                                           DataResultStatus::Pending; }));
  }
  const auto forgotten = [&] {
    for (const AuditEntry& row : service->auditEntries())
      if (row.type == "Forget") return service->progress().state == 0;
    return false;
  };
  ASSERT_TRUE(waitUntil(forgotten));
  ASSERT_EQ(service->snapshots().size(), 10u);
  EXPECT_EQ(service->searchIndexStats().snapshotCount, 10u);
}

// The search database is a cache: one that is not a database, is cut short or has damaged pages
// is set aside and rebuilt from the repository, at start-up and before a refresh, so searches
// never answer from a damaged index.
TEST_F(TaskServiceRequestsTest, DamagedSearchDatabaseIsSetAsideAndRebuilt) {
  const std::filesystem::path file = dataFolder_ + "/brimlow_search.db";
  const auto hitsFor = [](TaskService& service, const char* text) {
    return service.searchFiles(SearchQuery{QString::fromLatin1(text), 200, 0}).hits.size();
  };
  const auto setAside = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder_))
      if (entry.path().filename().string().starts_with("brimlow_search.db.damaged-"))
        found.push_back(entry.path());
    return found;
  };
  const auto rebuilt = [&](TaskService& service) {
    return waitUntil([&] {
      return service.searchIndexStats().snapshotCount == 2 && service.progress().state == 0 &&
             hitsFor(service, "f1.txt") == 1;
    });
  };
  {
    auto service = start();
    service->initSearchIndex();
    ASSERT_TRUE(waitReady(*service));
    backUp(*service, {makeSource("alpha", 3), makeSource("beta", 2)});
    ASSERT_EQ(service->searchIndexStats().snapshotCount, 2u);
  }
  std::string good = readFile(file);
  ASSERT_GT(good.size(), 3u * 4096);

  struct Case {
    const char* label;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"not SQLite", [](std::string) { return std::string(9000, 'z'); }},
      {"0 bytes", [](std::string) { return std::string(); }},
      {"cut short", [](std::string bytes) { return bytes.substr(0, bytes.size() / 3); }},
      {"damaged pages",
       [](std::string bytes) {
         // Everything after the header page, overwritten through iterators: g++ 12 cannot see
         // that an indexed write past 4096 stays inside a string known to be larger.
         size_t i = 4096;
         for (auto it = bytes.begin() + 4096; it != bytes.end(); ++it, ++i) *it = char(i * 7919 % 251);
         return bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string damaged = c.damage(good);
    writeFile(file, damaged);
    auto service = start();
    service->initSearchIndex();
    EXPECT_TRUE(rebuilt(*service));
    const std::vector<std::filesystem::path> aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), damaged);
    std::filesystem::remove(aside[0]);
  }

  // Damage while the program runs: found by the check before the next refresh.
  auto service = start();
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  ASSERT_TRUE(setAside().empty());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  good = readFile(file);
  for (size_t i = 4096; i < good.size(); ++i) good[i] = char(i * 31 % 253);
  writeFile(file, good);
  ASSERT_TRUE(runJob(*service, [&] { return service->requestIndexRefresh(); }));
  EXPECT_TRUE(rebuilt(*service));
  EXPECT_EQ(setAside().size(), 1u);
}

// What a killed run leaves in the temporary folder goes at the next start, read-only content
// included; entries that only look like ours (another user's folder, a link, a file) stay.
TEST(VersionFolderSweep, RemovesThisUsersLeftoversOnly) {
  namespace fs = std::filesystem;
  TempDir temp;
  const auto readOnlyTree = [&](const std::string& name) {
    const fs::path folder = temp / name;
    fs::create_directories(folder / "sub");
    writeFile(folder / "sub" / "old.txt", std::string("old"));
    fs::permissions(folder / "sub" / "old.txt", fs::perms::owner_read);
    fs::permissions(folder / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return folder;
  };
  const fs::path dead = readOnlyTree("brimlow-version-Ab12Cd");
  const fs::path deadToo = readOnlyTree("brimlow-version-zz9999");
  fs::create_directories(temp / "elsewhere");
  writeFile(temp / "elsewhere" / "keep.txt", std::string("keep"));
  fs::create_directory_symlink(temp / "elsewhere", temp / "brimlow-version-link00");
  writeFile(temp / "brimlow-version-file00", std::string("a file"));
  fs::create_directories(temp / "brimlow-other");
  std::vector<fs::path> kept = {temp / "brimlow-version-link00", temp / "brimlow-version-file00",
                                temp / "brimlow-other", temp / "elsewhere" / "keep.txt"};
  if (::geteuid() == 0) {
    // Only root can give a folder to another user; elsewhere this case is left out.
    const fs::path foreign = temp / "brimlow-version-other";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    kept.push_back(foreign);
  }

  EXPECT_EQ(removeLeftoverVersionFolders(temp.path()), 2);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(deadToo)));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(removeLeftoverVersionFolders(temp / "missing"), 0);
}

TEST_F(TaskServiceRequestsTest, BackupRefreshesTheSearchIndex) {
  auto service = start();
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  EXPECT_FALSE(service->searchIndexStats().ready);
  backUp(*service, {makeSource("docs", 2)});

  const IndexStatus status = service->searchIndexStats();
  EXPECT_EQ(status.snapshotCount, 1u);
  SearchQuery query;
  query.text = QStringLiteral("f1.t");
  const SearchResults found = service->searchFiles(query);
  ASSERT_TRUE(found.ok);
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.hits[0].fileName, "f1.txt");
  const std::vector<FileHistoryEntry> history = service->fileHistory(found.hits[0].fileId);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].fullPath, "/f1.txt");
}

// A home folder named in Latin-1 gives a data folder whose name is not UTF-8 and has no exact
// text form: the settings and the search index are still kept in it, not in a folder named
// after its text (U+FFFD in place of the byte), which does not exist.
TEST_F(TaskServiceRequestsTest, ADataFolderWhoseNameIsNotUtf8HoldsTheStoreAndTheIndex) {
  namespace fs = std::filesystem;
  const fs::path folder = root_ / "daten-\xE4";
  const fs::path asText = root_ / "daten-\xEF\xBF\xBD";
  fs::create_directories(folder);
  platform::setDataFolder(folder);
  AppSettings settings = baseSettings();
  settings.sources = {QString::fromStdString(makeSource("docs", 2))};
  save(settings);
  {
    ConfigStore store;
    EXPECT_FALSE(store.problem().has_value()) << store.problem()->reason.toStdString();
  }
  auto service = start();
  service->initSearchIndex();
  ASSERT_TRUE(waitReady(*service));
  ASSERT_TRUE(runJob(*service, [&] { return service->requestBackup(); }));

  AppSettings loaded;
  ASSERT_TRUE(service->loadSettings(loaded));
  EXPECT_EQ(loaded.sources, settings.sources);
  EXPECT_EQ(service->searchIndexStats().snapshotCount, 1u);
  EXPECT_TRUE(fs::exists(folder / ConfigStore::kFileName));
  EXPECT_TRUE(fs::exists(folder / "brimlow_search.db"));
  EXPECT_FALSE(fs::exists(asText));
}

}  // namespace
}  // namespace brimlow::test
