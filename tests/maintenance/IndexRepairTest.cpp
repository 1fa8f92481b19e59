/*
 * Tests the rebuilding of a repository's index files from its packs: what gets written and
 * removed, what the report says, and what happens to packs that are damaged, misnamed or
 * unreadable. The main fixture builds a repository once per suite, and each of its tests works on
 * a private copy. A test typically alters that copy, runs the repair through repairIndex or
 * directly through repairIndexUnderLock, and compares the JSON report with the files on disk. Most
 * then load the index again, so that the result is judged by what a later reader finds and not by
 * the state the repair left in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "maintenance/IndexRepair.h"
#include "platform/FileSystem.h"
#include "tests/support/ForwardingFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder that does not exist gives an empty set, so the check that a dry run left no lock holds
// whether or not the locks folder is there.
std::set<std::string> fileNames(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Undoes the storage layers in order: decrypt, decode the repository's JSON form, parse. The
// checks are EXPECT and not ASSERT because a fatal assertion needs a function that returns void.
json readIndexDocument(const fs::path& file, const MasterKey& key) {
  const std::string stored = test::readFile(file);
  ResticResult<Bytes> plain = decryptResticBlob(test::toBytes(stored), key);
  EXPECT_TRUE(plain.ok);
  ResticResult<Bytes> text = decodeRepositoryJson(plain.value, "index");
  EXPECT_TRUE(text.ok);
  return json::parse(test::toString(text.value));
}

// Fails the n-th creation of an index file (counting from 1) and lets everything else through.
class FailNthCreate : public test::ForwardingFileSystem {
 public:
  explicit FailNthCreate(int n) : n_(n) {}
  int createNewFile(const std::string& path,
                    std::unique_ptr<platform::WritableFile>* file,
                    platform::Sharing sharing) override {
    // The path is tested first, so creations outside an index folder do not advance the counter.
    // With n = 2 the first index file is created, the second gets ENOSPC, and a third would go
    // through again.
    if (path.find("/index/") != std::string::npos && ++calls_ == n_) return ENOSPC;
    return platform::FileSystem::real().createNewFile(path, file, sharing);
  }

 private:
  int n_;
  std::atomic<int> calls_{0};
};

// A repository of many one-blob packs (one of them compressed) behind two old index files. It
// is built once and copied for every test, since building it is the slow part.
class IndexRepair : public ::testing::Test {
 protected:
  // Two full index files and one pack over. With 200 packs per index file that is 401 packs, which
  // forces a last file holding a single pack.
  static constexpr size_t kPacks = kRepairPacksPerIndex * 2 + 1;

  // Each blob is flushed at once, so every pack holds exactly one. The tests rely on this when
  // they expect as many blob entries as packs.
  static void SetUpTestSuite() {
    tz_ = std::make_unique<test::ScopedEnv>("TZ", "UTC");
    templateDir_ = std::make_unique<test::TempDir>();
    test::TestRepository fixture((templateDir_->path() / "repo").string());
    for (size_t i = 0; i < kPacks; ++i) {
      const bool compress = i == 7;
      // The seed i + 1 gives each pack different content and so a different id. The blob at i = 7
      // is 3000 equal bytes, a length the rebuilt index must still report after compression.
      Bytes plain = compress ? Bytes(3000, static_cast<uint8_t>('a')) : test::noiseBytes(64, i + 1);
      blobIds_.push_back(fixture.addBlob(i % 2 == 0 ? "data" : "tree", plain, compress));
      fixture.flushPack();
      // With 401 packs this is i = 200: the first index file is written after 201 packs, the one
      // after the loop once the other 200 have followed.
      if (i == kPacks / 2) fixture.writeIndex();
    }
    fixture.writeIndex();
  }
  static void TearDownTestSuite() {
    templateDir_.reset();
    tz_.reset();
    // The ids are static, so a repeated run of the suite in the same process would otherwise
    // append to the ids of a template that is gone.
    blobIds_.clear();
  }

  // The copy has to be complete before the open, which loads the index files that viewIndex later
  // shows. A failed open is fatal here and keeps the test body from running.
  void SetUp() override {
    fs::copy(templateDir_->path() / "repo", repoPath(), fs::copy_options::recursive);
    ASSERT_TRUE(repo_.open(repoPath().string(), "secret").ok);
  }

  fs::path repoPath() const { return tmp_ / "repo"; }
  fs::path indexDir() const { return repoPath() / "index"; }
  fs::path dataDir() const { return repoPath() / "data"; }
  // Sorted because directory iteration has no defined order. Tests pick packs by position and need
  // different positions to mean the same packs throughout.
  std::vector<fs::path> packFiles() const {
    std::vector<fs::path> packs;
    for (const auto& entry : fs::recursive_directory_iterator(dataDir())) {
      if (entry.is_regular_file()) packs.push_back(entry.path());
    }
    std::sort(packs.begin(), packs.end());
    return packs;
  }

  // Reopens the repository from disk and loads every blob of the fixture.
  void expectEveryBlobLoads() {
    ResticRepository reopened;
    ASSERT_TRUE(reopened.open(repoPath().string(), "secret").ok);
    expectEveryBlobLoadsIn(reopened);
  }
  // Takes the repository as an argument so that a test can check one it must not reopen. EXPECT
  // lets the loop go on and name every blob that fails to load.
  static void expectEveryBlobLoadsIn(const ResticRepository& repository) {
    for (const std::string& id : blobIds_) {
      ResticResult<Bytes> loaded = repository.loadBlob(id);
      EXPECT_TRUE(loaded.ok) << id << ": " << loaded.error.message;
    }
  }

  static inline std::unique_ptr<test::ScopedEnv> tz_;
  // Shared by all tests of the suite, so tests may only copy from it; a change made here would
  // reach every later test.
  static inline std::unique_ptr<test::TempDir> templateDir_;
  static inline std::vector<std::string> blobIds_;
  // Declared before repo_ and therefore destroyed after it: the folder outlives the repository
  // object opened in it.
  test::TempDir tmp_;
  ResticRepository repo_;
};

TEST_F(IndexRepair, RebuildsIndexFilesOf200PacksAndDryRunReportsTheSame) {
  const std::set<std::string> oldIndexes = fileNames(indexDir());
  ASSERT_EQ(oldIndexes.size(), 2u);

  // The dry run has to come first. After the applied repair there are three index files, and a dry
  // run would then report 3 old indexes instead of 2.
  ResticResult<json> dry = repo_.repairIndex(false);
  ASSERT_TRUE(dry.ok) << dry.error.message;
  EXPECT_EQ(fileNames(indexDir()), oldIndexes);
  EXPECT_TRUE(fileNames(repoPath() / "locks").empty());
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(repoPath().string())));

  ResticResult<json> applied = repo_.repairIndex(true);
  ASSERT_TRUE(applied.ok) << applied.error.message;
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(repoPath().string())));

  // 401 packs at 200 a file make 3 written files, and one blob per pack makes 401 entries. The
  // whole object is compared, so a field added to the report fails here until it is listed.
  const json expected = {{"apply", true},          {"packs", kPacks},  {"skippedPacks", 0},
                         {"carriedPacks", 0},      {"blobEntries", kPacks},
                         {"oldIndexes", 2},        {"writtenIndexes", 3},
                         {"errors", nullptr},      {"ok", true}};
  EXPECT_EQ(applied.value, expected);
  json dryExpected = expected;
  // Only this flag may differ: the dry run also reports 3 written indexes, the number an applied
  // repair would write.
  dryExpected["apply"] = false;
  EXPECT_EQ(dry.value, dryExpected);

  const std::set<std::string> newIndexes = fileNames(indexDir());
  ASSERT_EQ(newIndexes.size(), 3u);
  std::multiset<size_t> packsPerFile;
  // Without this flag the length check in the loop would pass unnoticed if no blob carried the
  // field at all.
  bool sawUncompressedLength = false;
  for (const std::string& name : newIndexes) {
    EXPECT_EQ(oldIndexes.count(name), 0u);
    const json doc = readIndexDocument(indexDir() / name, repo_.masterKey);
    // Only the last file (the one with the remainder) supersedes the old ones, so an
    // interrupted repair cannot hide packs that were still waiting for a later file.
    if (doc["packs"].size() == 1) {
      // The set iterates in ascending order, so the ids in "supersedes" are expected sorted as
      // well.
      EXPECT_EQ(doc["supersedes"],
                json(std::vector<std::string>(oldIndexes.begin(), oldIndexes.end())));
    } else {
      EXPECT_FALSE(doc.contains("supersedes"));
    }
    packsPerFile.insert(doc["packs"].size());
    for (const json& pack : doc["packs"]) {
      for (const json& blob : pack["blobs"]) {
        if (blob.contains("uncompressed_length")) {
          sawUncompressedLength = true;
          EXPECT_EQ(blob["uncompressed_length"], 3000);
        }
      }
    }
  }
  EXPECT_EQ(packsPerFile, (std::multiset<size_t>{1, 200, 200}));
  EXPECT_TRUE(sawUncompressedLength);
  expectEveryBlobLoads();
}

TEST_F(IndexRepair, CorruptMisnamedAndUnparsablePacksAreReportedAndLeftOut) {
  const std::vector<fs::path> packs = packFiles();
  // A flipped byte: the file no longer hashes to its name.
  const fs::path flipped = packs[0];
  std::string bytes = test::readFile(flipped);
  // Flipping one bit with XOR guarantees a different byte, whatever value was there.
  bytes[5] = static_cast<char>(bytes[5] ^ 0x40);
  test::writeFile(flipped, bytes);
  const std::string flippedHash = sha256Hex(test::toBytes(bytes));
  // The right hash, spelled in upper case.
  const fs::path upper = packs[1];
  std::string upperName = upper.filename().string();
  std::transform(upperName.begin(), upperName.end(), upperName.begin(), ::toupper);
  fs::rename(upper, upper.parent_path() / upperName);
  // Named by its hash, but no pack header behind it.
  const Bytes garbage = test::noiseBytes(100, 99);
  const std::string garbageId = sha256Hex(garbage);
  fs::create_directories(dataDir() / garbageId.substr(0, 2));
  test::writeFile(dataDir() / garbageId.substr(0, 2) / garbageId, garbage);
  // Neither packs nor errors: a file directly in data/ and a temporary leftover.
  test::writeFile(dataDir() / "stray", std::string("x"));
  test::writeFile(packs[2].string() + ".tmp.1.2.3", std::string("partial"));

  ResticResult<json> report = repo_.repairIndex(true);
  ASSERT_TRUE(report.ok) << report.error.message;
  // Two of the fixture's 401 packs drop out, leaving 399. The garbage file was never one of them,
  // so it raises the skipped count to 3 without lowering this one.
  EXPECT_EQ(report.value["packs"], kPacks - 2);
  EXPECT_EQ(report.value["skippedPacks"], 3);
  EXPECT_EQ(report.value["ok"], false);

  std::map<std::string, json> errors;
  // Keyed by pack id so that the order in which the repair reports the errors does not matter.
  for (const json& error : report.value["errors"]) errors[error["packId"]] = error;
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[flipped.filename().string()],
            (json{{"type", "pack-id-mismatch"}, {"packId", flipped.filename().string()},
                  {"actual", flippedHash}}));
  // The content is intact and "actual" is the lower-case name: names are compared with the hash
  // exactly, case included.
  EXPECT_EQ(errors[upperName], (json{{"type", "pack-id-mismatch"}, {"packId", upperName},
                                     {"actual", upper.filename().string()}}));
  EXPECT_EQ(errors[garbageId]["type"], "pack-parse-failed");
  EXPECT_FALSE(errors[garbageId]["error"].get<std::string>().empty());

  ResticRepository reopened;
  ASSERT_TRUE(reopened.open(repoPath().string(), "secret").ok);
  std::set<std::string> indexedPacks;
  for (const auto& [id, locations] : reopened.viewIndex()) {
    for (const BlobLocation& location : locations) indexedPacks.insert(location.packId);
  }
  EXPECT_EQ(indexedPacks.size(), kPacks - 2);
  EXPECT_EQ(indexedPacks.count(flipped.filename().string()), 0u);
  EXPECT_EQ(indexedPacks.count(upperName), 0u);
  // The old index named this pack by its lower-case id. That entry must not be carried over, since
  // no file of that name exists any more.
  EXPECT_EQ(indexedPacks.count(upper.filename().string()), 0u);
  EXPECT_EQ(indexedPacks.count(garbageId), 0u);
}

// A failed read says nothing about the pack's content, so its known entries are kept, unlike those
// of a pack whose bytes were read and found wrong.
TEST_F(IndexRepair, UnreadablePackKeepsItsEntriesFromTheLoadedIndex) {
  const fs::path unreadable = packFiles()[3];
  const std::string unreadableId = unreadable.filename().string();
  std::vector<BlobLocation> before;
  for (const auto& [id, locations] : repo_.viewIndex()) {
    for (const BlobLocation& location : locations) {
      if (location.packId == unreadableId) before.push_back(location);
    }
  }
  ASSERT_EQ(before.size(), 1u);

  IndexRepairIo io;
  io.readPack = [&](const std::string& path) -> ResticResult<Bytes> {
    if (fs::path(path).filename() == unreadableId) {
      // The path and system reason go into the detail; the report below is expected to show only
      // the message.
      return ResticError(IoError, "Failed to read file", path + ": Input/output error");
    }
    return ResticResult<Bytes>(test::toBytes(test::readFile(path)));
  };
  ResticResult<json> report = repairIndexUnderLock(repo_, true, io);
  ASSERT_TRUE(report.ok) << report.error.message;
  // The carried pack is not counted here: 400 packs were read, and the one left over counts as
  // both skipped and carried.
  EXPECT_EQ(report.value["packs"], kPacks - 1);
  EXPECT_EQ(report.value["skippedPacks"], 1);
  EXPECT_EQ(report.value["carriedPacks"], 1);
  EXPECT_EQ(report.value["ok"], false);
  EXPECT_EQ(report.value["errors"],
            (json::array({{{"type", "unreadable-pack"},
                           {"packId", unreadableId},
                           {"path", unreadable.string()},
                           {"error", "Failed to read file"}}})));

  ResticRepository reopened;
  ASSERT_TRUE(reopened.open(repoPath().string(), "secret").ok);
  std::vector<BlobLocation> after;
  for (const auto& [id, locations] : reopened.viewIndex()) {
    for (const BlobLocation& location : locations) {
      if (location.packId == unreadableId) after.push_back(location);
    }
  }
  EXPECT_EQ(after, before);
  // Only the read was made to fail, the file itself is whole, so the blob behind the carried entry
  // must load too.
  expectEveryBlobLoads();
}

TEST_F(IndexRepair, FailedSecondIndexWriteLeavesFirstNewIndexOldIndexesAndMarker) {
  const std::set<std::string> oldIndexes = fileNames(indexDir());
  FailNthCreate failSecond(2);
  // The new object knows nothing of the repository yet, hence the second open. From here on its
  // file creations go through the failing file system.
  repo_ = ResticRepository(failSecond);
  ASSERT_TRUE(repo_.open(repoPath().string(), "secret").ok);
  {
    ResticResult<std::string> lock = repo_.acquireExclusiveRepoLock();
    ASSERT_TRUE(lock.ok);
    RepoLockGuard lockGuard(&repo_, lock.value);
    // Declared after the lock guard and so destroyed before it: the session ends while the lock is
    // still held.
    WriteSessionGuard session(repo_);
    ASSERT_TRUE(writeRecoveryMarker(repo_, "repair-index").ok);
    session.active = true;

    ResticResult<json> report = repairIndexUnderLock(repo_, true);
    ASSERT_FALSE(report.ok);
    EXPECT_EQ(report.error.code, IoError);
  }
  const std::set<std::string> after = fileNames(indexDir());
  // Exactly one file more: the first new index was written, the second failed, and no old index
  // may go before the last new one is there.
  EXPECT_EQ(after.size(), oldIndexes.size() + 1);
  EXPECT_TRUE(std::includes(after.begin(), after.end(), oldIndexes.begin(), oldIndexes.end()));
  EXPECT_TRUE(fs::exists(recoveryMarkerPath(repoPath().string())));
  // Old and new files side by side still index every blob (opening would run the recovery).
  ASSERT_TRUE(repo_.loadIndexFiles().ok);
  // Packs in the first new file are now named by an old index as well; such double entries must
  // not keep a blob from loading.
  expectEveryBlobLoadsIn(repo_);
}

TEST(IndexRepairSmall, NoUsablePackKeepsOldIndexesAndNoOldIndexMeansSupersedesNull) {
  test::ScopedEnv tz("TZ", "UTC");
  test::TempDir tmp;
  const fs::path path = tmp / "repo";
  test::TestRepository fixture(path.string());
  fixture.addBlob("data", test::noiseBytes(50, 1));
  // The pack is flushed but no index is written, so the repository opens with a pack that nothing
  // names.
  const std::string packId = fixture.flushPack();
  ResticRepository repo;
  ASSERT_TRUE(repo.open(path.string(), "secret").ok);

  // No old index: the written file supersedes nothing.
  ResticResult<json> first = repo.repairIndex(true);
  ASSERT_TRUE(first.ok) << first.error.message;
  EXPECT_EQ(first.value["oldIndexes"], 0);
  const std::set<std::string> written = fileNames(path / "index");
  ASSERT_EQ(written.size(), 1u);
  // Passes for a null and for an absent key alike, since operator[] on a non-const json yields
  // null for a key it does not find.
  EXPECT_TRUE(readIndexDocument(path / "index" / *written.begin(), fixture.key())["supersedes"]
                  .is_null());

  // Every pack fails: nothing is written and the index there stays.
  test::writeFile(path / "data" / packId.substr(0, 2) / packId, std::string("damaged"));
  ResticResult<json> second = repo.repairIndex(true);
  // The run itself succeeds; the damage shows only in the report's own "ok".
  ASSERT_TRUE(second.ok) << second.error.message;
  EXPECT_EQ(second.value["writtenIndexes"], 0);
  EXPECT_EQ(second.value["ok"], false);
  // Replacing the index with nothing would lose the only record of what the packs held, so the
  // file from the first repair must still be there, under the same name.
  EXPECT_EQ(fileNames(path / "index"), written);
}

}  // namespace
}  // namespace brimlow
