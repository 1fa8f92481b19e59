// Our repository check against the format's reference client: a repository that restic wrote
// and then pruned checks clean with us, and a repository that our backup wrote checks clean
// with us and with restic's own full check.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackup.h"
#include "backup/DirectBackupOptions.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ResticRun;

constexpr const char* kPassword = "interop check password";

class CheckInteropTest : public ::testing::Test {
 protected:
  void SetUp() override { BRIMLOW_REQUIRE_RESTIC(); }

  fs::path repoPath() const { return work.path() / "repo"; }
  fs::path sourcePath() const { return work.path() / "source"; }

  void writeSource(const std::string& name, size_t size, uint64_t seed) {
    test::writeFile(sourcePath() / name, test::deterministicBytes(size, seed));
  }

  // Our check of the repository as it stands, through a freshly opened object; it must be clean
  // and account for exactly the packs that restic lists.
  void expectOurCheckIsClean() {
    ResticRepository repository;
    testing::internal::CaptureStdout();
    VoidResult opened = repository.open(repoPath().string(), kPassword);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened.ok) << opened.error.message << ": " << opened.error.detail;
    ResticResult<json> checked = repository.checkRepository(kCheckModeDeep, {}, {});
    ASSERT_TRUE(checked.ok) << checked.error.message << ": " << checked.error.detail;
    const json& report = checked.value;

    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["errors"], json::array()) << report.dump();
    EXPECT_EQ(report["referencedPacks"], report["onDiskPacks"]);
    EXPECT_EQ(report["checkedPacks"], report["referencedPacks"]);
    EXPECT_EQ(report["okPacks"], report["referencedPacks"]);

    ResticResult<std::vector<std::string>> packs = peer.list(repoPath(), "packs");
    ASSERT_TRUE(packs.ok) << packs.error.message;
    EXPECT_EQ(report["onDiskPacks"], packs.value.size());
    EXPECT_GT(packs.value.size(), 0u);
  }

  test::TempDir work;
  test::ResticPeer peer{kPassword};
};

TEST_F(CheckInteropTest, ResticRepositoryAfterForgetAndPruneChecksClean) {
  ASSERT_TRUE(peer.init(repoPath()).ok);
  fs::create_directories(sourcePath());

  // Three snapshots with changes; the file that leaves after the first one gives prune packs
  // to remove or repack once only the last snapshot is kept.
  writeSource("kept.bin", 3u << 20, 1);
  writeSource("leaves.bin", 3u << 20, 2);
  test::writeFile(sourcePath() / "notes.txt", "first version\n");
  ASSERT_TRUE(peer.backup(repoPath(), sourcePath()).ok);

  fs::remove(sourcePath() / "leaves.bin");
  writeSource("arrives.bin", 2u << 20, 3);
  ASSERT_TRUE(peer.backup(repoPath(), sourcePath()).ok);

  test::writeFile(sourcePath() / "notes.txt", "second version, a little longer\n");
  writeSource("kept.bin", (3u << 20) + 4096, 4);
  ASSERT_TRUE(peer.backup(repoPath(), sourcePath()).ok);

  ResticRun pruned = peer.run(repoPath(), {"forget", "--keep-last", "1", "--prune"});
  ASSERT_TRUE(pruned.ok()) << pruned.describe();
  ResticResult<json> snapshots = peer.snapshotsJson(repoPath());
  ASSERT_TRUE(snapshots.ok);
  ASSERT_EQ(snapshots.value.size(), 1u);

  expectOurCheckIsClean();
}

TEST_F(CheckInteropTest, OurBackupChecksCleanAndResticAgrees) {
  ASSERT_TRUE(ResticRepository::initRepository(repoPath().string(), kPassword).ok);
  test::writeStandardFixture(sourcePath());
  {
    // The engine logs to standard output; the captured lines are not needed.
    ResticRepository repository;
    DirectBackupOptions options;
    options.useParent = true;
    testing::internal::CaptureStdout();
    VoidResult opened = repository.open(repoPath().string(), kPassword);
    ResticResult<DirectBackupResult> first =
        opened.ok ? repository.backupDirect(sourcePath().string(), "/", options)
                  : ResticResult<DirectBackupResult>(opened.error);
    writeSource("added.bin", 1u << 20, 7);
    ResticResult<DirectBackupResult> second =
        first.ok ? repository.backupDirect(sourcePath().string(), "/", options) : first;
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.ok) << first.error.message << ": " << first.error.detail;
    ASSERT_TRUE(second.ok) << second.error.message << ": " << second.error.detail;
  }

  expectOurCheckIsClean();
  ResticRun theirs = peer.check(repoPath(), true);
  EXPECT_TRUE(theirs.ok()) << theirs.describe() << theirs.out;
}

}  // namespace
}  // namespace brimlow
