// The retention, index-refresh and init work items.

#include "service/MaintenanceJobs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "maintenance/ResticRepositoryAccessor.h"
#include "service/SearchIndex.h"
#include "tests/service/JobTestSupport.h"
#include "tests/support/TestRepository.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using test::JobRun;
using test::JobStep;

// Thirteen snapshots of one host and path on one day: twelve a minute apart and, older than
// all of them, one tagged "protected". On a single day every daily, weekly, monthly and yearly
// rule keeps only the newest, so what stays is the preset's keep-last count plus the
// protected one.
class RetentionJobTest : public ::testing::Test {
 protected:
  // The one empty tree is put in a pack and indexed before any snapshot names it. All thirteen
  // snapshots share it, so forgetting some of them leaves the pack in use.
  RetentionJobTest() {
    const std::string tree = fixture_.addTree({{"nodes", nlohmann::json::array()}});
    fixture_.flushPack();
    fixture_.writeIndex();
    // A null tags argument leaves the key out of the document altogether, as for a snapshot made
    // without tags.
    auto snapshot = [&](const std::string& time, nlohmann::json tags) {
      nlohmann::json doc = {{"time", time}, {"hostname", "desk"}, {"paths", {"/data"}},
                            {"tree", tree}, {"username", "anna"}};
      if (!tags.is_null()) doc["tags"] = tags;
      fixture_.writeSnapshot(doc);
    };
    snapshot("2026-03-01T08:00:00Z", {"protected"});
    for (int i = 0; i < 12; ++i) {
      // The padding keeps the minutes at two digits, from 10:00 to 10:11, so the times stay valid.
      snapshot("2026-03-01T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z", nullptr);
    }
    EXPECT_TRUE(vault_->storePassword(config_.credentialId, u"secret").ok);
  }
  size_t snapshotCount() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path() / "snapshots"),
                                             fs::directory_iterator()));
  }
  std::vector<std::string> dataFiles() const {
    // Folders are listed along with the packs, so comparing two listings also shows a folder that
    // came or went.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "data")) {
      files.push_back(entry.path().string());
    }
    return files;
  }

  // Members are built from top to bottom. fixture_ and config_ read dir_ in their initialisers, so
  // dir_ has to stay above them. The fixed zone keeps all the snapshots on one calendar day
  // whatever the machine's own zone is.
  test::ScopedEnv tz_{"TZ", "UTC"};
  test::TempDir dir_;
  test::TestRepository fixture_{dir_.str()};
  std::shared_ptr<ResticCredentialVault> vault_ = std::make_shared<ResticCredentialVault>();
  RepositoryConfig config_{dir_.str(), "tray:" + dir_.str()};
};

// The cases share one repository, so they must run from the largest keep count to the smallest.
// Standard keeps the ten newest and the protected one, 13 to 11; Minimal then keeps three and the
// protected one, 11 to 4. With Minimal first, only four would be left for the others to count.
TEST_F(RetentionJobTest, KeepCountsComeFromThePreset) {
  const std::vector<std::pair<QString, size_t>> cases = {
      {QStringLiteral("Maximum"), 13},  // keeps 30: nothing goes
      {QStringLiteral("Standard"), 11},
      {QStringLiteral("Minimal"), 4},
  };
  const std::vector<std::string> packsBefore = dataFiles();
  for (const auto& [preset, remaining] : cases) {
    JobRun run;
    ASSERT_TRUE(run.run(forgetAndPruneWork(vault_, config_, preset))) << run.error();
    EXPECT_EQ(run.steps(), (std::vector<JobStep>{{10, "Running forget/prune..."}}));
    // The final 100 is stored without a line, so steps() doesn't show it and it is checked here.
    EXPECT_EQ(run.percent(), 100);
    EXPECT_EQ(snapshotCount(), remaining) << preset.toStdString();
  }
  // The prune after the forget only analyses.
  EXPECT_EQ(dataFiles(), packsBefore);
  // The protected snapshot is among the four left.
  auto listed = ResticRepositoryAccessor(vault_).listSnapshots(config_);
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(std::count_if(listed.value.begin(), listed.value.end(),
                          [](const SnapshotInfo& s) { return s.tags == "protected"; }),
            1);
}

// Each case has one thing wrong: a bad preset with the right vault, or a good preset with an empty
// vault. Minimal would delete nine of the thirteen snapshots, so an unchanged count shows that the
// failure came before any deletion.
TEST_F(RetentionJobTest, FailuresDeleteNothingAndFailTheJob) {
  struct Case {
    const char* label;
    std::shared_ptr<ResticCredentialVault> vault;
    QString preset;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown preset", vault_, QStringLiteral("Weekly"),
       "Forget failed: Unknown retention preset \"Weekly\""},
      {"no password", std::make_shared<ResticCredentialVault>(), QStringLiteral("Minimal"),
       "Forget failed: Password not found for credential"},
  };
  for (const Case& c : cases) {
    JobRun run;
    EXPECT_FALSE(run.run(forgetAndPruneWork(c.vault, config_, c.preset))) << c.label;
    EXPECT_EQ(run.error(), c.error) << c.label;
    EXPECT_EQ(run.percent(), 10) << c.label;
    EXPECT_EQ(snapshotCount(), 13u) << c.label;
  }
}

// Not built on JobFixture, whose constructor has already made a repository by the time a test
// starts.
class InitJobTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::shared_ptr<ResticCredentialVault> vault_ = std::make_shared<ResticCredentialVault>();
};

TEST_F(InitJobTest, EmptyFolderBecomesARepository) {
  // Neither folder exists yet, so the item has to create the parent as well.
  const std::string path = (dir_.path() / "new" / "repo").string();
  const RepositoryConfig config{path, "tray:" + path};
  ASSERT_TRUE(vault_->storePassword(config.credentialId, u"pw").ok);
  JobRun run;
  ASSERT_TRUE(run.run(initRepositoryWork(vault_, config))) << run.error();
  EXPECT_EQ(run.steps(), (std::vector<JobStep>{{20, "Initializing repository..."}}));
  EXPECT_EQ(run.percent(), 100);
  // Listing opens the new repository again with the stored password, which shows more than the
  // presence of its files would.
  EXPECT_TRUE(ResticRepositoryAccessor(vault_).listSnapshots(config).ok);
}

TEST_F(InitJobTest, NonEmptyFolderFails) {
  test::writeFile(dir_.path() / "notes.txt", "already here");
  const RepositoryConfig config{dir_.str(), "tray:" + dir_.str()};
  ASSERT_TRUE(vault_->storePassword(config.credentialId, u"pw").ok);
  JobRun run;
  EXPECT_FALSE(run.run(initRepositoryWork(vault_, config)));
  EXPECT_EQ(run.error(), "Init failed: Repository directory is not empty");
  // The successful run pairs this same line with 20, yet after the failure the percent stands at
  // 0. Failed retention and index items stay at 10 instead.
  EXPECT_EQ(run.percent(), 0);
  EXPECT_EQ(run.line(), "Initializing repository...");
  EXPECT_FALSE(fs::exists(dir_.path() / "config"));
}

TEST_F(RetentionJobTest, IndexRefreshFillsTheSearchDatabaseOrFails) {
  const SearchDatabase db = SearchIndex::openIndex(dir_.path() / "search.db");
  ASSERT_TRUE(db);
  JobRun run;
  ASSERT_TRUE(run.run(refreshSearchIndexWork(db, vault_, config_))) << run.error();
  EXPECT_EQ(run.steps(), (std::vector<JobStep>{{10, "Refreshing search index..."}}));
  EXPECT_EQ(run.percent(), 100);
  // One row for each snapshot the fixture's constructor wrote: twelve plus the protected one.
  EXPECT_EQ(SearchIndex::stats(db.get()).snapshotCount, 13);

  // The vault is good here and the database is good in the next run, so each message can have only
  // the one cause.
  JobRun noDatabase;
  EXPECT_FALSE(noDatabase.run(refreshSearchIndexWork(nullptr, vault_, config_)));
  EXPECT_EQ(noDatabase.error(), "Index failed: Search database is not open");

  JobRun noPassword;
  EXPECT_FALSE(noPassword.run(
      refreshSearchIndexWork(db, std::make_shared<ResticCredentialVault>(), config_)));
  EXPECT_EQ(noPassword.error(), "Index failed: Password not found for credential");
  EXPECT_EQ(noPassword.percent(), 10);
}

}  // namespace
}  // namespace brimlow
