// The check, restore, prune and unlock jobs against real repositories.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "backup/RepoLock.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "service/JobWork.h"
#include "tests/service/JobTestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using test::JobFixture;
using test::JobRun;
using test::JobStep;

using RepositoryJobsTest = JobFixture;

// The values fit done * 90 / total with a floor of 5: 50 of 100 gives 45, while 1 of 100 gives 0
// and is raised to 5. A total of zero or less means no ratio can be formed and gives 50. The last
// case would overflow 32 bits when multiplied, so the arithmetic has to be done in 64.
TEST(CheckProgressTest, Percent) {
  const std::vector<std::tuple<int64_t, int64_t, int>> cases = {
      {0, 0, 50}, {3, -1, 50}, {1, 100, 5}, {0, 100, 5}, {50, 100, 45}, {100, 100, 90},
      {4'000'000'000, 4'000'000'000, 90},
  };
  for (const auto& [done, total, percent] : cases) {
    EXPECT_EQ(checkProgressPercent(done, total), percent) << done << "/" << total;
  }
}

TEST_F(RepositoryJobsTest, CheckReportsEveryPackAndTheDamageFound) {
  backup(makeSource("src", 3));
  const size_t packs = packFiles().size();
  // With at least two packs, damaging one still leaves a sound one to be counted as ok.
  ASSERT_GE(packs, 2u);

  JobRun clean;
  ASSERT_TRUE(clean.run(makeCheckWork(vault_, config_, CheckParams{})));
  const std::vector<JobStep>& steps = clean.steps();
  // One opening line, one line for each pack and one result line.
  ASSERT_EQ(steps.size(), packs + 2);
  EXPECT_EQ(steps.front(), (JobStep{0, "Checking repository..."}));
  // The sets leave the order of the pack lines open. Together with the exact step count they still
  // require each number from 1 to the total to appear once.
  std::set<std::string> packLines;
  for (size_t i = 1; i <= packs; ++i) packLines.insert(steps[i].line);
  std::set<std::string> expected;
  for (size_t i = 1; i <= packs; ++i) {
    expected.insert("Checking pack " + std::to_string(i) + " / " + std::to_string(packs));
  }
  EXPECT_EQ(packLines, expected);
  EXPECT_EQ(steps.back(), (JobStep{100, "Checked " + std::to_string(packs) + " packs - all ok"}));

  // One damaged pack: the check still ends normally, with its findings.
  const fs::path damaged = packFiles().front();
  std::string bytes = test::readFile(damaged);
  // XOR with a nonzero value is certain to change the byte, and the file keeps its length, so the
  // pack counts as bad but not as truncated.
  bytes[bytes.size() / 2] ^= 0x5a;
  test::writeFile(damaged, bytes);
  JobRun found;
  ASSERT_TRUE(found.run(makeCheckWork(vault_, config_, CheckParams{}))) << found.error();
  // The number of errors inside the damaged pack is left open; the counts of packs are exact.
  const std::regex line("Checked " + std::to_string(packs) + " packs - " + std::to_string(packs - 1) +
                        R"( ok, 1 bad packs \(\d+ errs\), 0 orphan, 0 truncated, 0 metadata mismatches)");
  EXPECT_TRUE(std::regex_match(found.line(), line)) << found.line();
  EXPECT_EQ(found.percent(), 100);
}

// A snapshot that cannot be restored is damage the line must show although every pack left is
// sound: the newest backup's packs and index file are gone, and its root tree with them.
TEST_F(RepositoryJobsTest, CheckCountsASnapshotWithoutItsTreesAmongTheErrors) {
  backup(makeSource("src", 2));
  const std::vector<fs::path> firstPacks = packFiles();
  // The first backup's packs and index files are noted now, so that whatever the second one adds
  // can be told apart by path.
  std::set<fs::path> firstIndex;
  for (const auto& entry : fs::directory_iterator(fs::path(repoPath_) / "index")) {
    firstIndex.insert(entry.path());
  }
  backup(makeSource("other", 2));
  // packFiles() returns a finished list, so removing files inside the loop doesn't disturb the
  // walk.
  for (const fs::path& pack : packFiles()) {
    if (std::find(firstPacks.begin(), firstPacks.end(), pack) == firstPacks.end()) {
      fs::remove(pack);
    }
  }
  // The second backup's index file has to go too, or the repository would still list the packs
  // just removed. Without it the total is the first backup's packs alone, and only the second
  // snapshot file still points at what is gone.
  for (const auto& entry : fs::directory_iterator(fs::path(repoPath_) / "index")) {
    if (firstIndex.count(entry.path()) == 0) fs::remove(entry.path());
  }

  JobRun found;
  ASSERT_TRUE(found.run(makeCheckWork(vault_, config_, CheckParams{}))) << found.error();
  const std::string packs = std::to_string(firstPacks.size());
  // The missing tree is counted as an error without making any pack bad. With two packs left the
  // line reads "Checked 2 packs - 2 ok, 0 bad packs (1 errs)" and so on.
  EXPECT_EQ(found.line(), "Checked " + packs + " packs - " + packs +
                              " ok, 0 bad packs (1 errs), 0 orphan, 0 truncated, 0 metadata "
                              "mismatches");
}

TEST_F(RepositoryJobsTest, CheckFailsOrCancels) {
  JobRun failed;
  EXPECT_FALSE(failed.run(makeCheckWork(emptyVault(), config_, CheckParams{})));
  EXPECT_EQ(failed.error(), "Check failed: Password not found for credential");

  JobRun cancelled;
  cancelled.setCancel();
  // A cancel is a normal end, so run() gives true. The flag is set beforehand, and the item stops
  // before its first pack line with the percent still at 0.
  ASSERT_TRUE(cancelled.run(makeCheckWork(vault_, config_, CheckParams{})));
  EXPECT_EQ(cancelled.steps(), (std::vector<JobStep>{{0, "Checking repository..."},
                                                      {0, "Check cancelled"}}));
}

TEST_F(RepositoryJobsTest, RestoreWritesTheFilesWithItsSequence) {
  const std::string source = makeSource("src", 2);
  const std::string snapshot = backup(source);
  const fs::path target = root_.path() / "target";
  RestoreParams params;
  params.snapshotId = snapshot;
  params.targetPath = target.string();
  JobRun run;
  ASSERT_TRUE(run.run(makeRestoreWork(vault_, config_, params))) << run.error();
  const std::vector<JobStep>& steps = run.steps();
  // Two lines before the files, one for each of the two files, and the closing one.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], (JobStep{5, "Preparing restore: " + snapshot}));
  EXPECT_EQ(steps[1], (JobStep{20, "Restoring to: " + target.string()}));
  // The order in which the files are restored is left open, so their two lines are compared as a
  // set. Both carry 50, as the percent doesn't move from file to file.
  EXPECT_EQ((std::set<std::string>{steps[2].line, steps[3].line}),
            (std::set<std::string>{"Restoring: /f0.txt", "Restoring: /f1.txt"}));
  EXPECT_EQ(steps[2].percent, 50);
  EXPECT_EQ(steps[3].percent, 50);
  EXPECT_EQ(steps[4], (JobStep{100, "Restore completed"}));
  for (const char* name : {"f0.txt", "f1.txt"}) {
    EXPECT_EQ(test::readFile(target / name), test::readFile(fs::path(source) / name)) << name;
  }
}

// The listing starts at 10 and file i of n brings it to 10 + 80 * i / n, rounded down. Three files
// give 36, 63 and 90; four give 30, 50, 70 and 90. The closing line adds 100, and an empty
// snapshot goes straight from 10 to 100.
TEST_F(RepositoryJobsTest, DryRunPercentsFollowTheListing) {
  struct Case {
    int files;
    std::vector<int> percents;
  };
  const std::vector<Case> cases = {
      {0, {10, 100}},
      {3, {10, 36, 63, 90, 100}},
      {4, {10, 30, 50, 70, 90, 100}},
  };
  for (const Case& c : cases) {
    RestoreParams params;
    params.snapshotId = backup(makeSource("src" + std::to_string(c.files), c.files));
    params.targetPath = (root_.path() / "unused").string();
    params.dryRun = true;
    JobRun run;
    ASSERT_TRUE(run.run(makeRestoreWork(vault_, config_, params))) << run.error();
    EXPECT_EQ(run.percents(), c.percents) << c.files;
    const std::vector<std::string> lines = run.lines();
    EXPECT_EQ(lines.front(), "Dry-run: listing snapshot files...");
    if (c.files > 0) {
      EXPECT_EQ(lines[1], "Dry-run: 1/" + std::to_string(c.files) + " \u2014 /f0.txt");
    }
    // Each file holds 17 bytes, so even four of them, 68 bytes, show as 0.0 MB.
    EXPECT_EQ(lines.back(), "Dry-run complete: " + std::to_string(c.files) + " files, 0.0 MB");
    // A dry run must not so much as create the target folder.
    EXPECT_FALSE(fs::exists(params.targetPath));
  }
}

TEST_F(RepositoryJobsTest, RestoreAndDryRunFailWithTheEnginesMessage) {
  for (const bool dryRun : {false, true}) {
    RestoreParams params;
    // The id has the full length but belongs to no snapshot, so the failure comes from looking it
    // up.
    params.snapshotId = std::string(64, 'a');
    params.targetPath = (root_.path() / "t").string();
    params.dryRun = dryRun;
    JobRun run;
    EXPECT_FALSE(run.run(makeRestoreWork(vault_, config_, params)));
    const std::string prefix = dryRun ? "Dry-run failed: " : "Restore failed: ";
    // rfind with position 0 only tests whether the text starts with the prefix. The size check
    // below then makes sure that a message follows it.
    EXPECT_EQ(run.error().rfind(prefix, 0), 0u) << run.error();
    EXPECT_GT(run.error().size(), prefix.size());

    JobRun cancelled;
    cancelled.setCancel();
    ASSERT_TRUE(cancelled.run(makeRestoreWork(vault_, config_, params)));
    // The snapshot doesn't exist, yet the item ends as cancelled and not as failed, so the flag is
    // looked at before the id. The dry run uses the same text as the real restore.
    EXPECT_EQ(cancelled.steps(), (std::vector<JobStep>{{0, "Restore cancelled"}}));
  }
}

class PruneJobTest : public JobFixture {
 protected:
  // packs_ is counted before the orphans are planted and so covers only packs the snapshot needs.
  // The orphans follow the repository's layout, a 64-character name in a folder named by its first
  // two characters, but no index lists them, which is what makes them orphans.
  void SetUp() override {
    backup(makeSource("src", 2));
    packs_ = packFiles().size();
    for (const char* name : {"ab", "cd"}) {
      const fs::path orphan = fs::path(repoPath_) / "data" / name / (std::string(name) + std::string(62, '0'));
      fs::create_directories(orphan.parent_path());
      test::writeFile(orphan, test::noiseBytes(4096, 7));
      orphans_.push_back(orphan);
    }
  }
  static DirectPruneOptions options(bool apply) {
    DirectPruneOptions o;
    o.apply = apply;
    return o;
  }
  size_t packs_ = 0;
  std::vector<fs::path> orphans_;
};

TEST_F(PruneJobTest, ApplyRemovesOrphanPacks) {
  JobRun run;
  ASSERT_TRUE(run.run(makePruneWork(vault_, config_, options(true)))) << run.error();
  EXPECT_EQ(run.steps(), (std::vector<JobStep>{
                             {5, "Analysing repository for prune..."},
                             {15, "Repository: 0.0 MB, " + std::to_string(packs_ + 2) + " packs"},
                             {25, "Identifying unreferenced blobs..."},
                             {50, "Removing orphan packs..."},
                             {100, "Prune: removed 2/2 orphan packs, freed 0.0 MB"},
                         }));
  for (const fs::path& orphan : orphans_) EXPECT_FALSE(fs::exists(orphan)) << orphan;
  // The packs the snapshot needs are all still there.
  EXPECT_EQ(packFiles().size(), packs_);

  JobRun again;
  ASSERT_TRUE(again.run(makePruneWork(vault_, config_, options(true))));
  EXPECT_EQ(again.line(), "Prune: no orphan packs found");
}

// The freed figure is the size of the pack files the prune removed (the fixture's two small
// orphans and two larger ones here, 3.5 MiB in all), not the unused bytes inside the packs that
// stay (none here).
TEST_F(PruneJobTest, FreedIsTheSizeOfTheRemovedPacks) {
  // 1536 KiB and 2040 KiB, plus 4 KiB for each of the two small orphans, make 3584 KiB, which is
  // exactly 3.5 MiB. Counted in millions of bytes it would show as 3.7, so this also fixes the
  // unit.
  for (const auto& [name, bytes] : {std::pair{"ef", 1536 * 1024}, std::pair{"fa", 2040 * 1024}}) {
    const fs::path orphan =
        fs::path(repoPath_) / "data" / name / (std::string(name) + std::string(62, '1'));
    fs::create_directories(orphan.parent_path());
    test::writeFile(orphan, test::noiseBytes(bytes, 9));
  }
  JobRun run;
  ASSERT_TRUE(run.run(makePruneWork(vault_, config_, options(true)))) << run.error();
  EXPECT_EQ(run.line(), "Prune: removed 4/4 orphan packs, freed 3.5 MB");
  EXPECT_EQ(packFiles().size(), packs_);
}

TEST_F(PruneJobTest, AnalysisSaysDryRunAndRemovesNothing) {
  JobRun run;
  ASSERT_TRUE(run.run(makePruneWork(vault_, config_, options(false)))) << run.error();
  // The wording differs from an applied prune, so a reader of the line can tell that the orphans
  // are still there.
  EXPECT_EQ(run.line(), "Prune: 2 orphan packs (0.0 MB unused), dry-run \u2014 nothing removed");
  for (const fs::path& orphan : orphans_) EXPECT_TRUE(fs::exists(orphan)) << orphan;
}

TEST_F(PruneJobTest, LockedRepositoryFailsWithTheEnginesMessage) {
  // The lock is taken through a second opening of the same repository, so the job meets it as
  // another user's.
  ResticResult<ResticRepository> holder = ResticRepositoryAccessor(vault_).openRepository(config_);
  ASSERT_TRUE(holder.ok);
  ResticResult<std::string> lock = holder.value.acquireExclusiveRepoLock();
  ASSERT_TRUE(lock.ok) << lock.error.message;
  JobRun run;
  EXPECT_FALSE(run.run(makePruneWork(vault_, config_, options(true))));
  EXPECT_EQ(run.error(), "Prune failed: Repository is locked");
  for (const fs::path& orphan : orphans_) EXPECT_TRUE(fs::exists(orphan)) << orphan;
  // Released before the next run, which is about cancelling and must not meet the lock.
  holder.value.releaseRepoLock(lock.value);

  // A cancel leaves the last line and percent, whatever they were.
  JobRun cancelled;
  cancelled.setCancel();
  ASSERT_TRUE(cancelled.run(makePruneWork(vault_, config_, options(true))));
  // Unlike check and restore, prune writes no line of its own for a cancel. It stops after the
  // analysis has reported the repository's size, before the step at 25.
  EXPECT_EQ(cancelled.percent(), 15);
  EXPECT_EQ(cancelled.line().rfind("Repository: ", 0), 0u);
}

TEST_F(RepositoryJobsTest, UnlockRemovesOnlyStaleLocks) {
  ResticResult<ResticRepository> holder = ResticRepositoryAccessor(vault_).openRepository(config_);
  ASSERT_TRUE(holder.ok);
  ResticResult<std::string> live = holder.value.acquireExclusiveRepoLock();
  ASSERT_TRUE(live.ok) << live.error.message;
  const fs::path locks = fs::path(repoPath_) / "locks";
  const fs::path liveFile = locks / live.value;
  // A copy of the live lock whose file was last written an hour ago: stale by its age.
  const fs::path staleFile = locks / std::string(64, 'c');
  // The copy has the same content as the live lock, so only the file's age can tell the two apart.
  fs::copy_file(liveFile, staleFile);
  // The time has to come from the file clock, whose epoch may differ from the system clock's.
  fs::last_write_time(staleFile, fs::file_time_type::clock::now() - std::chrono::hours(1));

  JobRun run;
  ASSERT_TRUE(run.run(makeUnlockWork(vault_, config_))) << run.error();
  EXPECT_EQ(run.steps(), (std::vector<JobStep>{{10, "Removing stale locks..."},
                                               {100, "Removed 1 stale locks"}}));
  EXPECT_FALSE(fs::exists(staleFile));
  // The live lock is still held during the run: unlocking neither waits for it nor fails because
  // of it.
  EXPECT_TRUE(fs::exists(liveFile));

  // Only the live lock is left now, and with nothing to remove the closing line changes instead of
  // reporting a count of 0.
  JobRun again;
  ASSERT_TRUE(again.run(makeUnlockWork(vault_, config_)));
  EXPECT_EQ(again.line(), "No stale locks");
  EXPECT_TRUE(fs::exists(liveFile));
  holder.value.releaseRepoLock(live.value);

  JobRun failed;
  EXPECT_FALSE(failed.run(makeUnlockWork(emptyVault(), config_)));
  EXPECT_EQ(failed.error(), "Unlock failed: Password not found for credential");
}

}  // namespace
}  // namespace brimlow
