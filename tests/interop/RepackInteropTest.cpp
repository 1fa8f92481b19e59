// Repacking, judged by the format's reference client: after our repack and index rebuild, a
// repository holding packs of both writers still passes its full check (every pack read and
// verified) and restores what was backed up.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backup/DirectBackupOptions.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using test::ResticRun;

constexpr const char* kPassword = "interop repack password";

std::set<std::string> packsOf(const ResticRepository& repository) {
  std::set<std::string> packs;
  for (const auto& [id, locations] : repository.viewIndex()) {
    for (const BlobLocation& location : locations) packs.insert(location.packId);
  }
  return packs;
}

TEST(RepackInteropTest, RepackedRepositoryPassesTheReferenceCheckAndRestores) {
  BRIMLOW_REQUIRE_RESTIC();
  test::ScopedEnv tz("TZ", "UTC");
  test::TempDir work;
  test::ResticPeer peer{kPassword};
  const fs::path repoPath = work / "repo";
  const fs::path source = work / "source";
  fs::create_directories(source / "nested");
  test::writeFile(source / "noise.bin", test::deterministicBytes(3 * 1048576 + 5, 1));
  test::writeFile(source / "nested" / "text.txt", std::string(200000, 'x') + "end\n");
  ASSERT_TRUE(peer.init(repoPath).ok);
  ASSERT_TRUE(peer.backup(repoPath, source).ok);

  // A second snapshot by our own writer, with a changed and a new file.
  test::writeFile(source / "nested" / "text.txt", std::string(150000, 'y') + "changed\n");
  test::writeFile(source / "new.bin", test::deterministicBytes(700000, 2));
  ResticRepository repo;
  ASSERT_TRUE(repo.open(repoPath.string(), kPassword).ok);
  testing::internal::CaptureStdout();
  ResticResult<DirectBackupResult> ours = repo.backupDirect(source.string(), "/", {});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ours.ok) << ours.error.message;

  // First one pack of each writer, then everything.
  const std::set<std::string> before = packsOf(repo);
  ASSERT_GE(before.size(), 2u);
  testing::internal::CaptureStdout();
  ResticResult<nlohmann::json> partial = repo.repack(true, {*before.begin(), *before.rbegin()});
  ResticResult<nlohmann::json> full = partial.ok ? repo.repack(true, {}) : partial;
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(partial.ok) << partial.error.message << " " << partial.error.detail;
  ASSERT_TRUE(full.ok) << full.error.message << " " << full.error.detail;
  for (const std::string& old : before) EXPECT_EQ(packsOf(repo).count(old), 0u) << old;

  ResticRun check = peer.check(repoPath, true);
  EXPECT_TRUE(check.ok()) << check.describe() << check.out;
  const fs::path target = work / "restored";
  ASSERT_TRUE(peer.restore(repoPath, ours.value.snapshotId, target).ok);
  for (const char* name : {"noise.bin", "nested/text.txt", "new.bin"}) {
    // The snapshot's root "/" holds the source folder's entries.
    EXPECT_EQ(sha256Hex(test::toBytes(test::readFile(target / name))),
              sha256Hex(test::toBytes(test::readFile(source / name))))
        << name;
  }
}

}  // namespace
}  // namespace brimlow
