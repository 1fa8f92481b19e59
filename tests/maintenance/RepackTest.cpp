#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "maintenance/Repack.h"
#include "platform/FileSystem.h"
#include "tests/support/ForwardingFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lets every call through, but the removal of a pack finds its file already gone (someone
// removed it between the listing and the removal).
class VanishingFiles : public test::ForwardingFileSystem {
 public:
  int removeFile(const std::string& path) override {
    if (path.find("/data/") != std::string::npos) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    return platform::FileSystem::real().removeFile(path);
  }
};

// Writes every pack file with its first byte flipped, as a failing disk might.
class CorruptingPackWrites : public VanishingFiles {
 public:
  int createNewFile(const std::string& path,
                    std::unique_ptr<platform::WritableFile>* file,
                    platform::Sharing sharing) override {
    std::unique_ptr<platform::WritableFile> inner;
    if (int rc = platform::FileSystem::real().createNewFile(path, &inner, sharing); rc != 0) {
      return rc;
    }
    const bool pack = path.find("/data/") != std::string::npos;
    *file = std::make_unique<Flipping>(std::move(inner), pack);
    return 0;
  }

 private:
  class Flipping : public platform::WritableFile {
   public:
    Flipping(std::unique_ptr<platform::WritableFile> inner, bool flip)
        : inner_(std::move(inner)), flip_(flip) {}
    int append(const uint8_t* data, size_t size) override {
      if (!flip_ || size == 0) return inner_->append(data, size);
      flip_ = false;
      std::vector<uint8_t> copy(data, data + size);
      copy[0] ^= 0x01;
      return inner_->append(copy.data(), copy.size());
    }
    int sync() override { return inner_->sync(); }
    int close() override { return inner_->close(); }

   private:
    std::unique_ptr<platform::WritableFile> inner_;
    bool flip_;
  };
};

// Lets every call through; once the repack's own index file is in place, the repository's lock
// files vanish, as when another process judged our lock stale and removed it.
class LockVanishingAfterIndexWrite : public VanishingFiles {
 public:
  explicit LockVanishingAfterIndexWrite(fs::path locks) : locks_(std::move(locks)) {}
  int renameReplace(const std::string& from, const std::string& to) override {
    const int rc = platform::FileSystem::real().renameReplace(from, to);
    if (rc == 0 && to.find("/index/") != std::string::npos) fs::remove_all(locks_);
    return rc;
  }
  int removeFile(const std::string& path) override {
    removals.push_back(path);
    return platform::FileSystem::real().removeFile(path);
  }
  std::vector<std::string> removals;

 private:
  fs::path locks_;
};

// Three packs: p1 {A, B, X as data, T tree}, p2 {B, C, X as tree}, p3 {D}; one index lists
// them all. B lies in two packs; X is one id stored as data and as a tree.
class Repack : public ::testing::Test {
 protected:
  Repack() : tz_("TZ", "UTC"), fixture_((tmp_ / "repo").string()) {
    a_ = fixture_.addBlob("data", test::noiseBytes(300, 1));
    b_ = fixture_.addBlob("data", test::noiseBytes(300, 2));
    x_ = fixture_.addBlob("data", test::toBytes("{\"nodes\":[]}\n"));
    t_ = fixture_.addTree(json{{"nodes", json::array({{{"name", "f"}, {"type", "file"}}})}});
    p1_ = fixture_.flushPack();
    fixture_.addBlob("data", test::noiseBytes(300, 2));
    c_ = fixture_.addBlob("data", test::noiseBytes(3000, 3), true);
    fixture_.addBlob("tree", test::toBytes("{\"nodes\":[]}\n"));
    p2_ = fixture_.flushPack();
    d_ = fixture_.addBlob("data", test::noiseBytes(300, 4));
    p3_ = fixture_.flushPack();
    fixture_.writeIndex();
  }

  void SetUp() override { ASSERT_TRUE(repo_.open(repoPath().string(), "secret").ok); }

  // Opens the repository again with every file call going through `files`.
  void reopenThrough(platform::FileSystem& files) {
    repo_ = ResticRepository(files);
    ASSERT_TRUE(repo_.open(repoPath().string(), "secret").ok);
  }

  fs::path repoPath() const { return tmp_ / "repo"; }
  fs::path packFile(const std::string& id) const {
    return repoPath() / "data" / id.substr(0, 2) / id;
  }
  std::set<std::string> packsOnDisk() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(repoPath() / "data")) {
      if (entry.is_regular_file()) names.insert(entry.path().filename());
    }
    return names;
  }
  static std::multiset<std::string> typesOf(const ResticRepository& repo, const std::string& id) {
    std::multiset<std::string> types;
    for (const BlobLocation& location : repo.blobLocations(id)) types.insert(location.type);
    return types;
  }
  static std::set<std::string> packsOf(const ResticRepository& repo, const std::string& id) {
    std::set<std::string> packs;
    for (const BlobLocation& location : repo.blobLocations(id)) packs.insert(location.packId);
    return packs;
  }
  // The in-memory index after the call equals a fresh load of the files on disk, and every
  // listed blob loads from it.
  void expectIndexMatchesDiskAndLoads() {
    ResticRepository reopened;
    ASSERT_TRUE(reopened.open(repoPath().string(), "secret").ok);
    EXPECT_EQ(reopened.indexedBlobCount(), repo_.indexedBlobCount());
    // A copy: the loop asks the repository itself, which a view of its index would block.
    const BlobIndex index = *reopened.viewIndex();
    for (const auto& [id, locations] : index) {
      EXPECT_EQ(packsOf(repo_, id), packsOf(reopened, id)) << id;
      ResticResult<Bytes> loaded = reopened.loadBlob(id);
      EXPECT_TRUE(loaded.ok) << id << ": " << loaded.error.message;
      for (const BlobLocation& location : locations) {
        EXPECT_EQ(packsOnDisk().count(location.packId), 1u) << location.packId;
      }
    }
  }

  test::TempDir tmp_;
  test::ScopedEnv tz_;
  test::TestRepository fixture_;
  ResticRepository repo_;
  std::string a_, b_, c_, d_, t_, x_;
  std::string p1_, p2_, p3_;
};

TEST_F(Repack, SelectedPackIsReplacedAndEveryBlobSurvives) {
  std::string upper = p1_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ResticResult<json> report = repo_.repack(true, {upper});
  ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
  EXPECT_EQ(report.value["selectedPackIds"], json::array({p1_}));
  EXPECT_EQ(report.value["requestedPackIds"], json::array({upper}));
  EXPECT_EQ(report.value["unknownRequestedPackIds"], nullptr);
  EXPECT_EQ(report.value["fullRepack"], false);
  EXPECT_EQ(report.value["sourceBlobs"], 4);  // A, B, X as data, T
  EXPECT_EQ(report.value["writtenPacks"], 2);  // one data and one tree pack
  EXPECT_EQ(report.value["writtenIndexes"], 1);  // p2, p3 and the two copies
  EXPECT_EQ(report.value["removedPacks"], 1);
  EXPECT_EQ(report.value["removedIndexes"], 1);  // the fixture's
  EXPECT_EQ(report.value["ok"], true);

  EXPECT_FALSE(fs::exists(packFile(p1_)));
  EXPECT_TRUE(fs::exists(packFile(p2_)));
  EXPECT_TRUE(fs::exists(packFile(p3_)));
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(repoPath().string())));
  EXPECT_TRUE(fs::is_empty(repoPath() / "locks"));

  // B was in a selected and a kept pack: now stored twice, both listed.
  EXPECT_EQ(packsOf(repo_, b_).size(), 2u);
  EXPECT_EQ(packsOf(repo_, b_).count(p2_), 1u);
  EXPECT_EQ(typesOf(repo_, x_), (std::multiset<std::string>{"data", "tree"}));
  EXPECT_EQ(typesOf(repo_, t_), (std::multiset<std::string>{"tree"}));
  expectIndexMatchesDiskAndLoads();
}

TEST_F(Repack, FullRepackCopiesBothTypesOfOneIdAndRemovesOrphans) {
  // A file under data/ that no index lists goes with a full repack.
  const Bytes orphanBytes = test::noiseBytes(40, 9);
  const std::string orphan = sha256Hex(orphanBytes);
  fs::create_directories(packFile(orphan).parent_path());
  test::writeFile(packFile(orphan), orphanBytes);
  ResticResult<json> report = repo_.repack(true, {});
  ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
  EXPECT_EQ(report.value["fullRepack"], true);
  EXPECT_EQ(report.value["selectedPacks"], 3);
  EXPECT_EQ(report.value["removedPacks"], 4);
  const std::set<std::string> onDisk = packsOnDisk();
  EXPECT_EQ(onDisk.size(), 2u);
  for (const std::string& old : {p1_, p2_, p3_, orphan}) EXPECT_EQ(onDisk.count(old), 0u);
  EXPECT_EQ(typesOf(repo_, x_), (std::multiset<std::string>{"data", "tree"}));
  EXPECT_EQ(packsOf(repo_, b_).size(), 1u);
  for (const std::string& id : {a_, b_, c_, d_, t_, x_}) EXPECT_TRUE(repo_.loadBlob(id).ok) << id;
}

TEST_F(Repack, KeepOnlyDropsUnkeptBlobsAndFreesPacksWithNothingKept) {
  ReferencedBlobs keep;
  RawBlobId rawA{};
  ASSERT_TRUE(fromHex(a_, rawA.data(), rawA.size()));
  keep.data.insert(rawA);
  {
    ResticResult<std::string> lock = repo_.acquireExclusiveRepoLock();
    ASSERT_TRUE(lock.ok);
    RepoLockGuard lockGuard(&repo_, lock.value);
    WriteSessionGuard session(repo_);
    ASSERT_TRUE(writeRecoveryMarker(repo_, "prune").ok);
    session.active = true;
    ResticResult<json> report = repackUnderLock(repo_, lockGuard, true, {p1_, p3_}, &keep);
    ASSERT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
    EXPECT_EQ(report.value["sourceBlobs"], 1);
    EXPECT_EQ(report.value["removedPacks"], 2);
    // The caller's session is the caller's to commit.
    EXPECT_TRUE(fs::exists(recoveryMarkerPath(repoPath().string())));
    ASSERT_TRUE(session.commit().ok);
  }
  EXPECT_FALSE(fs::exists(packFile(p1_)));
  EXPECT_FALSE(fs::exists(packFile(p3_)));
  EXPECT_TRUE(repo_.loadBlob(a_).ok);
  EXPECT_EQ(packsOf(repo_, b_), (std::set<std::string>{p2_}));
  EXPECT_EQ(typesOf(repo_, x_), (std::multiset<std::string>{"tree"}));
  EXPECT_TRUE(typesOf(repo_, t_).empty());
  EXPECT_TRUE(typesOf(repo_, d_).empty());
  expectIndexMatchesDiskAndLoads();

  // Nothing of the selected pack kept: it is still removed.
  ReferencedBlobs none;
  ResticResult<std::string> lock = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(lock.ok);
  RepoLockGuard lockGuard(&repo_, lock.value);
  ResticResult<json> report = repackUnderLock(repo_, lockGuard, true, {p2_}, &none);
  ASSERT_TRUE(report.ok) << report.error.message;
  EXPECT_EQ(report.value["sourceBlobs"], 0);
  EXPECT_EQ(report.value["removedPacks"], 1);
  EXPECT_FALSE(fs::exists(packFile(p2_)));
}

TEST_F(Repack, RequestsWithNothingToDoTakeNoLockAndChangeNothing) {
  struct Case {
    const char* name;
    bool apply;
    std::vector<std::string> request;
    json selected;
    json unknown;
  };
  const std::string unknownId(64, 'e');
  const std::vector<Case> cases = {
      {"dry run", false, {p1_}, json::array({p1_}), nullptr},
      {"only unknown ids", true, {unknownId}, nullptr, json::array({unknownId})},
      {"only an empty id", true, {""}, nullptr, nullptr},
  };
  // Another writer holds the lock: any attempt to take it would fail the call.
  ResticRepository other;
  ASSERT_TRUE(other.open(repoPath().string(), "secret").ok);
  ResticResult<std::string> held = other.acquireExclusiveRepoLock();
  ASSERT_TRUE(held.ok);
  RepoLockGuard otherGuard(&other, held.value);
  const std::set<std::string> before = packsOnDisk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResticResult<json> report = repo_.repack(c.apply, c.request);
    ASSERT_TRUE(report.ok) << report.error.message;
    EXPECT_EQ(report.value["fullRepack"], false);
    EXPECT_EQ(report.value["selectedPackIds"], c.selected);
    EXPECT_EQ(report.value["unknownRequestedPackIds"], c.unknown);
    for (const char* counter : {"writtenPacks", "writtenIndexes", "removedPacks", "removedIndexes"}) {
      EXPECT_EQ(report.value[counter], 0) << counter;
    }
    EXPECT_EQ(packsOnDisk(), before);
    EXPECT_FALSE(fs::exists(recoveryMarkerPath(repoPath().string())));
  }
}

// A blob damaged in the pack being repacked: a sound copy in another pack is taken instead;
// with none, the repack fails before anything is written or removed.
TEST_F(Repack, DamagedBlobIsTakenFromAnotherCopyOrFailsTheRepack) {
  struct Case {
    const char* name;
    std::string damaged;  // b_ is stored in p2_ as well, a_ only in p1_
    bool ok;
  };
  for (const Case& c : {Case{"another copy", b_, true}, Case{"no other copy", a_, false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    fs::copy(repoPath(), tmp.path() / "repo", fs::copy_options::recursive);
    ResticRepository repo;
    ASSERT_TRUE(repo.open((tmp.path() / "repo").string(), "secret").ok);
    for (const BlobLocation& location : repo.blobLocations(c.damaged)) {
      if (location.packId != p1_) continue;
      const fs::path pack = tmp.path() / "repo" / "data" / p1_.substr(0, 2) / p1_;
      fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
      std::string bytes = test::readFile(pack);
      bytes[location.offset + location.length / 2] ^= 0x5a;
      test::writeFile(pack, bytes);
    }
    ResticResult<std::string> lock = repo.acquireExclusiveRepoLock();
    ASSERT_TRUE(lock.ok);
    RepoLockGuard lockGuard(&repo, lock.value);
    ResticResult<json> report = repackUnderLock(repo, lockGuard, true, {p1_});
    ASSERT_EQ(report.ok, c.ok) << report.error.message << " " << report.error.detail;
    const fs::path old = tmp.path() / "repo" / "data" / p1_.substr(0, 2) / p1_;
    EXPECT_EQ(fs::exists(old), !c.ok);
    if (c.ok) {
      for (const std::string& id : {a_, b_, x_, t_}) EXPECT_TRUE(repo.loadBlob(id).ok) << id;
    } else {
      EXPECT_EQ(report.error.code, CorruptData);
      std::set<std::string> files;
      for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / "repo" / "data")) {
        if (entry.is_regular_file()) files.insert(entry.path().filename());
      }
      EXPECT_EQ(files, (std::set<std::string>{p1_, p2_, p3_}));
    }
  }
}

TEST_F(Repack, VanishedOldPackFailsAndLeavesTheMarker) {
  VanishingFiles files;
  reopenThrough(files);
  {
    ResticResult<std::string> lock = repo_.acquireExclusiveRepoLock();
    ASSERT_TRUE(lock.ok);
    RepoLockGuard lockGuard(&repo_, lock.value);
    WriteSessionGuard session(repo_);
    ASSERT_TRUE(writeRecoveryMarker(repo_, "repack").ok);
    session.active = true;
    ResticResult<json> report = repackUnderLock(repo_, lockGuard, true, {p3_});
    ASSERT_FALSE(report.ok);
    EXPECT_EQ(report.error.code, IoError);
    EXPECT_EQ(report.error.message, "Failed to remove old pack");
    EXPECT_EQ(report.error.detail, packFile(p3_).string());
  }
  EXPECT_TRUE(fs::exists(recoveryMarkerPath(repoPath().string())));
  // The copy was written before the removal: D is still stored.
  EXPECT_EQ(packsOnDisk().size(), 3u);
}

TEST_F(Repack, CorruptedCopyIsCaughtBeforeAnyOldPackIsRemoved) {
  CorruptingPackWrites files;
  reopenThrough(files);
  ResticResult<std::string> lock = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(lock.ok);
  RepoLockGuard lockGuard(&repo_, lock.value);
  ResticResult<json> report = repackUnderLock(repo_, lockGuard, true, {p3_});
  ASSERT_FALSE(report.ok);
  EXPECT_EQ(report.error.code, CorruptData);
  EXPECT_EQ(report.error.message, "Written pack hash mismatch");
  EXPECT_TRUE(fs::exists(packFile(p3_)));
  EXPECT_TRUE(repo_.loadBlob(d_).ok);
}

// A lock lost after the copies are written and before anything old is removed: nothing goes,
// and the call fails as a writer without its lock must.
TEST_F(Repack, LostLockStopsEveryRemoval) {
  LockVanishingAfterIndexWrite files(repoPath() / "locks");
  reopenThrough(files);
  ResticResult<std::string> lock = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(lock.ok);
  RepoLockGuard lockGuard(&repo_, lock.value);
  std::set<std::string> indexesBefore;
  for (const auto& entry : fs::directory_iterator(repoPath() / "index")) {
    indexesBefore.insert(entry.path().filename());
  }
  ResticResult<json> report = repackUnderLock(repo_, lockGuard, true, {p1_, p3_});
  ASSERT_FALSE(report.ok);
  EXPECT_EQ(report.error.code, Locked);
  EXPECT_TRUE(files.removals.empty());
  for (const std::string& old : {p1_, p2_, p3_}) EXPECT_TRUE(fs::exists(packFile(old))) << old;
  for (const std::string& index : indexesBefore) {
    EXPECT_TRUE(fs::exists(repoPath() / "index" / index)) << index;
  }
}

}  // namespace
}  // namespace brimlow
