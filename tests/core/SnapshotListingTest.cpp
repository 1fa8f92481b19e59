/*
 * Runs snapshot listing and loading against a real repository folder in a temporary directory,
 * opened with the password "secret". Snapshot files are put in the folder first, then read back
 * through the repository, and the results or the error's code, message and often its detail are
 * compared exactly. Fixture tests work on one folder per test, so a file removed there is gone for
 * the open repository too. The table-driven error tests build a new folder for each case, so one
 * bad file can't spoil the next case. A successful load leaves the document in the repository's
 * read cache, which outlives the file on disk until it is invalidated.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stores `payload` encrypted (no envelope added) in `repo`'s snapshots folder under the hash of
// the stored bytes, the way a snapshot file is named.
std::string writeEncryptedPayload(const test::TestRepository& repo, const Bytes& payload) {
  ResticResult<Bytes> stored = encryptResticBlob(payload, repo.key());
  // A non-fatal check, because gtest's ASSERT macros return void and can't be used in a function
  // that returns a string.
  EXPECT_TRUE(stored.ok);
  const std::string id = sha256Hex(stored.value);
  test::writeFile(fs::path(repo.path()) / "snapshots" / id, test::toString(stored.value));
  return id;
}

// A text (JSON or not) stored with the version-2 envelope.
std::string writeEncryptedText(const test::TestRepository& repo, const std::string& text) {
  // The envelope goes on before encryption, so bad text still decrypts and the error a test sees
  // comes from the JSON step.
  return writeEncryptedPayload(repo, encodeRepositoryJson(test::toBytes(text), 2));
}

class SnapshotListing : public ::testing::Test {
 protected:
  // A failed open is recorded as a test failure, but the repository is still returned and the test
  // runs on with it.
  ResticRepository openRepository() {
    ResticRepository repo;
    VoidResult opened = repo.open(dir.str(), "secret");
    EXPECT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
    return repo;
  }

  // Joins the name without checking it, so tests can also place files whose names are no snapshot
  // ids, such as "README".
  fs::path snapshotFile(const std::string& id) const { return dir.path() / "snapshots" / id; }

  // Must stay declared before `fixture`: members are initialised in declaration order, and
  // `fixture` reads this path.
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
};

TEST_F(SnapshotListing, ListsEveryDocumentWithItsDisplayFields) {
  const json full = {{"time", "2024-03-01T14:05:09.1234560+01:00"},
                     {"hostname", "desk"},
                     {"username", "ann"},
                     {"tree", std::string(64, 'a')},
                     {"paths", {"C:\\Data", "D:\\More"}},
                     {"tags", {"daily", 7, "", "keep"}}};
  // `expected` leaves the id and document empty: the id is known only after writing and is checked
  // through the map, and the document is compared with `document` itself.
  struct Case {
    const char* label;
    json document;
    SnapshotInfo expected;
  };
  // In the first case ["daily", 7, "", "keep"] loses the 7 and is joined with ", ", so the empty
  // tag shows as two separators in a row: "daily, , keep". In the third, nlohmann reads {{"a", 1}}
  // as an object, not as an array.
  std::vector<Case> cases = {
      {"all fields; non-strings in tags skipped, empty ones joined",
       full,
       {"", "2024-03-01T14:05:09.1234560+01:00", "desk", "daily, , keep", "C:\\Data, D:\\More", {}}},
      {"tags null", {{"time", "t1"}, {"hostname", "h"}, {"tags", nullptr}, {"paths", {"/p"}}},
       {"", "t1", "h", "", "/p", {}}},
      {"tags and paths not arrays", {{"time", "t2"}, {"tags", "daily"}, {"paths", {{"a", 1}}}},
       {"", "t2", "", "", "", {}}},
      {"no time, hostname, tags or paths", json::object(), {"", "", "", "", "", {}}},
      {"nothing but non-strings in the arrays", {{"tags", {1, nullptr, json::array()}}, {"paths", {false}}},
       {"", "", "", "", "", {}}},
  };
  std::map<std::string, const Case*> byId;
  // The map keeps pointers into `cases`, so the vector must not grow after this loop.
  for (Case& c : cases) byId[fixture.writeSnapshot(c.document)] = &c;

  // Leftovers and strangers in the folder: none is a snapshot, none may fail the listing.
  const std::string someId = byId.begin()->first;
  // Starts with a real id, so a check of the first 64 characters alone would let it through.
  test::writeFile(snapshotFile(someId + ".tmp.4242.1.0"), "partial");
  test::writeFile(snapshotFile(std::string(64, 'A')), "upper-case name");
  test::writeFile(snapshotFile("README"), "not a snapshot");
  // The name has the form of a valid id, so only the entry's type tells it from a snapshot.
  fs::create_directory(snapshotFile(std::string(64, 'b')));

  ResticRepository repo = openRepository();
  ResticResult<std::vector<SnapshotInfo>> listed = repo.listSnapshots();
  ASSERT_TRUE(listed.ok) << listed.error.message << " " << listed.error.detail;
  ASSERT_EQ(listed.value.size(), cases.size());
  for (const SnapshotInfo& info : listed.value) {
    // Has to come before the lookup below, where operator[] would insert a null pointer for an
    // unknown id and the test would dereference it.
    ASSERT_EQ(byId.count(info.id), 1u) << info.id;
    const Case& c = *byId[info.id];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(info.time, c.expected.time);
    EXPECT_EQ(info.hostname, c.expected.hostname);
    EXPECT_EQ(info.tags, c.expected.tags);
    EXPECT_EQ(info.paths, c.expected.paths);
    // Compares the whole document, so members without a display field, such as "tree" and
    // "username", must survive too.
    EXPECT_EQ(info.document, c.document);
  }
}

TEST_F(SnapshotListing, EmptyFolderListsNothingAndMissingFolderFails) {
  ResticRepository repo = openRepository();
  ResticResult<std::vector<SnapshotInfo>> empty = repo.listSnapshots();
  ASSERT_TRUE(empty.ok) << empty.error.message;
  EXPECT_TRUE(empty.value.empty());

  // Removed after opening, so the error comes from the listing. fs::remove deletes only an empty
  // directory, which holds here because no snapshot was written.
  fs::remove(dir.path() / "snapshots");
  ResticResult<std::vector<SnapshotInfo>> missing = repo.listSnapshots();
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, IoError);
  EXPECT_EQ(missing.error.message, "Snapshot directory missing");
  EXPECT_EQ(missing.error.detail, repo.snapshotsDir);

  ResticRepository unopened;
  ResticResult<std::vector<SnapshotInfo>> notOpen = unopened.listSnapshots();
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.code, IoError);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");
}

// One bad file among good ones fails the whole listing, and the load of that id.
TEST(SnapshotListingErrors, ABadSnapshotFileFailsListingAndLoad) {
  // What the error's detail must hold: the id, the file's path, the path followed by the parser's
  // text, or the id with the version.
  enum Detail { Name, Path, PathAndParserText, EnvelopeVersion };
  struct Case {
    const char* label;
    // Writes the bad file and returns its id. A plain function pointer is enough because the
    // lambdas capture nothing.
    std::string (*write)(const test::TestRepository&);
    const char* message;
    Detail detail;
  };
  // The last case puts the byte 0x07 in front of `{}`, which is where "version=7" in the expected
  // detail comes from.
  const Case cases[] = {
      {"not encrypted with the key",
       [](const test::TestRepository& r) {
         const std::string text = "not encrypted at all, but long enough to hold a tag";
         // The name is the true hash of the stored text, so the failure can't be put down to a
         // wrong name.
         const std::string id = sha256Hex(test::toBytes(text));
         test::writeFile(fs::path(r.path()) / "snapshots" / id, text);
         return id;
       },
       "Failed to decrypt snapshot", Name},
      {"not JSON", [](const test::TestRepository& r) { return writeEncryptedText(r, "{\"time\":"); },
       "Snapshot JSON invalid", PathAndParserText},
      {"JSON but not an object",
       [](const test::TestRepository& r) { return writeEncryptedText(r, "[\"time\"]"); },
       "Snapshot JSON invalid", Path},
      {"unknown envelope",
       [](const test::TestRepository& r) { return writeEncryptedPayload(r, {0x07, '{', '}'}); },
       "Unsupported JSON encoding version", EnvelopeVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    test::TestRepository fixture{dir.str()};
    fixture.writeSnapshot({{"time", "good"}});
    const std::string id = c.write(fixture);
    fixture.writeSnapshot({{"time", "also good"}});

    ResticRepository repo;
    ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
    const std::string path = repo.snapshotsDir + "/" + id;
    ResticResult<std::vector<SnapshotInfo>> listed = repo.listSnapshots();
    ResticResult<json> loaded = repo.loadSnapshotObject(id);
    ASSERT_FALSE(listed.ok);
    ASSERT_FALSE(loaded.ok);
    // Listing and loading must report the same error for the same file.
    for (const ResticError* error : {&listed.error, &loaded.error}) {
      EXPECT_EQ(error->code, CorruptData);
      EXPECT_EQ(error->message, c.message);
      switch (c.detail) {
        case Name: EXPECT_EQ(error->detail, id); break;
        case Path: EXPECT_EQ(error->detail, path); break;
        case PathAndParserText:
          // rfind from position 0 is a starts-with test; the parser's own wording after the prefix
          // is left open.
          EXPECT_EQ(error->detail.rfind(path + ": ", 0), 0u) << error->detail;
          break;
        case EnvelopeVersion: EXPECT_EQ(error->detail, id + " (version=7)"); break;
      }
    }
    // A failed load is not cached.
    std::lock_guard<std::mutex> lock(repo.readCache->mutex);
    EXPECT_EQ(repo.readCache->snapshots.count(id), 0u);
  }
}

// An absent time or hostname lists as empty text, but one that is present with another type is an
// error, null included, unlike null tags.
TEST(SnapshotListingErrors, ANonStringTimeOrHostnameIsCorruptNotAnException) {
  for (const json& document : {json{{"time", 20240301}}, json{{"hostname", {"a"}}},
                               json{{"time", nullptr}}}) {
    SCOPED_TRACE(document.dump());
    test::TempDir caseDir;
    test::TestRepository caseFixture{caseDir.str()};
    caseFixture.writeSnapshot(document);
    ResticRepository repo;
    ASSERT_TRUE(repo.open(caseDir.str(), "secret").ok);
    ResticResult<std::vector<SnapshotInfo>> listed = repo.listSnapshots();
    ASSERT_FALSE(listed.ok);
    EXPECT_EQ(listed.error.code, CorruptData);
    EXPECT_EQ(listed.error.message, "Snapshot JSON invalid");
  }
}

TEST_F(SnapshotListing, LoadIsCachedUntilInvalidated) {
  const json document = {{"time", "t"}, {"tree", std::string(64, 'c')}, {"tags", nullptr}};
  const std::string id = fixture.writeSnapshot(document);
  ResticRepository repo = openRepository();

  ResticResult<json> first = repo.loadSnapshotObject(id);
  ASSERT_TRUE(first.ok) << first.error.message;
  EXPECT_EQ(first.value, document);

  // With the file gone, only the cache can still answer.
  const std::string stored = test::readFile(snapshotFile(id));
  // The bytes were read just before this, so the same file can be put back at the end of the test.
  fs::remove(snapshotFile(id));
  ResticResult<json> second = repo.loadSnapshotObject(id);
  ASSERT_TRUE(second.ok) << second.error.message;
  EXPECT_EQ(second.value, document);
  // The caller gets a copy: changing it leaves the cached document alone.
  second.value["tags"] = {"changed"};
  EXPECT_EQ(repo.loadSnapshotObject(id).value, document);

  // Drops the cached document, so the next load has to go to the missing file and fails.
  repo.invalidateSnapshotCache(id);
  ResticResult<json> gone = repo.loadSnapshotObject(id);
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.error.code, IoError);
  EXPECT_EQ(gone.error.message, "Unable to open file");
  EXPECT_EQ(gone.error.detail, repo.snapshotsDir + "/" + id);

  // With the same bytes back, the load works again: the failure in between was not remembered.
  test::writeFile(snapshotFile(id), stored);
  EXPECT_TRUE(repo.loadSnapshotObject(id).ok);
}

TEST_F(SnapshotListing, LoadRefusesIdsThatAreNotObjectIds) {
  // A file the id could reach if it were used as a path.
  test::writeFile(dir.path() / "outside", "x");
  ResticRepository repo = openRepository();
  // Covers lengths 63 and 65 around the required 64, and the right length with an upper-case
  // letter or a slash. InvalidArgument, even where no such file exists, shows that the id is
  // refused before a file is opened.
  for (const std::string& id : {std::string("../outside"), std::string("../config"),
                               std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                               std::string(""), std::string(63, 'a') + "/"}) {
    ResticResult<json> loaded = repo.loadSnapshotObject(id);
    ASSERT_FALSE(loaded.ok) << id;
    EXPECT_EQ(loaded.error.code, InvalidArgument) << id;
    EXPECT_EQ(loaded.error.message, "Invalid snapshot id") << id;
  }
}

}  // namespace
}  // namespace brimlow
