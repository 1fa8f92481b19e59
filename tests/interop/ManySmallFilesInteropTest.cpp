// Memory on a repository restic wrote with many files of a few bytes each: restic stores every
// one as its own blob, in a zstd frame whose header leaves the content size out. Reading them
// all through the blob reader, and restoring them, must keep each cache within its budget by
// the cache's own accounting, and what a cache counts must cover what its entries hold.

#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/BlobCrypto.h"
#include "core/ResticRepository.h"
#include "maintenance/Restore.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

const char* const kPassword = "many small files";
constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 150;
// Far below the default budgets, so that the files' blobs must overflow it many times over.
constexpr uint64_t kBlobBudget = 1 << 20;

std::string describe(const ResticError& e) {
  return "code=" + std::to_string(e.code) + " message='" + e.message + "' detail='" + e.detail +
         "'";
}

// Each cache of `repo` holds no more than it counts, and counts no more than its budget (the
// newest entry may pass it by its own bookkeeping).
void expectCachesWithinBudgets(ResticRepository& repo) {
  using Lru = ResticRepository::LruCacheState;
  const uint64_t slack = Lru::kEntryOverhead + 128;
  const struct {
    const char* name;
    Lru& cache;
    uint64_t budget;
  } caches[] = {{"blob cache", *repo.blobCache, repo.blobCacheBudget},
                {"pack cache", *repo.packCache, ResticRepository::kPackCacheBudget}};
  for (const auto& c : caches) {
    const uint64_t held = cacheHeldAtLeast(c.cache);
    EXPECT_LE(held, c.cache.total) << c.name << " holds more than it counts";
    EXPECT_LE(c.cache.total, c.budget + slack) << c.name;
    EXPECT_LE(held, c.budget + slack) << c.name;
  }
}

class ManySmallFilesInteropTest : public ::testing::Test {
 protected:
  struct Shared {
    TempDir dir;
    fs::path repo;
    fs::path source;
    std::map<std::string, std::string> files;  // path below the source -> content
    std::string snapshot;
    std::string setupError;
  };

  static void SetUpTestSuite() {
    if (!ResticPeer::available()) return;  // each case then skips or fails in SetUp
    shared_ = new Shared();
    shared_->repo = shared_->dir / "repo";
    shared_->source = shared_->dir / "small";
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = "folder " + std::to_string(f);
      fs::create_directories(shared_->source / folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        // Every tenth file has the same content as others: one blob used many times.
        const std::string content =
            i % 10 == 0 ? "same\n" : std::to_string(f) + "." + std::to_string(i) + "\n";
        const std::string path = folder + "/" + std::to_string(i) + ".txt";
        writeFile(shared_->source / path, content);
        shared_->files[path] = content;
      }
    }
    const ResticPeer peer(kPassword);
    VoidResult made = peer.init(shared_->repo);
    if (!made.ok) {
      shared_->setupError = "restic init: " + describe(made.error);
      return;
    }
    ResticResult<std::string> snapshot = peer.backup(shared_->repo, shared_->source);
    if (!snapshot.ok) {
      shared_->setupError = "restic backup: " + describe(snapshot.error);
      return;
    }
    shared_->snapshot = snapshot.value;
  }

  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    ASSERT_NE(shared_, nullptr);
    ASSERT_TRUE(shared_->setupError.empty()) << shared_->setupError;
    VoidResult opened = repo.open(shared_->repo.string(), kPassword);
    ASSERT_TRUE(opened.ok) << describe(opened.error);
    repo.blobCacheBudget = kBlobBudget;
  }

  static Shared* shared_;
  ResticRepository repo;
};

ManySmallFilesInteropTest::Shared* ManySmallFilesInteropTest::shared_ = nullptr;

// What the test stands on: restic's frames of these blobs do not declare their size, so they go
// through the streaming decoder.
TEST_F(ManySmallFilesInteropTest, ResticsSmallBlobsLeaveTheContentSizeOut) {
  std::vector<BlobLocation> data;
  for (const auto& [id, locations] : repo.viewIndex()) {
    if (locations.front().type == "data") data.push_back(locations.front());
  }
  ASSERT_GE(data.size(), 100u);
  const BlobLocation& one = data.front();
  ASSERT_NE(one.uncompressedLength, 0u) << "restic stored the blob uncompressed";
  auto pack = repo.readPackCached(one.packId, repo.packPath(one.packId));
  ASSERT_TRUE(pack.ok) << describe(pack.error);
  ASSERT_LE(one.offset + one.length, pack.value->size());
  const Bytes stored(pack.value->begin() + static_cast<std::ptrdiff_t>(one.offset),
                     pack.value->begin() + static_cast<std::ptrdiff_t>(one.offset + one.length));
  auto frame = decryptResticBlob(stored, repo.masterKey);
  ASSERT_TRUE(frame.ok) << describe(frame.error);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.value.data(), frame.value.size()),
            ZSTD_CONTENTSIZE_UNKNOWN);
}

// Every file read whole through the blob reader, as listings and restores read them (whole
// packs) and as the snapshot mount reads them (each blob on its own).
TEST_F(ManySmallFilesInteropTest, ReadingEveryFileKeepsTheCachesWithinTheirBudgets) {
  for (bool wholePacks : {true, false}) {
    SCOPED_TRACE(wholePacks ? "whole packs" : "blob by blob");
    repo.clearBlobCache();
    repo.cacheWholePacks = wholePacks;
    for (const auto& [path, content] : shared_->files) {
      const std::string inSnapshot = "/small/" + path;
      ResticResult<Bytes> read =
          repo.readSnapshotFileRange(shared_->snapshot, inSnapshot, 0, content.size() + 10);
      ASSERT_TRUE(read.ok) << inSnapshot << ": " << describe(read.error);
      ASSERT_EQ(toString(read.value), content) << inSnapshot;
    }
    EXPECT_FALSE(repo.blobCache->entries.empty());
    expectCachesWithinBudgets(repo);
  }
}

TEST_F(ManySmallFilesInteropTest, RestoringEveryFileKeepsTheCachesWithinTheirBudgets) {
  TempDir target;
  RestoreRequest request;
  request.snapshotId = shared_->snapshot;
  request.target = target.str();
  request.overwrite = "overwrite";
  VoidResult restored = restoreSnapshot(repo, request);
  ASSERT_TRUE(restored.ok) << describe(restored.error);
  for (const auto& [path, content] : shared_->files) {
    ASSERT_EQ(readFile(target / ("small/" + path)), content) << path;
  }
  expectCachesWithinBudgets(repo);
}

}  // namespace
}  // namespace brimlow::test
