/*
 * The fixture tests build small snapshots in a temporary repository, refresh an SQLite search
 * database from them, and check the result both through search, history and stats and through raw
 * SQL on the tables. A snapshot becomes searchable only after a refresh, so each test writes or
 * forgets snapshots first, refreshes, then asks. Raw SQL also injects failures and damage: a
 * trigger that aborts an insert, a changed status, a missing full-text table. The last test needs
 * none of this and passes a null database.
 */
#include "service/SearchIndex.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticCredentialVault.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A repository whose snapshots the test writes node by node (any names, any bytes, any time),
// and a search database refreshed from it through the real accessor.
class SearchIndexTest : public ::testing::Test {
 protected:
  // The password must be in the vault under the credential id that config carries, because refresh
  // is handed only the vault and config to get into the repository.
  SearchIndexTest()
      : repo((dir / "repo").native()),
        build(repo),
        vault(std::make_shared<ResticCredentialVault>()),
        config{repo.path(), "tray:" + repo.path()} {
    vault->storePassword(config.credentialId, u"secret");
    db = SearchIndex::openIndex(dir / "brimlow_search.db");
  }

  // A file node of `size` bytes; the content is not read by the index.
  json file(const std::string& name, size_t size = 3) {
    // The size matters even though the content does not: the failure test gives one file 666 bytes
    // so that its trigger can pick out that row.
    return build.file(name, {std::string(size, 'x')});
  }

  // Stores the tree and writes the index before the snapshot that refers to it, so a later refresh
  // can find the tree. Returns the snapshot id, whose first eight characters the failure tests
  // look for in error messages.
  std::string snapshot(const json& nodes, const std::string& time = "2024-05-01T10:00:00Z") {
    const std::string tree = build.tree(nodes);
    repo.flushPack();
    repo.writeIndex();
    return repo.writeSnapshot(
        {{"time", time}, {"tree", tree}, {"paths", {"/src"}}, {"hostname", "testhost"}});
  }

  // Deletes from the repository only; the search database keeps the snapshot's rows until the next
  // refresh. A failed assertion here ends this helper, not the calling test.
  void forget(const std::string& id) {
    ASSERT_TRUE(test::openTestRepository(repo)->deleteSnapshot(id).ok);
  }

  // For refreshes that must succeed. Tests that expect a failure call SearchIndex::refresh
  // directly, since this helper would record it as a test failure.
  SearchRefreshReport refresh() {
    ResticResult<SearchRefreshReport> done = SearchIndex::refresh(db.get(), vault, config);
    EXPECT_TRUE(done.ok) << done.error.message << " " << done.error.detail;
    return done.value;
  }

  // Gives the first column of the first row, or -1 when there is no row. If preparing fails, stmt
  // stays null, stepping it yields no row, and the answer is again -1.
  int64_t count(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    const int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  }

  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // Keeps the hits in the order search returned them, so comparing the vector checks ranking as
  // well as matching.
  std::vector<std::string> names(const QString& text) {
    std::vector<std::string> out;
    for (const SearchResult& hit : SearchIndex::search(db.get(), {text, 200, 0}).hits)
      out.push_back(hit.fileName);
    return out;
  }

  // The order of these members matters: repo lives inside dir, build works on repo, and config
  // takes its path. Destruction runs in reverse, so the database is released before its folder.
  test::TempDir dir;
  test::TestRepository repo;
  test::SnapshotBuilder build;
  std::shared_ptr<ResticCredentialVault> vault;
  RepositoryConfig config;
  SearchDatabase db;
};

TEST_F(SearchIndexTest, ForgottenSnapshotTakesItsOwnNamesAlong) {
  const std::string older = snapshot(
      json::array({file("shared.txt"), file("only-old.txt"),
                   build.dir("docs", json::array({file("Shared.TXT"), file("only-old-doc.md")}))}),
      "2024-01-01T00:00:00Z");
  snapshot(json::array({file("shared.txt"), file("only-new.txt")}), "2024-02-01T00:00:00Z");

  SearchRefreshReport first = refresh();
  EXPECT_EQ(first.indexedSnapshots, 2u);
  // Four files in the older snapshot, one of them inside docs, plus two in the newer one.
  EXPECT_EQ(first.indexedFiles, 6u);  // folders are not entries
  EXPECT_EQ(SearchIndex::stats(db.get()).snapshotCount, 2u);
  // "shared.txt" and "Shared.TXT" are one name under two paths.
  EXPECT_EQ(SearchIndex::stats(db.get()).fileCount, 4u);

  SearchRefreshReport again = refresh();
  // The counts are unsigned, so a sum of zero means both are zero: an unchanged repository causes
  // no work.
  EXPECT_EQ(again.indexedSnapshots + again.removedSnapshots, 0u);

  forget(older);
  SearchRefreshReport after = refresh();
  EXPECT_EQ(after.removedSnapshots, 1u);
  const IndexStatus status = SearchIndex::stats(db.get());
  EXPECT_EQ(status.snapshotCount, 1u);
  EXPECT_EQ(status.fileCount, 2u);
  // Looks in the tables themselves, since rows left behind by the forgotten snapshot might not
  // show up in a search. What remains is shared.txt and only-new.txt, each with one path.
  EXPECT_EQ(count("SELECT count(*) FROM files"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM files_fts"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM files_fts WHERE files_fts MATCH '\"only\"'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM paths"), 2);
  EXPECT_EQ(names("only"), std::vector<std::string>{"only-new.txt"});
  const SearchResults shared = SearchIndex::search(db.get(), {"shared", 200, 0});
  ASSERT_EQ(shared.hits.size(), 1u);
  // The name was in both snapshots and also under docs; only the newer snapshot's top-level copy
  // may still count.
  EXPECT_EQ(shared.hits[0].snapCount, 1);
  EXPECT_EQ(shared.hits[0].fullPath, "/shared.txt");
}

TEST_F(SearchIndexTest, AFailingSnapshotLeavesNothingAndIsTriedAgain) {
  snapshot(json::array({file("good.txt")}));
  const std::string failing =
      snapshot(json::array({file("first-of-bad.txt"), file("poison.bin", 666)}));
  // A database failure in the middle of the snapshot, after rows were already written.
  exec("CREATE TRIGGER poison BEFORE INSERT ON snapshot_files WHEN new.size = 666"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END;");

  // The healthy snapshot must be kept although the refresh as a whole reports failure.
  ResticResult<SearchRefreshReport> done = SearchIndex::refresh(db.get(), vault, config);
  ASSERT_FALSE(done.ok);
  EXPECT_NE(done.error.message.find(failing.substr(0, 8)), std::string::npos)
      << done.error.message;
  // One row in each table belongs to good.txt. A second would mean that first-of-bad.txt survived
  // the aborted snapshot.
  EXPECT_EQ(count("SELECT count(*) FROM snapshots"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM files_fts"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM paths"), 1);
  EXPECT_TRUE(names("bad").empty());

  exec("DROP TRIGGER poison");
  SearchRefreshReport retried = refresh();
  // Only the failed snapshot is indexed now; the good one was already complete and is not done
  // again.
  EXPECT_EQ(retried.indexedSnapshots, 1u);
  EXPECT_EQ(names("bad"), std::vector<std::string>{"first-of-bad.txt"});
}

TEST_F(SearchIndexTest, AnUnlistableSnapshotFailsTheRefreshButNotTheOthers) {
  snapshot(json::array({file("fine.txt")}));
  // Written directly rather than through the helper, because its tree id must name a tree that was
  // never stored.
  const std::string broken = repo.writeSnapshot(
      {{"time", "2024-05-01T10:00:00Z"}, {"tree", std::string(64, 'a')}, {"paths", {"/src"}}});

  ResticResult<SearchRefreshReport> done = SearchIndex::refresh(db.get(), vault, config);
  ASSERT_FALSE(done.ok);
  EXPECT_NE(done.error.message.find(broken.substr(0, 8)), std::string::npos);
  EXPECT_EQ(names("fine"), std::vector<std::string>{"fine.txt"});
  EXPECT_EQ(SearchIndex::stats(db.get()).snapshotCount, 1u);
}

// The walk writes a folder's rows as soon as it is read, so a tree missing further on must take
// back what was written before it; and rows of a snapshot not yet complete are never shown.
TEST_F(SearchIndexTest, ASnapshotIsShownOnlyWhenItIsWhole) {
  snapshot(json::array({file("kept.txt")}));
  // Listed after docs and early-top.txt but before late.txt, so the missing subtree is met partway
  // through the snapshot.
  const json lost = {{"name", "lost"}, {"type", "dir"}, {"subtree", std::string(64, 'b')}};
  const std::string broken = snapshot(json::array(
      {build.dir("docs", json::array({file("early.txt")})), file("early-top.txt"), lost,
       file("late.txt")}));

  ResticResult<SearchRefreshReport> done = SearchIndex::refresh(db.get(), vault, config);
  ASSERT_FALSE(done.ok);
  EXPECT_NE(done.error.message.find(broken.substr(0, 8)), std::string::npos)
      << done.error.message;
  EXPECT_EQ(count("SELECT count(*) FROM snapshots"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM paths"), 1);
  EXPECT_TRUE(names("early").empty());

  // The same rows, marked as a snapshot still being written: neither searches nor the file's
  // history show them.
  const SearchResults kept = SearchIndex::search(db.get(), {"kept", 200, 0});
  ASSERT_EQ(kept.hits.size(), 1u);
  // Status 1 marks a snapshot still being written and 2 a complete one. No WHERE is needed because
  // kept.txt's snapshot is the only row.
  exec("UPDATE snapshots SET index_status=1");
  EXPECT_TRUE(names("kept").empty());
  EXPECT_TRUE(SearchIndex::fileHistory(db.get(), kept.hits[0].fileId).empty());
  // Restoring the status alone brings the rows back, which shows that nothing else was hiding
  // them.
  exec("UPDATE snapshots SET index_status=2");
  EXPECT_EQ(names("kept"), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(SearchIndex::fileHistory(db.get(), kept.hits[0].fileId).size(), 1u);
}

// The ranking and matching rules, run once through the trigram table and once through the LIKE
// fallback: both must give the same answers.
TEST_F(SearchIndexTest, RankingAndMatchingRules) {
  // The three snapshots are dated January, March and June, so that "newest first" has a definite
  // order within each rank.
  snapshot(json::array({file("report"), file("old-report-2024.txt")}), "2024-01-01T00:00:00Z");
  snapshot(json::array({file("report-2024.pdf"), file("report-notes.txt")}),
           "2024-03-01T00:00:00Z");
  snapshot(json::array({file("my-report.txt"), file("100%_done.txt"), file("100x_done.txt"),
                        file("1000_done.txt"), file("say \"hi\".txt"), file("xa\xF0\x9F\x98\x80y"),
                        file("ab.cfg"), file("\xC3\x84rger.txt"), file("bad\xFF-name.txt"),
                        file("a\\b.txt")}),
           "2024-06-01T00:00:00+02:00");
  refresh();

  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // Every word must occur, in any order, case or repetition, while rank looks at the whole query.
  // For "re txt" no name starts with that text, so report-notes.txt gets no advantage and dates
  // decide: June, March, January. Names equal in rank and date are expected in the order their
  // snapshot lists them, as 100x before 1000 shows.
  const std::vector<Case> cases = {
      // Equal to the query first, then starting with it (newest first), then containing it.
      {"report", {"report", "report-2024.pdf", "report-notes.txt", "my-report.txt",
                  "old-report-2024.txt"}},
      {"  Report   2024 report ", {"report-2024.pdf", "old-report-2024.txt"}},
      {"REPORT-2024.PDF", {"report-2024.pdf"}},
      {"ab", {"ab.cfg"}},                              // a short word alone: LIKE
      {"re txt", {"my-report.txt", "report-notes.txt", "old-report-2024.txt"}},
      {"100%_", {"100%_done.txt"}},                    // wildcards match only themselves
      {"_done", {"100%_done.txt", "100x_done.txt", "1000_done.txt"}},
      {"%", {"100%_done.txt"}},
      {"\"hi\"", {"say \"hi\".txt"}},                  // quotes are text, not query syntax
      {"say \"hi", {"say \"hi\".txt"}},
      {"a\xF0\x9F\x98\x80", {"xa\xF0\x9F\x98\x80y"}},  // three UTF-16 units, two code points
      {"\xC3\xA4RGER", {"\xC3\xA4rger.txt"}},          // non-ASCII, lower-cased both sides
      {"-name", {"bad\xFF-name.txt"}},                 // a name that is not UTF-8
      {"bad", {"bad\xFF-name.txt"}},
      {"a\\b", {"a\\b.txt"}},
      {"   ", {}},
      {"nothing-like-this", {}},
  };
  // The branch text only labels failures; which path search takes depends on whether the full-text
  // table exists.
  auto check = [&](const char* branch) {
    for (const Case& c : cases) {
      EXPECT_EQ(names(QString::fromUtf8(c.query)), c.expected) << branch << ": " << c.query;
    }
  };
  check("full-text");
  // Nothing is indexed between the two checks, so both run over the same file rows.
  exec("DROP TRIGGER files_ai; DROP TRIGGER files_ad; DROP TRIGGER files_au;"
       " DROP TABLE files_fts;");
  check("LIKE");
}

TEST_F(SearchIndexTest, HitsCarryTheNewestPathSizeAndTime) {
  // The zone offset counts: 12:00 at +02:00 is 10:00 UTC.
  snapshot(json::array({file("Notes.txt", 10)}), "2024-05-01T11:00:00Z");
  // Written second but an hour older than the first snapshot. Its two files share one name with
  // Notes.txt once case is ignored.
  const std::string newer = snapshot(
      json::array({build.dir("a", json::array({file("notes.txt", 20)})),
                   build.dir("b", json::array({file("NOTES.TXT", 20)}))}),
      "2024-05-01T12:00:00.1234567+02:00");
  snapshot(json::array({file("dated.txt")}), "not a time");
  refresh();

  const SearchResults found = SearchIndex::search(db.get(), {"notes.txt", 200, 0});
  ASSERT_EQ(found.hits.size(), 1u);
  const SearchResult& hit = found.hits[0];
  // The name comes back lower-cased, while the full path keeps its original case.
  EXPECT_EQ(hit.fileName, "notes.txt");
  EXPECT_EQ(hit.snapCount, 2);
  EXPECT_EQ(hit.latestTime, 1714561200);  // 11:00 UTC: the first snapshot is the newer one
  EXPECT_EQ(hit.fullPath, "/Notes.txt");
  // The size belongs to the newest copy, like the path; the older copies have 20 bytes.
  EXPECT_EQ(hit.size, 10);

  // History times are formatted as text, so the zone is fixed first to make the expected strings
  // independent of the machine.
  test::ScopedEnv tz("TZ", "UTC");
  const std::vector<FileHistoryEntry> history = SearchIndex::fileHistory(db.get(), hit.fileId);
  ASSERT_EQ(history.size(), 3u);  // one per snapshot and path
  EXPECT_EQ(history[0].snapshotTime, "2024-05-01 11:00:00");
  EXPECT_EQ(history[0].fullPath, "/Notes.txt");
  EXPECT_EQ(history[1].snapshotTime, "2024-05-01 10:00:00");
  EXPECT_EQ(history[1].snapshotId, QString::fromStdString(newer));
  EXPECT_EQ(history[1].fullPath, "/a/notes.txt");
  EXPECT_EQ(history[2].fullPath, "/b/NOTES.TXT");

  const SearchResults dated = SearchIndex::search(db.get(), {"dated", 200, 0});
  ASSERT_EQ(dated.hits.size(), 1u);
  EXPECT_EQ(dated.hits[0].latestTime, 0);  // a time that cannot be read
  EXPECT_EQ(SearchIndex::fileHistory(db.get(), dated.hits[0].fileId)[0].snapshotTime,
            "1970-01-01 00:00:00");
}

TEST_F(SearchIndexTest, OffsetAndLimitAreClampedAndCannotOverflow) {
  json nodes = json::array();
  for (int i = 0; i < 5; ++i) nodes.push_back(file("part-" + std::to_string(i) + ".dat"));
  snapshot(nodes);
  refresh();

  struct Case {
    // Offset comes first here, whereas the search query takes the limit before the offset.
    int offset, limit;
    size_t hits;
  };
  // With five matches, offset 3 leaves two and offset 5 none. A negative offset acts as 0 and a
  // negative limit gives no hits, although SQLite's own LIMIT reads a negative number as
  // unlimited. Adding INT_MAX to INT_MAX would overflow an int.
  const std::vector<Case> cases = {
      {0, 200, 5}, {0, 2, 2},       {3, 200, 2},       {5, 200, 0},      {-7, 3, 3},
      {0, -1, 0},  {INT_MAX, INT_MAX, 0}, {2, INT_MAX, 3}, {INT_MIN, INT_MIN, 0},
  };
  for (const Case& c : cases) {
    const SearchResults r = SearchIndex::search(db.get(), {"part", c.limit, c.offset});
    EXPECT_TRUE(r.ok);
    // The total counts all matches, whatever page was asked for.
    EXPECT_EQ(r.total, 5);
    EXPECT_EQ(r.hits.size(), c.hits) << c.offset << " " << c.limit;
  }
}

TEST_F(SearchIndexTest, DirectoriesOnlyAndAnEmptyRepository) {
  snapshot(json::array({build.dir("empty", json::array())}));
  EXPECT_EQ(refresh().indexedFiles, 0u);
  IndexStatus status = SearchIndex::stats(db.get());
  EXPECT_EQ(status.snapshotCount, 1u);
  EXPECT_EQ(status.fileCount, 0u);
  // An indexed snapshot is not enough to be ready; there must be a file to find.
  EXPECT_FALSE(status.ready);

  snapshot(json::array({file("x.txt")}));
  refresh();
  EXPECT_TRUE(SearchIndex::stats(db.get()).ready);
  // The ids are collected before any is forgotten, so the folder does not change while it is being
  // listed.
  std::vector<std::string> ids;
  for (const fs::directory_entry& entry : fs::directory_iterator(repo.path() + "/snapshots"))
    ids.push_back(entry.path().filename());
  for (const std::string& id : ids) forget(id);
  refresh();
  status = SearchIndex::stats(db.get());
  EXPECT_EQ(status.snapshotCount, 0u);
  EXPECT_EQ(status.fileCount, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM files_fts"), 0);
}

TEST_F(SearchIndexTest, AStartRefillsAFullTextTableThatIsOutOfStep) {
  snapshot(json::array({file("alpha.txt"), file("beta.txt")}));
  refresh();
  exec("DELETE FROM files_fts");
  // No refresh follows, so opening the database must itself put the two names back into the
  // full-text table.
  db = SearchIndex::openIndex(dir / "brimlow_search.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(count("SELECT count(*) FROM files_fts"), 2);
  EXPECT_EQ(names("alpha"), std::vector<std::string>{"alpha.txt"});
}

TEST_F(SearchIndexTest, TheDatabaseFilesAreTheOwnersAlone) {
  snapshot(json::array({file("secret-plans.txt")}));
  refresh();
  // The -wal and -shm files exist beside a write-ahead-logged database while it is open, so they
  // are checked before db closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string path = (dir / "brimlow_search.db").native() + suffix;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

// The GUI thread searches the connection that the worker's refresh writes.
TEST_F(SearchIndexTest, SearchesRunWhileARefreshWrites) {
  // Eight snapshots of 150 distinct names make the 1200 matches expected at the end.
  for (int s = 0; s < 8; ++s) {
    json nodes = json::array();
    for (int f = 0; f < 150; ++f)
      nodes.push_back(file("file-" + std::to_string(s) + "-" + std::to_string(f) + ".txt"));
    snapshot(nodes);
  }
  std::atomic<bool> done{false};
  // Plain integers are enough: only the searcher changes them, and this thread reads them after
  // the join.
  int searches = 0, failures = 0;
  std::thread searcher([&] {
    while (!done.load()) {
      const SearchResults r = SearchIndex::search(db.get(), {"file", 200, 0});
      ++searches;
      if (!r.ok || r.hits.size() > 200u) ++failures;
      SearchIndex::stats(db.get());
    }
  });
  refresh();
  // Must be set before the join, because the searcher loops until it sees it.
  done = true;
  searcher.join();
  EXPECT_GT(searches, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(SearchIndex::search(db.get(), {"file", 200, 0}).total, 1200);
}

// A null database must produce a failed or empty answer from each call rather than a crash, and
// opening a file in a folder that does not exist must give no database.
TEST(SearchIndexClosedTest, AClosedIndexAnswersWithItsFailureValues) {
  const SearchResults results = SearchIndex::search(nullptr, {"report", 200, 0});
  EXPECT_FALSE(results.ok);
  EXPECT_EQ(results.total, 0);
  EXPECT_TRUE(SearchIndex::fileHistory(nullptr, 1).empty());
  EXPECT_FALSE(SearchIndex::stats(nullptr).ready);
  EXPECT_FALSE(SearchIndex::refresh(nullptr, nullptr, {}).ok);
  EXPECT_FALSE(SearchIndex::removeSnapshot(nullptr, "x").ok);
  EXPECT_FALSE(SearchIndex::open("/nonexistent-folder/brimlow_search.db"));
}

}  // namespace
}  // namespace brimlow
