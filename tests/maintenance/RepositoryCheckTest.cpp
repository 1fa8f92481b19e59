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

#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// --- how the packs are shared among the workers ------------------------------------------------

TEST(CheckWorkerRanges, EveryPackGoesToExactlyOneWorker) {
  struct Case {
    size_t packs;
    unsigned threads;
    size_t workers;
    CheckWorkerRange last;
  };
  const Case cases[] = {
      {0, 4, 4, {3, 0}},     // nothing to do: every range starts at or beyond the end
      {5, 0, 1, {0, 5}},     // an unknown thread count means one worker
      {3, 16, 8, {7, 3}},    // capped at eight; range size 1, workers 3..7 find nothing
      {17, 8, 8, {14, 17}},  // range size 2; the last worker takes the remainder
      {10, 3, 3, {6, 10}},
      {8, 8, 8, {7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packs << " packs, " << c.threads << " threads");
    const std::vector<CheckWorkerRange> ranges = checkWorkerRanges(c.packs, c.threads);
    ASSERT_EQ(ranges.size(), c.workers);
    EXPECT_EQ(ranges.back(), c.last);
    std::vector<int> taken(c.packs, 0);
    for (const CheckWorkerRange& range : ranges) {
      for (size_t i = range.first; i < range.end && i < c.packs; ++i) ++taken[i];
    }
    for (size_t i = 0; i < c.packs; ++i) EXPECT_EQ(taken[i], 1) << "pack " << i;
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
      builder_.writeEncryptedJson("index", index_);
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
  EXPECT_EQ(report["blobsRead"], 0);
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

TEST_F(RepositoryCheck, FailuresComeBackAsResults) {
  ResticRepository unopened;
  ResticResult<json> notOpen = unopened.checkRepository(kCheckModeFast, {}, {});
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.code, IoError);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");
  EXPECT_EQ(notOpen.error.detail, "");

  // A data folder that cannot be listed is a file-system failure, not an exception.
  addTwoPacks();
  builder_.writeEncryptedJson("index", index_);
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
