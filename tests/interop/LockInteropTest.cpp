// Our exclusive lock against the format's reference client: each side's live lock keeps the
// other out, our refreshed lock (a new file under its new hash) still does, a lock left by a
// process that died on this host is stale to both sides at once, and after our release restic
// locks again. And our reads never wait for restic's lock, not even with the recovery marker of
// a backup of ours that was killed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/LockRefresh.h"
#include "backup/RepoLock.h"
#include "backup/RepoLockGuard.h"
#include "core/Encoding.h"
#include "backup/DirectBackup.h"
#include "backup/WriteSession.h"
#include "core/ResticCredentialVault.h"
#include "core/ResticRepository.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "platform/ProcessIdentity.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

const char* const kPassword = "lock interop \xC3\xA9t\xC3\xA9";

std::string describe(const ResticError& e) {
  return "code=" + std::to_string(e.code) + " message='" + e.message + "' detail='" + e.detail +
         "'";
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> lockFiles(const fs::path& repo) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo / "locks")) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// restic's unlock probes the process of every lock written on this host by sending it SIGHUP
// (a process that does not handle it dies); the probe must not end this test process.
class IgnoreHangup {
 public:
  IgnoreHangup() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &old_);
  }
  ~IgnoreHangup() { ::sigaction(SIGHUP, &old_, nullptr); }
  IgnoreHangup(const IgnoreHangup&) = delete;
  IgnoreHangup& operator=(const IgnoreHangup&) = delete;

 private:
  struct sigaction old_ {};
};

bool mentionsLock(const ResticRun& run) {
  return run.err.find("lock") != std::string::npos || run.out.find("lock") != std::string::npos;
}

class LockInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    repoPath_ = dir_ / "restic repo";
    VoidResult made = peer_.init(repoPath_);
    ASSERT_TRUE(made.ok) << describe(made.error);
    VoidResult opened = repo_.open(pathToUtf8(repoPath_), kPassword);
    ASSERT_TRUE(opened.ok) << describe(opened.error);
  }

  void TearDown() override { setLockRefreshPeriod(kDefaultLockRefreshPeriod); }

  TempDir dir_;
  fs::path repoPath_;
  ResticPeer peer_{kPassword};
  ResticRepository repo_;
};

TEST_F(LockInteropTest, AResticLockKeepsUsOutUntilResticIsDone) {
  std::unique_ptr<ResticProcess> backup = peer_.startStdinBackup(repoPath_);
  ASSERT_TRUE(backup->waitForLock(repoPath_));

  auto blocked = repo_.acquireExclusiveRepoLock();
  ASSERT_FALSE(blocked.ok) << "restic's (non-exclusive) lock must block an exclusive one";
  EXPECT_EQ(blocked.error.code, Locked);
  EXPECT_EQ(blocked.error.message, "Repository is locked");
  EXPECT_NE(blocked.error.detail.find("exclusive=false"), std::string::npos)
      << blocked.error.detail;
  EXPECT_EQ(lockFiles(repoPath_).size(), 1u) << "restic's lock is left alone";

  ASSERT_TRUE(backup->write(toBytes("some data for restic")));
  ResticRun finished = backup->finish();
  ASSERT_TRUE(finished.ok()) << finished.describe();

  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  EXPECT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
}

TEST_F(LockInteropTest, OurLockKeepsResticOutAcrossRefreshesUntilReleased) {
  // Long enough that restic's runs below fit between two refreshes: a lock file renamed
  // while restic loads it would make restic retry it for minutes.
  setLockRefreshPeriod(std::chrono::seconds(6));
  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  const std::string original = pathToUtf8(repoPath_ / "locks" / acquired.value);
  std::shared_ptr<LockRefreshTask> task = findLockRefresh(original);
  ASSERT_NE(task, nullptr);
  {
    RepoLockGuard guard(&repo_, acquired.value);
    ResticRun prune = peer_.run(repoPath_, {"prune"});
    EXPECT_FALSE(prune.ok()) << "restic pruned while we held the lock";
    EXPECT_TRUE(mentionsLock(prune)) << prune.describe();

    ASSERT_TRUE(waitFor([&] { return task->currentPath() != original; }));
    const std::string refreshedId = fs::path(task->currentPath()).filename().string();
    ResticRun pruneAfterRefresh = peer_.run(repoPath_, {"prune"});
    EXPECT_FALSE(pruneAfterRefresh.ok()) << "restic ignored our refreshed lock";
    EXPECT_TRUE(mentionsLock(pruneAfterRefresh)) << pruneAfterRefresh.describe();

    // restic loads the refreshed lock by its name (it checks the name against the content).
    auto lock = peer_.catJson(repoPath_, {"--no-lock", "lock", refreshedId});
    ASSERT_TRUE(lock.ok) << describe(lock.error);
    EXPECT_EQ(lock.value["exclusive"], true);
    EXPECT_EQ(lock.value["pid"], ::getpid());
    EXPECT_EQ(lock.value["hostname"],
              platform::processIdentity(platform::IdentityUse::Lock).hostName);

    // restic's unlock removes stale locks only: ours is live to it.
    {
      IgnoreHangup probe;
      ResticRun unlock = peer_.run(repoPath_, {"unlock"});
      EXPECT_TRUE(unlock.ok()) << unlock.describe();
    }
    ASSERT_TRUE(guard.stillHeld().ok);
  }
  EXPECT_TRUE(lockFiles(repoPath_).empty());
  ResticRun prune = peer_.run(repoPath_, {"prune"});
  EXPECT_TRUE(prune.ok()) << prune.describe();
}

TEST_F(LockInteropTest, AResticKilledOnThisHostDoesNotBlockUs) {
  std::unique_ptr<ResticProcess> backup = peer_.startStdinBackup(repoPath_);
  ASSERT_TRUE(backup->waitForLock(repoPath_));
  backup->kill();
  const std::vector<std::string> left = lockFiles(repoPath_);
  ASSERT_EQ(left.size(), 1u) << "a killed restic leaves its lock";

  auto acquired = repo_.acquireExclusiveRepoLock();
  ASSERT_TRUE(acquired.ok) << describe(acquired.error);
  EXPECT_EQ(lockFiles(repoPath_), std::vector<std::string>{acquired.value});
  EXPECT_TRUE(repo_.releaseRepoLock(acquired.value).ok);
}

TEST_F(LockInteropTest, OurLockLeftByADeadProcessIsStaleToRestic) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies holding the lock: no release, the refresher dies with the process.
    ::_exit(repo_.acquireExclusiveRepoLock().ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(lockFiles(repoPath_).size(), 1u);

  // restic's unlock removes only the locks it judges stale (same host, process gone).
  ResticRun unlock = peer_.run(repoPath_, {"unlock"});
  ASSERT_TRUE(unlock.ok()) << unlock.describe();
  EXPECT_TRUE(lockFiles(repoPath_).empty()) << "restic did not judge our dead lock stale";
}

// One of our backups is killed half-way (its marker and its dead lock stay), restic's unlock
// clears the dead lock and restic then holds its own. Our reads (the listings, check, restore,
// an open as the mount makes it) read the repository as it stands and say so; our writers still
// recover first and fail with "Repository is locked", touching neither the marker nor restic's
// lock. Once restic is done, our next writer recovers.
TEST_F(LockInteropTest, OurReadsGoOnBesideResticsLockAfterOurBackupWasKilled) {
  const fs::path source = dir_ / "source";
  fs::create_directories(source);
  writeFile(source / "a.txt", "in every snapshot\n");
  auto vault = std::make_shared<ResticCredentialVault>();
  const std::string repo = pathToUtf8(repoPath_);
  ASSERT_TRUE(vault->storePassword(repo, utf8ToWide(kPassword)).ok);
  const ResticRepositoryAccessor accessor(vault);
  const RepositoryConfig config{repo, ""};
  auto first = accessor.backupDirect(config, pathToUtf8(source), "/source", {});
  ASSERT_TRUE(first.ok) << describe(first.error);

  writeFile(source / "b.txt", "the killed backup never stored this\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies as it opens the new file: its lock, its marker and what it wrote so far stay.
    FaultyFileSystem sourceFiles;
    sourceFiles.beforeOpen(pathToUtf8(source / "b.txt"), [] { ::raise(SIGKILL); });
    DirectBackupEnvironment environment;
    environment.files = &sourceFiles;
    setDirectBackupEnvironmentForTesting(environment);
    ResticRepository writer;
    if (writer.open(repo, kPassword).ok) writer.backupDirect(pathToUtf8(source), "/source", {});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the backup was not killed";
  const fs::path marker = recoveryMarkerPath(repo);
  ASSERT_TRUE(fs::exists(marker));
  const std::string markerText = readFile(marker);
  ResticRun unlock = peer_.run(repoPath_, {"unlock"});
  ASSERT_TRUE(unlock.ok()) << unlock.describe();

  std::unique_ptr<ResticProcess> backup = peer_.startStdinBackup(repoPath_);
  ASSERT_TRUE(backup->waitForLock(repoPath_));
  const std::vector<std::string> resticLock = lockFiles(repoPath_);
  ASSERT_EQ(resticLock.size(), 1u);

  testing::internal::CaptureStdout();
  auto listed = accessor.listSnapshots(config);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(listed.ok) << describe(listed.error);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].id, first.value.snapshotId);
  EXPECT_NE(log.find("reading the repository as it stands - Repository is locked: lockId=" +
                     resticLock[0]),
            std::string::npos)
      << log;

  auto files = accessor.listSnapshotFiles(config, first.value.snapshotId, {}, {});
  EXPECT_TRUE(files.ok) << describe(files.error);
  auto check = accessor.checkRepository(config, kCheckModeDeep, {}, {});
  ASSERT_TRUE(check.ok) << describe(check.error);
  VoidResult restored = accessor.restoreSnapshot(config, first.value.snapshotId,
                                                 pathToUtf8(dir_ / "restored"), {}, {},
                                                 "overwrite", {}, {}, false, "");
  ASSERT_TRUE(restored.ok) << describe(restored.error);
  EXPECT_EQ(readFile(dir_ / "restored" / "source" / "a.txt"), "in every snapshot\n");
  ResticRepository mounted;
  EXPECT_TRUE(mounted.open(repo, kPassword, ResticRepository::OpenPurpose::Read).ok);

  auto blocked = accessor.backupDirect(config, pathToUtf8(source), "/source", {});
  ASSERT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.error.code, Locked);
  EXPECT_EQ(blocked.error.message, "Repository is locked");
  EXPECT_EQ(readFile(marker), markerText);
  EXPECT_EQ(lockFiles(repoPath_), resticLock);

  ASSERT_TRUE(backup->write(toBytes("restic's own data")));
  ResticRun finished = backup->finish();
  ASSERT_TRUE(finished.ok()) << finished.describe();
  auto recovered = accessor.backupDirect(config, pathToUtf8(source), "/source", {});
  ASSERT_TRUE(recovered.ok) << describe(recovered.error);
  EXPECT_FALSE(fs::exists(marker));
  ResticRun checked = peer_.check(repoPath_, true);
  EXPECT_TRUE(checked.ok()) << checked.describe();
}

}  // namespace
}  // namespace brimlow::test
