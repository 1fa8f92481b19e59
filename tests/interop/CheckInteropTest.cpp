// Our repository check against the format's reference client: a repository that restic wrote
// and then pruned checks clean with us, a repository that our backup wrote checks clean with us
// and with restic's own full check, and damage that makes restic's check fail makes ours find
// the same snapshot or blob at fault.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackup.h"
#include "backup/DirectBackupOptions.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/PackFile.h"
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

// The files below `folder` (for data/: the packs).
std::set<fs::path> filesBelow(const fs::path& folder) {
  std::set<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.insert(entry.path());
  }
  return files;
}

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

  // Our check through a freshly opened object.
  json ourCheck() {
    ResticRepository repository;
    testing::internal::CaptureStdout();
    VoidResult opened = repository.open(repoPath().string(), kPassword);
    ResticResult<json> checked = opened.ok ? repository.checkRepository(kCheckModeFast, {}, {})
                                           : ResticResult<json>(opened.error);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(checked.ok) << checked.error.message << ": " << checked.error.detail;
    return checked.value;
  }

  // Our backup of the source, with the engine's log lines captured away.
  std::string backUp() {
    ResticRepository repository;
    DirectBackupOptions options;
    options.useParent = true;
    testing::internal::CaptureStdout();
    VoidResult opened = repository.open(repoPath().string(), kPassword);
    ResticResult<DirectBackupResult> done =
        opened.ok ? repository.backupDirect(sourcePath().string(), "/", options)
                  : ResticResult<DirectBackupResult>(opened.error);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done.ok) << done.error.message << ": " << done.error.detail;
    return done.value.snapshotId;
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
  ASSERT_FALSE(backUp().empty());
  writeSource("added.bin", 1u << 20, 7);
  ASSERT_FALSE(backUp().empty());

  expectOurCheckIsClean();
  ResticRun theirs = peer.check(repoPath(), true);
  EXPECT_TRUE(theirs.ok()) << theirs.describe() << theirs.out;
}

TEST_F(CheckInteropTest, DamageThatFailsResticsCheckIsNamedByOurs) {
  struct Case {
    const char* name;
    // Damages the repository after two backups (`newest` the second's snapshot, `before` the
    // index and pack files the first left); returns the issue our check must report.
    std::function<json(const fs::path& repo, const std::string& newest,
                       const std::set<fs::path>& before)>
        damage;
    bool readData;  // what restic's check needs to see it
  };
  const Case cases[] = {
      {"packs and index of the newest backup lost",
       [](const fs::path& repo, const std::string& newest, const std::set<fs::path>& before) {
         std::set<fs::path> all = filesBelow(repo / "data");
         for (const fs::path& p : filesBelow(repo / "index")) all.insert(p);
         for (const fs::path& p : all) {
           if (before.count(p) == 0) fs::remove(p);
         }
         return json{{"type", "tree-missing-from-index"}, {"snapshotId", newest}, {"path", "/"}};
       },
       false},
      {"a bit flipped in one blob, the pack renamed to the damaged bytes' hash",
       [](const fs::path& repo, const std::string&, const std::set<fs::path>&) {
         // The largest pack holds data; its first blob is damaged where the ciphertext lies.
         fs::path largest;
         for (const fs::path& p : filesBelow(repo / "data")) {
           if (largest.empty() || fs::file_size(p) > fs::file_size(largest)) largest = p;
         }
         ResticRepository repository;
         testing::internal::CaptureStdout();
         EXPECT_TRUE(repository.open(repo.string(), kPassword).ok);
         Bytes bytes = test::toBytes(test::readFile(largest));
         ResticResult<std::vector<PackBlobEntry>> header =
             parsePackHeader(bytes, repository.masterKey, largest.filename().string());
         EXPECT_TRUE(header.ok);
         const PackBlobEntry& blob = header.value.front();
         bytes[blob.offset + kBlobNonceSize + 1] ^= 0x04;
         const std::string renamed = sha256Hex(bytes);
         fs::remove(largest);
         fs::create_directories(repo / "data" / renamed.substr(0, 2));
         test::writeFile(repo / "data" / renamed.substr(0, 2) / renamed, bytes);
         // The index follows the pack's new name, as a repair after such a writer would leave it.
         EXPECT_TRUE(repository.repairIndex(true).ok);
         testing::internal::GetCapturedStdout();
         return json{{"type", "unreadable-blob"}, {"packId", renamed}, {"blobId", blob.id},
                     {"error", kMacMismatchMessage}};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repoPath());
    fs::remove_all(sourcePath());
    ASSERT_TRUE(ResticRepository::initRepository(repoPath().string(), kPassword).ok);
    test::writeStandardFixture(sourcePath());
    backUp();
    std::set<fs::path> before = filesBelow(repoPath() / "data");
    for (const fs::path& p : filesBelow(repoPath() / "index")) before.insert(p);
    writeSource("added.bin", 3u << 20, 11);
    const std::string newest = backUp();
    ASSERT_FALSE(newest.empty());
    ASSERT_TRUE(peer.check(repoPath(), c.readData).ok()) << "sound before the damage";

    const json expected = c.damage(repoPath(), newest, before);
    const ResticRun theirs = peer.check(repoPath(), c.readData);
    EXPECT_FALSE(theirs.ok()) << theirs.out;
    const json report = ourCheck();
    EXPECT_EQ(report["ok"], false) << report.dump();
    EXPECT_EQ(report["badBlobs"], 1) << report.dump();
    bool named = false;
    for (const json& issue : report["errors"]) {
      bool matches = true;
      for (const auto& [key, value] : expected.items()) {
        matches = matches && issue.value(key, json()) == value;
      }
      named = named || matches;
    }
    EXPECT_TRUE(named) << report.dump();
  }
}

}  // namespace
}  // namespace brimlow
