/*
 * Compares the figures of getRepositoryStats with sizes and counts worked out from files on disk.
 * The fixture lays out packs, index and snapshots in a temporary folder, a ResticRepository is
 * opened on that same folder, and the tests add or remove files around it to see which ones move a
 * figure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

class RepositoryStatsTest : public ::testing::Test {
 protected:
  ResticRepository openRepository() {
    ResticRepository repo;
    VoidResult opened = repo.open(dir.str(), "secret");
    EXPECT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
    return repo;
  }

  // A failed call is reported but does not stop the test: the value is returned anyway, so
  // expectStats will usually report mismatches after the real error.
  RepositoryStats statsOf(const ResticRepository& repo) {
    ResticResult<RepositoryStats> stats = repo.getRepositoryStats();
    EXPECT_TRUE(stats.ok) << stats.error.message << " " << stats.error.detail;
    return stats.value;
  }

  // Declared before the fixture, whose initialiser reads its path: members are built in this order
  // and destroyed in reverse.
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
};

// The five figures share one type, so swapped arguments still compile; keep the order of the
// parameters.
void expectStats(const RepositoryStats& s, uint64_t packBytes, uint64_t indexedBytes,
                 uint64_t snapshotCount, uint64_t blobCount, uint64_t packCount) {
  EXPECT_EQ(s.flag, 1u);
  EXPECT_EQ(s.packBytes, packBytes);
  EXPECT_EQ(s.indexedBytes, indexedBytes);
  EXPECT_EQ(s.snapshotCount, snapshotCount);
  EXPECT_EQ(s.blobCount, blobCount);
  EXPECT_EQ(s.packCount, packCount);
}

TEST_F(RepositoryStatsTest, EmptyRepositoryAndMissingFolders) {
  ResticRepository repo = openRepository();
  expectStats(statsOf(repo), 0, 0, 0, 0, 0);

  // The repository stays open here. fs::remove throws on a folder that is not empty, so this also
  // relies on data/ having no subfolders yet.
  fs::remove(dir.path() / "data");
  fs::remove(dir.path() / "snapshots");
  expectStats(statsOf(repo), 0, 0, 0, 0, 0);

  // Without an open repository the call has to fail, since zeros would look like an empty one.
  ResticRepository unopened;
  ResticResult<RepositoryStats> notOpen = unopened.getRepositoryStats();
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.code, IoError);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");
}

TEST_F(RepositoryStatsTest, CountsPacksIndexAndSnapshots) {
  // The same blob in two packs: two locations, one distinct id.
  const Bytes shared = test::toBytes("stored twice");
  fixture.addBlob("data", shared);
  fixture.addBlob("data", test::toBytes("only here"));
  const std::string firstPack = fixture.flushPack();
  fixture.addBlob("data", shared);
  fixture.addTree({{"nodes", nlohmann::json::array()}});
  const std::string secondPack = fixture.flushPack();
  uint64_t storedLengths = 0;
  // Each location adds its length, so the blob stored twice counts twice. Read before writeIndex,
  // while the fixture still lists these packs as unindexed.
  for (const auto& [packId, entries] : fixture.unindexedPacks()) {
    for (const PackBlobEntry& e : entries) storedLengths += e.length;
  }
  fixture.writeIndex();

  const fs::path data = dir.path() / "data";
  const uint64_t packFiles = fs::file_size(data / firstPack.substr(0, 2) / firstPack) +
                             fs::file_size(data / secondPack.substr(0, 2) / secondPack);
  // Any file one level below data/ counts, whatever its name; nothing else does.
  fs::create_directories(data / "zz" / "deeper");
  test::writeFile(data / "zz" / "odd-name", std::string(100, 'x'));
  test::writeFile(data / "zz" / "deeper" / "too-deep", std::string(1000, 'x'));
  test::writeFile(data / "loose", std::string(10000, 'x'));
  // Entries whose status cannot be read are left out instead of failing the figures.
  fs::create_symlink("loop", data / "zz" / "loop");
  // The link above leads to itself and this one to nothing, so following them fails for two
  // different reasons.
  fs::create_symlink("missing-target", data / "zz" / "dangling");

  // A damaged snapshot counts; a leftover of an interrupted write and a subfolder do not.
  const std::string snapshot = fixture.writeSnapshot({{"time", "t"}});
  test::writeFile(dir.path() / "snapshots" / std::string(64, 'd'), "damaged");
  test::writeFile(dir.path() / "snapshots" / (snapshot + ".tmp.99.1.0"), "partial");
  fs::create_directory(dir.path() / "snapshots" / std::string(64, 'e'));

  ResticRepository repo = openRepository();
  ASSERT_EQ(repo.indexedBlobCount(), 3u);
  // The 100 bytes are odd-name, which also makes the third pack; the 1000 and 10000 byte files lie
  // too deep and too high. Four index entries give three distinct blobs.
  expectStats(statsOf(repo), packFiles + 100, storedLengths, 2, 3, 3);
}

}  // namespace
}  // namespace brimlow
