#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/WriteSession.h"
#include "core/ResticRepository.h"
#include "platform/FileSystem.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A repository as an interrupted write leaves it: the snapshot's pack was written but its
// index file never was (`lostPack`), a pack of a write that never got its snapshot lies
// around unindexed (`strayPack`), and atomic writes left temporary files in several folders.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    keptBlob = repo.addBlob("data", test::noiseBytes(800, 1));
    keptTree = repo.addTree(
        {{"nodes", json::array({{{"name", "a"}, {"type", "file"}, {"content", {keptBlob}}}})}});
    keptPack = repo.flushPack();
    repo.writeIndex();
    repo.writeSnapshot({{"time", "2024-05-01T10:00:00Z"}, {"tree", keptTree}});

    lostBlob = repo.addBlob("data", test::noiseBytes(900, 2));
    lostTree = repo.addTree(
        {{"nodes", json::array({{{"name", "b"}, {"type", "file"}, {"content", {lostBlob}}}})}});
    lostPack = repo.flushPack();
    repo.writeSnapshot({{"time", "2024-05-02T10:00:00Z"}, {"tree", lostTree}});

    repo.addBlob("data", test::noiseBytes(700, 3));
    strayPack = repo.flushPack();

    leftovers = {dir.path() / "index" / (std::string(64, 'a') + ".tmp.99.1.0"),
                 dir.path() / "snapshots" / (std::string(64, 'b') + ".tmp.99.1.1"),
                 dir.path() / "locks" / (std::string(64, 'c') + ".tmp.99.1.2"),
                 packFile(strayPack).parent_path() / (strayPack + ".tmp.99.1.3")};
    for (const fs::path& leftover : leftovers) test::writeFile(leftover, "partial");
  }

  fs::path packFile(const std::string& id) const {
    return dir.path() / "data" / id.substr(0, 2) / id;
  }
  fs::path marker() const { return recoveryMarkerPath(dir.str()); }

  test::TempDir dir;
  test::TestRepository repo{dir.str()};
  std::string keptBlob, keptTree, keptPack, lostBlob, lostTree, lostPack, strayPack;
  std::vector<fs::path> leftovers;
};

TEST_F(Recovery, WithoutMarkerOpenChangesNothing) {
  ResticRepository repository;
  ASSERT_TRUE(repository.open(dir.str(), "secret").ok);
  EXPECT_TRUE(repository.blobLocations(lostBlob).empty());
  EXPECT_TRUE(fs::exists(packFile(strayPack)));
  for (const fs::path& leftover : leftovers) EXPECT_TRUE(fs::exists(leftover)) << leftover;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "locks"), fs::directory_iterator()),
            1);  // only the leftover: no lock was taken
}

TEST_F(Recovery, AnyMarkerRebuildsIndexAndRemovesWhatNothingNeeds) {
  const std::vector<std::string> contents = {"", "not json at all",
                                             R"({"operation":"backup-direct"})"};
  for (const std::string& content : contents) {
    SCOPED_TRACE("marker content '" + content + "'");
    test::TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    test::writeFile(recoveryMarkerPath(copy.str()), content);

    ResticRepository repository;
    VoidResult opened = repository.open(copy.str(), "secret");
    ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;

    EXPECT_FALSE(fs::exists(recoveryMarkerPath(copy.str())));
    EXPECT_TRUE(fs::is_empty(copy.path() / "locks"));
    for (const fs::path& leftover : leftovers) {
      EXPECT_FALSE(fs::exists(copy.path() / fs::relative(leftover, dir.path()))) << leftover;
    }
    // The pack of the second snapshot is indexed again; the stray pack is gone.
    ResticResult<Bytes> lost = repository.loadBlob(lostBlob);
    ASSERT_TRUE(lost.ok) << lost.error.message;
    EXPECT_EQ(lost.value, test::noiseBytes(900, 2));
    EXPECT_TRUE(repository.loadBlob(keptBlob).ok);
    EXPECT_FALSE(fs::exists(copy.path() / "data" / strayPack.substr(0, 2) / strayPack));
    for (const auto& [blob, locations] : repository.viewIndex()) {
      for (const BlobLocation& location : locations) {
        EXPECT_TRUE(fs::exists(repository.packPath(location.packId)))
            << "blob " << blob << " in missing pack " << location.packId;
      }
    }

    // What the object hands out is what the repaired index files say.
    const BlobIndex handedOut = *repository.viewIndex();
    ASSERT_TRUE(repository.loadIndexFiles().ok);
    EXPECT_EQ(*repository.viewIndex(), handedOut);
    ResticRepository fresh;
    ASSERT_TRUE(fresh.open(copy.str(), "secret").ok);
    EXPECT_EQ(*fresh.viewIndex(), handedOut);
  }
}

// A blob that no pack holds any more makes the prune refuse; the open still hands out the
// rebuilt index, so that every snapshot that is whole stays readable, and removes nothing else.
TEST_F(Recovery, ALostBlobSkipsThePruneButNotTheRepair) {
  const std::string gone = std::string(64, '7');
  const std::string damagedTree = repo.addTree(
      {{"nodes", json::array({{{"name", "c"}, {"type", "file"}, {"content", {gone}}}})}});
  repo.flushPack();  // indexed by nothing but the repair
  repo.writeSnapshot({{"time", "2024-05-03T10:00:00Z"}, {"tree", damagedTree}});
  test::writeFile(marker(), "{}");

  ResticRepository repository;
  VoidResult opened = repository.open(dir.str(), "secret");
  ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(repository.loadBlob(lostBlob).ok);
  EXPECT_TRUE(repository.loadTreeObject(damagedTree).ok);
  EXPECT_TRUE(fs::exists(packFile(strayPack)));
  for (const fs::path& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
}

// The very first backup of a repository, killed before its snapshot: the recovery indexes its
// packs, then prunes them all away, and must not leave an index that still names them.
TEST(RecoveryOfFirstBackup, EndsWithAnEmptyDataFolderAndAnEmptyIndex) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  const std::string blob = repo.addBlob("data", test::noiseBytes(600, 9));
  repo.flushPack();
  test::writeFile(recoveryMarkerPath(dir.str()), R"({"operation":"backup-direct"})");

  ResticRepository repository;
  VoidResult opened = repository.open(dir.str(), "secret");
  ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
  EXPECT_EQ(repository.indexedBlobCount(), 0u);
  ResticRepository fresh;
  ASSERT_TRUE(fresh.open(dir.str(), "secret").ok);
  EXPECT_TRUE(fresh.blobLocations(blob).empty());
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(dir.str())));
}

TEST_F(Recovery, AnotherWritersLockFailsTheOpenAndKeepsItsMarker) {
  ResticRepository writer;
  ASSERT_TRUE(writer.open(dir.str(), "secret").ok);
  ResticResult<std::string> held = writer.acquireExclusiveRepoLock();
  ASSERT_TRUE(held.ok);
  const std::string content = R"({"operation":"backup-direct","time":"2024-05-02T10:00:00.000Z"})";
  test::writeFile(marker(), content);

  ResticRepository blocked;
  VoidResult refused = blocked.open(dir.str(), "secret");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.code, Locked);
  // A reader waits for no writer: it reads the index as its files have it (what the writer
  // writes is not in it yet), as it would without the marker, and says so.
  ResticRepository reader;
  testing::internal::CaptureStdout();
  VoidResult opened = reader.open(dir.str(), "secret", ResticRepository::OpenPurpose::Read);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
  EXPECT_NE(log.find("reading the repository as it stands - Repository is locked"),
            std::string::npos)
      << log;
  EXPECT_TRUE(reader.loadBlob(keptBlob).ok);
  EXPECT_TRUE(reader.blobLocations(lostBlob).empty());
  EXPECT_EQ(reader.listSnapshots().value.size(), 2u);
  EXPECT_EQ(test::readFile(marker()), content);
  EXPECT_TRUE(fs::exists(packFile(strayPack)));
  for (const fs::path& leftover : leftovers) EXPECT_TRUE(fs::exists(leftover)) << leftover;

  ASSERT_TRUE(writer.releaseRepoLock(held.value).ok);
}

// A disk that refuses the recovery's writes (full, or read-only), at each step the recovery
// writes: a reader goes on with the repository as it stands (the interrupted write's pack is
// only unindexed data) and says so; the marker stays for the next writer, which still recovers
// first and fails with the system's reason while it cannot. Once the disk has room again, a
// writer's open recovers.
TEST_F(Recovery, AReaderGoesOnWhenTheDiskRefusesTheRecovery) {
  using Step = test::FaultyFileSystem::Step;
  struct Case {
    const char* name;
    Step step;
    int err;
    const char* pathPart;
    bool lockRefused;  // the read goes on without any lock
  };
  const Case cases[] = {
      {"no room for the lock", Step::Append, ENOSPC, "/locks/", true},
      {"no room for the marker", Step::Append, ENOSPC, kRecoveryMarkerName, false},
      {"no room for the rebuilt index", Step::Append, ENOSPC, "/index/", false},
      {"read-only disk", Step::Create, EROFS, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir copy;
    fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
    const fs::path copiedMarker = recoveryMarkerPath(copy.str());
    test::writeFile(copiedMarker, R"({"operation":"backup-direct"})");
    test::FaultyFileSystem disk(c.step, c.err, c.pathPart);

    ResticRepository reader(disk);
    testing::internal::CaptureStdout();
    VoidResult opened = reader.open(copy.str(), "secret", ResticRepository::OpenPurpose::Read);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
    EXPECT_NE(log.find("[WARNING] open: recovery of an interrupted write postponed"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("reading without one") != std::string::npos, c.lockRefused) << log;
    ResticResult<Bytes> kept = reader.loadBlob(keptBlob);
    ASSERT_TRUE(kept.ok) << kept.error.message;
    EXPECT_EQ(kept.value, test::noiseBytes(800, 1));
    EXPECT_TRUE(reader.blobLocations(lostBlob).empty());  // as the index files have it
    EXPECT_TRUE(reader.listSnapshots().ok);
    EXPECT_TRUE(fs::exists(copiedMarker));
    EXPECT_TRUE(fs::exists(copy.path() / "data" / strayPack.substr(0, 2) / strayPack));

    ResticRepository writer(disk);
    VoidResult refused = writer.open(copy.str(), "secret");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.code, IoError);
    if (c.err == EROFS) {
      // Said of the repository, not of the lock's temporary file.
      EXPECT_EQ(refused.error.message, "Repository is read-only");
      EXPECT_EQ(refused.error.detail, copy.str());
    } else {
      EXPECT_NE(refused.error.detail.find(platform::errnoText(c.err)), std::string::npos)
          << refused.error.message << ": " << refused.error.detail;
    }
    EXPECT_TRUE(fs::exists(copiedMarker));

    ResticRepository later;
    VoidResult recovered = later.open(copy.str(), "secret");
    ASSERT_TRUE(recovered.ok) << recovered.error.message << " " << recovered.error.detail;
    EXPECT_FALSE(fs::exists(copiedMarker));
    EXPECT_TRUE(later.loadBlob(lostBlob).ok);
    EXPECT_TRUE(fs::is_empty(copy.path() / "locks"));
  }
}

}  // namespace
}  // namespace brimlow
