#include "maintenance/RepositoryCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// --- how many workers share the packs ----------------------------------------------------------

TEST(CheckWorkerCount, ClampedToTheMachineTheCapAndThePacks) {
  struct Case {
    size_t packs;
    unsigned threads;
    unsigned workers;
  };
  const Case cases[] = {
      {0, 4, 0},    // nothing to do
      {5, 0, 1},    // an unknown thread count means one worker
      {3, 16, 3},   // no more workers than packs
      {17, 16, 8},  // capped at eight
      {10, 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkWorkerCount(c.packs, c.threads), c.workers)
        << c.packs << " packs, " << c.threads << " threads";
  }
}

// --- the check on hand-built repositories ----------------------------------------------------

const std::set<std::string> kReportKeys = {
    "referencedPacks", "onDiskPacks",  "checkedPacks",       "okPacks",   "badPacks",
    "badBlobs",        "orphanPacks",  "truncatedPacks",     "metadataMismatches",
    "checkMode",       "readData",     "sampledData",        "blobsRead", "blobReadFailures",
    "errors",          "ok"};

// A repository of two packs (A and B, two data blobs each) whose index the test writes itself,
// so that a case can damage the files or the index before the check opens the repository.
struct CheckScene {
  CheckScene() : builder_((tmp_ / "repo").string()) {}

  fs::path repo() const { return tmp_ / "repo"; }
  fs::path packFile(const std::string& id) const {
    return repo() / "data" / id.substr(0, 2) / id;
  }
  std::string packPath(const std::string& id) const { return packFile(id).string(); }

  // Flushes one pack of two incompressible data blobs; its index entry goes into index_.
  std::string addPack(uint64_t seed) {
    builder_.addBlob("data", test::noiseBytes(700, seed));
    builder_.addBlob("data", test::noiseBytes(900, seed + 1));
    const std::string id = builder_.flushPack();
    json blobs = json::array();
    for (const PackBlobEntry& e : builder_.unindexedPacks().back().second) {
      blobs.push_back({{"id", e.id}, {"type", e.type}, {"offset", e.offset}, {"length", e.length}});
    }
    index_["packs"].push_back({{"id", id}, {"blobs", blobs}});
    return id;
  }
  void addTwoPacks() {
    packA_ = addPack(1);
    packB_ = addPack(3);
  }
  // The index's entry for blob `n` of the pack at `position` in index_.
  json& indexedBlob(size_t position, size_t n) { return index_["packs"][position]["blobs"][n]; }

  // Writes index_ (unless it lists nothing), opens the repository and checks it.
  ResticResult<json> runCheck(RepositoryCheckMode mode = kCheckModeFast,
                              std::function<void(int64_t, int64_t)> progress = {},
                              std::function<bool()> cancel = {}) {
    if (!index_["packs"].empty() && !indexWritten_) {
      builder_.writeEncryptedJson(RepositoryFileKind::Index, index_);
      indexWritten_ = true;
    }
    // Opening logs to standard output; the lines are of no interest here.
    ResticRepository repository;
    testing::internal::CaptureStdout();
    VoidResult opened = repository.open(builder_.path(), "secret");
    ResticResult<json> checked =
        opened.ok ? repository.checkRepository(mode, std::move(progress), std::move(cancel))
                  : ResticResult<json>(opened.error);
    testing::internal::GetCapturedStdout();
    return checked;
  }
  json check(RepositoryCheckMode mode = kCheckModeFast) {
    ResticResult<json> result = runCheck(mode);
    EXPECT_TRUE(result.ok) << result.error.message << ": " << result.error.detail;
    return result.value;
  }

  test::TempDir tmp_;
  test::TestRepository builder_;
  json index_ = {{"packs", json::array()}};
  bool indexWritten_ = false;
  std::string packA_;
  std::string packB_;
};

class RepositoryCheck : public ::testing::Test, public CheckScene {};

// The counters a case expects; the rest of the report follows from them and the two packs.
struct Counts {
  int64_t checkedPacks;
  int64_t okPacks;
  int64_t badPacks;
  int64_t badBlobs;
  int64_t orphanPacks;
  int64_t truncatedPacks;
  int64_t metadataMismatches;
  bool ok;
};

void expectCounts(const json& report, const Counts& want) {
  EXPECT_EQ(report["checkedPacks"], want.checkedPacks);
  EXPECT_EQ(report["okPacks"], want.okPacks);
  EXPECT_EQ(report["badPacks"], want.badPacks);
  EXPECT_EQ(report["badBlobs"], want.badBlobs);
  EXPECT_EQ(report["orphanPacks"], want.orphanPacks);
  EXPECT_EQ(report["truncatedPacks"], want.truncatedPacks);
  EXPECT_EQ(report["metadataMismatches"], want.metadataMismatches);
  EXPECT_EQ(report["ok"], want.ok);
}

TEST_F(RepositoryCheck, HealthyRepositoryGivesEveryKeyWithItsType) {
  addTwoPacks();
  const json report = check();

  std::set<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.insert(key);
  EXPECT_EQ(keys, kReportKeys);
  for (const std::string& key : kReportKeys) {
    const json& value = report[key];
    if (key == "checkMode") {
      EXPECT_TRUE(value.is_string()) << key;
    } else if (key == "errors") {
      EXPECT_TRUE(value.is_array()) << key;
    } else if (key == "readData" || key == "sampledData" || key == "ok") {
      EXPECT_TRUE(value.is_boolean()) << key;
    } else {
      EXPECT_TRUE(value.is_number_integer()) << key;
    }
  }
  EXPECT_EQ(report["referencedPacks"], 2);
  EXPECT_EQ(report["onDiskPacks"], 2);
  EXPECT_EQ(report["blobsRead"], 4);  // two packs of two blobs, each decoded
  EXPECT_EQ(report["blobReadFailures"], 0);
  EXPECT_EQ(report["errors"], json::array());
  expectCounts(report, {2, 2, 0, 0, 0, 0, 0, true});
}

TEST_F(RepositoryCheck, EmptyRepositoryIsOk) {
  const json report = check();
  EXPECT_EQ(report["referencedPacks"], 0);
  EXPECT_EQ(report["onDiskPacks"], 0);
  EXPECT_EQ(report["errors"], json::array());
  expectCounts(report, {0, 0, 0, 0, 0, 0, 0, true});
}

TEST_F(RepositoryCheck, UnindexedPacksAreOrphansAndOtherEntriesAreIgnored) {
  addTwoPacks();
  index_["packs"] = json::array();  // the packs are flushed, but no index names them
  // Neither a file directly in the data folder nor a folder inside a subfolder is a pack.
  test::writeFile(repo() / "data" / "stray", "x");
  fs::create_directories(repo() / "data" / "ab" / std::string(64, 'a'));

  const json report = check();
  EXPECT_EQ(report["referencedPacks"], 0);
  EXPECT_EQ(report["onDiskPacks"], 2);
  // Orphans are subtracted from packs that were never checked: the count goes negative.
  expectCounts(report, {0, -2, 0, 0, 2, 0, 0, false});
  std::set<json> errors(report["errors"].begin(), report["errors"].end());
  const std::set<json> expected = {
      {{"type", "orphan-pack"}, {"packId", packA_}, {"path", packPath(packA_)}},
      {{"type", "orphan-pack"}, {"packId", packB_}, {"path", packPath(packB_)}}};
  EXPECT_EQ(errors, expected);
}

// One damage per case, done to pack A or to its index entry; pack B stays sound throughout.
TEST_F(RepositoryCheck, EachDamageGivesItsIssuesAndCounters) {
  struct Case {
    const char* name;
    // Damages the repository (files or index_) and returns the issues the check must report,
    // in report order.
    std::function<json(CheckScene&)> damage;
    Counts counts;
  };
  const std::string absentBlob = sha256Hex(test::toBytes("no pack holds this"));
  const Case cases[] = {
      {"flipped byte",
       [](CheckScene& t) {
         std::string bytes = test::readFile(t.packFile(t.packA_));
         bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
         test::writeFile(t.packFile(t.packA_), bytes);
         return json::array({{{"type", "pack-id-mismatch"},
                              {"packId", t.packA_},
                              {"actual", sha256Hex(test::toBytes(bytes))}}});
       },
       {2, 1, 1, 0, 0, 0, 0, false}},
      {"deleted pack",
       [](CheckScene& t) {
         fs::remove(t.packFile(t.packA_));
         return json::array(
             {{{"type", "missing-pack"}, {"packId", t.packA_}, {"path", t.packPath(t.packA_)}}});
       },
       {2, 1, 1, 0, 0, 0, 0, false}},
      {"renamed pack",
       [](CheckScene& t) {
         const std::string renamed = std::string(64, 'e');
         fs::create_directories(t.packFile(renamed).parent_path());
         fs::rename(t.packFile(t.packA_), t.packFile(renamed));
         return json::array(
             {{{"type", "orphan-pack"}, {"packId", renamed}, {"path", t.packPath(renamed)}},
              {{"type", "missing-pack"}, {"packId", t.packA_}, {"path", t.packPath(t.packA_)}}});
       },
       {2, 0, 1, 0, 1, 0, 0, false}},
      {"pack that cannot be read",
       [](CheckScene& t) {
         // A folder where the pack should be: it exists, but reading it fails.
         fs::remove(t.packFile(t.packA_));
         fs::create_directory(t.packFile(t.packA_));
         return json::array({{{"type", "unreadable-pack"},
                              {"packId", t.packA_},
                              {"path", t.packPath(t.packA_)},
                              {"error", "Failed to read file"}}});
       },
       {2, 1, 1, 0, 0, 0, 0, false}},
      {"header that cannot be parsed",
       [](CheckScene& t) {
         // Named by its own hash, so only the header can be at fault.
         const Bytes garbage = test::noiseBytes(300, 99);
         const std::string id = sha256Hex(garbage);
         fs::create_directories(t.packFile(id).parent_path());
         test::writeFile(t.packFile(id), garbage);
         t.index_["packs"][0]["id"] = id;
         fs::remove(t.packFile(t.packA_));
         return json::array({{{"type", "pack-parse-failed"}, {"packId", id}}});
       },
       {2, 1, 1, 0, 0, 1, 0, false}},
      {"wrong index offset",
       [](CheckScene& t) {
         json& blob = t.indexedBlob(0, 1);
         blob["offset"] = blob["offset"].get<uint64_t>() + 1;
         return json::array({{{"type", "index-blob-metadata-mismatch"},
                              {"packId", t.packA_},
                              {"blobId", blob["id"]},
                              {"offset", blob["offset"]},
                              {"length", blob["length"]},
                              {"blobType", "data"}}});
       },
       // A blob-level issue leaves the pack among the good ones.
       {2, 2, 0, 1, 0, 0, 1, false}},
      {"blob the pack's header lacks",
       [&absentBlob](CheckScene& t) {
         const json extra = {{"id", absentBlob}, {"type", "data"}, {"offset", 0}, {"length", 700}};
         t.index_["packs"][0]["blobs"].push_back(extra);
         return json::array({{{"type", "index-blob-metadata-mismatch"},
                              {"packId", t.packA_},
                              {"blobId", absentBlob},
                              {"offset", 0},
                              {"length", 700},
                              {"blobType", "data"}},
                             {{"type", "index-blob-missing-in-pack"},
                              {"packId", t.packA_},
                              {"blobId", absentBlob}}});
       },
       {2, 2, 0, 2, 0, 0, 1, false}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckScene scene;
    scene.addTwoPacks();
    const json expected = c.damage(scene);
    const json report = scene.check();
    expectCounts(report, c.counts);
    EXPECT_EQ(report["referencedPacks"], 2);
    json errors = report["errors"];
    // The header reader's own words are its business; that they are passed on is ours.
    for (json& issue : errors) {
      if (issue["type"] == "pack-parse-failed") {
        EXPECT_TRUE(issue["error"].is_string() && !issue["error"].get<std::string>().empty());
        EXPECT_TRUE(issue["detail"].is_string());
        issue.erase("error");
        issue.erase("detail");
      }
    }
    EXPECT_EQ(errors, expected);
  }
}

// Damage to one blob of pack A, in bytes whose hash is still the pack's name: only decoding the
// blob finds it.
TEST_F(RepositoryCheck, EachBlobThatDoesNotDecodeIsNamed) {
  struct Case {
    const char* name;
    // Damages the repository and returns the one issue the check must report.
    std::function<json(CheckScene&)> damage;
    int64_t blobsRead;  // of the blobs left in the two packs, those that decode
  };
  const Case cases[] = {
      {"flipped bit in a blob's ciphertext, pack renamed to the damaged bytes' hash",
       [](CheckScene& t) {
         json& blob = t.indexedBlob(0, 1);
         std::string bytes = test::readFile(t.packFile(t.packA_));
         const size_t at = blob["offset"].get<size_t>() + kBlobNonceSize + 3;
         bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
         const std::string renamed = sha256Hex(test::toBytes(bytes));
         fs::create_directories(t.packFile(renamed).parent_path());
         test::writeFile(t.packFile(renamed), bytes);
         fs::remove(t.packFile(t.packA_));
         t.index_["packs"][0]["id"] = renamed;
         return json{{"type", "unreadable-blob"}, {"packId", renamed}, {"blobId", blob["id"]},
                     {"blobType", "data"},        {"offset", blob["offset"]},
                     {"length", blob["length"]},  {"error", kMacMismatchMessage}};
       },
       3},
      {"blob whose plaintext is not its id",
       [](CheckScene& t) {
         const std::string claimed = sha256Hex(test::toBytes("what the writer meant to store"));
         t.builder_.addBlobAs("data", claimed, test::noiseBytes(600, 42));
         const std::string id = t.builder_.flushPack();
         const PackBlobEntry entry = t.builder_.unindexedPacks().back().second.front();
         t.index_["packs"][0] = {{"id", id},
                                 {"blobs", {{{"id", entry.id}, {"type", "data"},
                                             {"offset", 0}, {"length", entry.length}}}}};
         fs::remove(t.packFile(t.packA_));
         return json{{"type", "unreadable-blob"}, {"packId", id},       {"blobId", claimed},
                     {"blobType", "data"},        {"offset", 0},        {"length", entry.length},
                     {"error", "Decoded blob hash mismatch"}};
       },
       2},
      {"plaintext shorter than the index says",
       [](CheckScene& t) {
         json& blob = t.indexedBlob(0, 0);
         blob["uncompressed_length"] = 5000;
         return json{{"type", "unreadable-blob"}, {"packId", t.packA_}, {"blobId", blob["id"]},
                     {"blobType", "data"},        {"offset", 0},        {"length", blob["length"]},
                     {"error", "Blob length differs from the index"}};
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckScene scene;
    scene.addTwoPacks();
    const json expected = c.damage(scene);
    const json report = scene.check();
    EXPECT_EQ(report["errors"], json::array({expected}));
    // A blob that fails is a blob-level problem: its pack is among the good ones.
    expectCounts(report, {2, 2, 0, 1, 0, 0, 0, false});
    EXPECT_EQ(report["blobReadFailures"], 1);
    EXPECT_EQ(report["blobsRead"], c.blobsRead);
  }
}

TEST_F(RepositoryCheck, ModesDifferOnlyInTheirThreeKeys) {
  addTwoPacks();
  json& blob = indexedBlob(1, 0);
  blob["length"] = blob["length"].get<uint64_t>() + 5;  // so the reports have an issue to show

  struct Case {
    RepositoryCheckMode mode;
    const char* label;
    bool readData;
    bool sampledData;
  };
  const Case cases[] = {{kCheckModeFast, "fast", false, false},
                        {kCheckModeStandard, "standard", false, true},
                        {kCheckModeDeep, "deep", true, false},
                        {7, "fast", false, false}};
  json reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    json report = check(c.mode);
    EXPECT_EQ(report["checkMode"], c.label);
    EXPECT_EQ(report["readData"], c.readData);
    EXPECT_EQ(report["sampledData"], c.sampledData);
    report.erase("checkMode");
    report.erase("readData");
    report.erase("sampledData");
    if (reference.is_null()) reference = report;
    EXPECT_EQ(report, reference);
  }
  EXPECT_EQ(reference["badBlobs"], 1);
}

TEST_F(RepositoryCheck, CancelGivesSuccessfulPartialReport) {
  for (uint64_t seed = 0; seed < 20; ++seed) addPack(seed * 2);

  struct Case {
    int packsBeforeCancel;
  };
  for (const Case c : {Case{0}, Case{3}}) {
    SCOPED_TRACE(c.packsBeforeCancel);
    // Every pack a worker starts is preceded by one cancel poll that answered "go on", so the
    // number of such answers bounds the packs started, whatever the workers' timing.
    std::atomic<int> polls{0};
    std::mutex progressMutex;
    std::set<int64_t> started;
    std::set<int64_t> totals;
    ResticResult<json> result = runCheck(
        kCheckModeFast,
        [&](int64_t done, int64_t total) {
          std::lock_guard<std::mutex> lock(progressMutex);
          started.insert(done);
          totals.insert(total);
        },
        [&] { return polls.fetch_add(1) >= c.packsBeforeCancel; });
    ASSERT_TRUE(result.ok) << result.error.message;
    const json& report = result.value;

    std::set<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.insert(key);
    EXPECT_EQ(keys, kReportKeys);
    EXPECT_EQ(report["referencedPacks"], 20);
    expectCounts(report, {c.packsBeforeCancel, c.packsBeforeCancel, 0, 0, 0, 0, 0, true});
    std::set<int64_t> wantStarted;
    for (int64_t i = 1; i <= c.packsBeforeCancel; ++i) wantStarted.insert(i);
    EXPECT_EQ(started, wantStarted);
    if (c.packsBeforeCancel > 0) {
      EXPECT_EQ(totals, std::set<int64_t>{20});
    }
  }
}

TEST_F(RepositoryCheck, ProgressCountsEveryPackWithoutCancel) {
  for (uint64_t seed = 0; seed < 9; ++seed) addPack(seed * 2);
  std::mutex progressMutex;
  std::multiset<int64_t> started;
  ResticResult<json> result = runCheck(kCheckModeFast, [&](int64_t done, int64_t total) {
    std::lock_guard<std::mutex> lock(progressMutex);
    EXPECT_EQ(total, 9);
    started.insert(done);
  });
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(started, (std::multiset<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  expectCounts(result.value, {9, 9, 0, 0, 0, 0, 0, true});
}

// --- the check down the snapshots' trees ---------------------------------------------------------

json fileNode(const std::string& name, const std::vector<std::string>& content) {
  return {{"name", name}, {"type", "file"}, {"size", 100}, {"content", content}};
}
json dirNode(const std::string& name, const std::string& subtree) {
  return {{"name", name}, {"type", "dir"}, {"subtree", subtree}};
}
json snapshotOf(const std::string& tree) {
  return {{"time", "2024-01-01T00:00:00Z"}, {"hostname", "h"}, {"paths", {"/src"}}, {"tree", tree}};
}

// Two backups of a small folder, each stored as a writer stores one: its new blobs in a pack of
// their own and an index file naming them. The newest shares the first's "docs" folder.
struct SnapshotScene {
  SnapshotScene() : builder((tmp.path() / "repo").string()) {
    const std::string a = builder.addBlob("data", test::noiseBytes(3000, 1));
    const std::string b = builder.addBlob("data", test::toBytes(std::string(5000, 'b')), true);
    docs = builder.addTree({{"nodes", {fileNode("a.txt", {a})}}});
    const std::string firstRoot =
        builder.addTree({{"nodes", {dirNode("docs", docs), fileNode("b.txt", {b})}}});
    builder.flushPack();
    builder.writeIndex();
    first = builder.writeSnapshot(snapshotOf(firstRoot));

    const std::string c = builder.addBlob("data", test::noiseBytes(2000, 3));
    newestRoot = builder.addTree({{"nodes", {dirNode("docs", docs), fileNode("c.bin", {c})}}});
    newestPack = builder.flushPack();
    newestIndex = builder.writeIndex();
    newest = builder.writeSnapshot(snapshotOf(newestRoot));
  }

  fs::path repo() const { return tmp.path() / "repo"; }
  // One more backup whose root holds `nodes`, the blobs staged for it in a pack of its own.
  std::string backUp(const std::vector<json>& nodes) {
    const std::string root = builder.addTree({{"nodes", nodes}});
    builder.flushPack();
    builder.writeIndex();
    return builder.writeSnapshot(snapshotOf(root));
  }
  json check() {
    ResticRepository repository;
    testing::internal::CaptureStdout();
    VoidResult opened = repository.open(builder.path(), "secret");
    ResticResult<json> checked = opened.ok ? repository.checkRepository(kCheckModeFast, {}, {})
                                           : ResticResult<json>(opened.error);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(checked.ok) << checked.error.message << ": " << checked.error.detail;
    return checked.value;
  }

  test::TempDir tmp;
  test::TestRepository builder;
  std::string docs, newestRoot, newestPack, newestIndex, first, newest;
};

TEST(RepositoryCheckSnapshots, SoundBackupsSharingAFolderAreOk) {
  SnapshotScene scene;
  const json report = scene.check();
  EXPECT_EQ(report["errors"], json::array());
  expectCounts(report, {2, 2, 0, 0, 0, 0, 0, true});
  // Three data blobs and three trees, the compressed ones among them decompressed.
  EXPECT_EQ(report["blobsRead"], 6);
}

TEST(RepositoryCheckSnapshots, EachSnapshotThatCannotBeRestoredIsNamed) {
  struct Case {
    const char* name;
    // Damages the repository (or adds a damaged backup) and returns the issues the check must
    // report; their "detail" is the readers' business and is not compared.
    std::function<json(SnapshotScene&)> damage;
  };
  const std::string absent = sha256Hex(test::toBytes("stored nowhere"));
  const Case cases[] = {
      {"packs and index of the newest backup lost",
       [](SnapshotScene& t) {
         fs::remove(t.repo() / "data" / t.newestPack.substr(0, 2) / t.newestPack);
         fs::remove(t.repo() / "index" / t.newestIndex);
         return json::array({{{"type", "tree-missing-from-index"}, {"snapshotId", t.newest},
                              {"path", "/"}, {"treeId", t.newestRoot}}});
       }},
      {"root tree that no index lists",
       [&absent](SnapshotScene& t) {
         const std::string id = t.builder.writeSnapshot(snapshotOf(absent));
         return json::array({{{"type", "tree-missing-from-index"}, {"snapshotId", id},
                              {"path", "/"}, {"treeId", absent}}});
       }},
      {"folder whose tree is indexed only as data",
       [](SnapshotScene& t) {
         const std::string text = json{{"nodes", json::array()}}.dump();
         const std::string asData = t.builder.addBlob("data", test::toBytes(text));
         const std::string id = t.backUp({dirNode("docs", t.docs), dirNode("odd", asData)});
         return json::array({{{"type", "tree-missing-from-index"}, {"snapshotId", id},
                              {"path", "/odd"}, {"treeId", asData}}});
       }},
      {"tree that is not JSON",
       [](SnapshotScene& t) {
         const std::string broken = t.builder.addBlob("tree", test::toBytes("{\"nodes\":["), true);
         const std::string id = t.backUp({dirNode("broken", broken)});
         return json::array({{{"type", "undecodable-tree"}, {"snapshotId", id},
                              {"path", "/broken"}, {"treeId", broken},
                              {"error", "Tree blob not valid JSON"}}});
       }},
      {"tree whose file names something that is no blob id",
       [](SnapshotScene& t) {
         const std::string odd = t.builder.addTree({{"nodes", {fileNode("x", {"not-an-id"})}}});
         const std::string id = t.backUp({dirNode("docs", t.docs), dirNode("odd", odd)});
         return json::array({{{"type", "undecodable-tree"}, {"snapshotId", id},
                              {"path", "/odd"}, {"treeId", odd},
                              {"error", "Tree node field invalid"}}});
       }},
      {"data blob that no index lists",
       [&absent](SnapshotScene& t) {
         const std::string lost = t.builder.addTree({{"nodes", {fileNode("x.bin", {absent})}}});
         const std::string id = t.backUp({dirNode("lost", lost)});
         return json::array({{{"type", "data-blob-missing-from-index"}, {"snapshotId", id},
                              {"path", "/lost/x.bin"}, {"blobId", absent}}});
       }},
      {"snapshot that does not decrypt",
       [](SnapshotScene& t) {
         const Bytes garbage = test::noiseBytes(200, 77);
         const std::string id = sha256Hex(garbage);
         test::writeFile(t.repo() / "snapshots" / id, garbage);
         return json::array({{{"type", "unreadable-snapshot"}, {"snapshotId", id},
                              {"error", "Failed to decrypt snapshot"}}});
       }},
      {"snapshot without a root tree",
       [](SnapshotScene& t) {
         const std::string id = t.builder.writeSnapshot({{"time", "2024-01-02T00:00:00Z"}});
         return json::array({{{"type", "unreadable-snapshot"}, {"snapshotId", id},
                              {"error", "Snapshot missing root tree"}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotScene scene;
    const json expected = c.damage(scene);
    const json report = scene.check();
    json errors = report["errors"];
    for (json& issue : errors) {
      if (issue.contains("detail")) {
        EXPECT_TRUE(issue["detail"].is_string());
        issue.erase("detail");
      }
    }
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(report["ok"], false);
    // Counted where the task service's line shows them: as errors, with no pack at fault.
    EXPECT_EQ(report["badBlobs"], expected.size());
    EXPECT_EQ(report["badPacks"], 0);
    EXPECT_EQ(report["okPacks"], report["checkedPacks"]);
    EXPECT_EQ(report["blobReadFailures"], 0);
  }
}

TEST_F(RepositoryCheck, FailuresComeBackAsResults) {
  ResticRepository unopened;
  ResticResult<json> notOpen = unopened.checkRepository(kCheckModeFast, {}, {});
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.code, IoError);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");
  EXPECT_EQ(notOpen.error.detail, "");

  // A data folder that cannot be listed is a file-system failure, not an exception.
  addTwoPacks();
  builder_.writeEncryptedJson(RepositoryFileKind::Index, index_);
  ResticRepository repository;
  testing::internal::CaptureStdout();
  VoidResult opened = repository.open(builder_.path(), "secret");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened.ok);
  fs::remove_all(repo() / "data");
  ResticResult<json> unlisted = repository.checkRepository(kCheckModeFast, {}, {});
  ASSERT_FALSE(unlisted.ok);
  EXPECT_EQ(unlisted.error.code, IoError);
  EXPECT_NE(unlisted.error.detail.find("data"), std::string::npos) << unlisted.error.detail;
}

}  // namespace
}  // namespace brimlow
