// Write sessions: the recovery marker's document, its removal by a commit, and what a session
// that ends without commit leaves behind.

#include "backup/WriteSession.h"

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

const char* const kWarning = "ended without commit; recovery marker left in place";

class WriteSessionTest : public ::testing::Test {
 protected:
  // The repository is a bare folder and open() is never called: setting repositoryPath is all that
  // the marker functions and the guard need in these tests.
  void SetUp() override {
    fs::create_directories(dir_ / "repo");
    repo_.repositoryPath = pathToUtf8(dir_ / "repo");
  }

  fs::path marker() const { return dir_ / "repo" / ".brimlow_write_in_progress"; }

  TempDir dir_;
  ResticRepository repo_;
};

TEST_F(WriteSessionTest, AMarkerNamesItsSessionUntilTheCommitRemovesIt) {
  EXPECT_EQ(recoveryMarkerPath(repo_.repositoryPath), pathToUtf8(marker()));
  EXPECT_EQ(recoveryMarkerPath(repo_.repositoryPath + "/"), pathToUtf8(marker()));

  // Capture starts before the guard is built and is read after the inner block closes, because the
  // guard may print its warning when it is destroyed.
  testing::internal::CaptureStdout();
  {
    WriteSessionGuard session(repo_);
    ASSERT_TRUE(writeRecoveryMarker(repo_, "backup-direct").ok);
    // Writing the marker does not involve the guard, so the caller turns it active, and does so
    // after the write has succeeded.
    session.active = true;
    const std::string text = readFile(marker());
    // regex_match must cover the whole text, so a trailing newline or an extra key would fail. An
    // accepted time looks like 2024-03-01T14:05:09.123Z: UTC with exactly three decimals.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\{"operation":"backup-direct","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})")))
        << text;

    // A later session replaces the marker's content.
    ASSERT_TRUE(writeRecoveryMarker(repo_, "repair-index").ok);
    EXPECT_EQ(nlohmann::json::parse(readFile(marker()))["operation"], "repair-index");

    ASSERT_TRUE(session.commit().ok);
    EXPECT_FALSE(session.active);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(session.commit().ok) << "a second commit does nothing";
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout().find(kWarning), std::string::npos);
}

TEST_F(WriteSessionTest, ASessionEndingWithoutCommitLeavesTheMarkerAndSaysSo) {
  testing::internal::CaptureStdout();
  {
    WriteSessionGuard session(repo_);
    ASSERT_TRUE(writeRecoveryMarker(repo_, "delete-snapshot").ok);
    // No commit follows, so the closing brace destroys the guard while it is still active; that is
    // what produces the warning.
    session.active = true;
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Write session for '" + repo_.repositoryPath + "' " + kWarning),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARNING]"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(WriteSessionTest, CommittingAMarkerThatIsAlreadyGoneSucceeds) {
  WriteSessionGuard session(repo_);
  ASSERT_TRUE(writeRecoveryMarker(repo_, "tag-snapshot").ok);
  session.active = true;
  // Removes the file behind the guard's back; the commit must treat a missing marker as done and
  // still turn the guard inactive.
  ASSERT_TRUE(clearRecoveryMarker(repo_).ok);
  ASSERT_TRUE(session.commit().ok);
  EXPECT_FALSE(session.active);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(WriteSessionTest, AMarkerThatCannotBeWrittenIsAnErrorAndNoSession) {
  ResticRepository missing;
  missing.repositoryPath = pathToUtf8(dir_ / "no such folder");
  testing::internal::CaptureStdout();
  {
    WriteSessionGuard session(missing);
    VoidResult written = writeRecoveryMarker(missing, "repack");
    ASSERT_FALSE(written.ok);
    EXPECT_EQ(written.error.code, IoError);
    // With the guard inactive, its destruction at the end of this block must stay silent.
    EXPECT_FALSE(session.active);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout().find(kWarning), std::string::npos);

  // Never into the working folder of the process.
  ResticRepository unopened;
  VoidResult notOpen = writeRecoveryMarker(unopened, "repack");
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");
  // A relative name resolves against the working folder, so this looks where a marker built from
  // an empty repository path would land.
  EXPECT_FALSE(fs::exists(".brimlow_write_in_progress"));
}

TEST_F(WriteSessionTest, AFailedCommitIsReportedAndKeepsTheSessionActive) {
  // A folder in the marker's place cannot be removed as a file.
  fs::create_directories(marker() / "inside");
  testing::internal::CaptureStdout();
  {
    WriteSessionGuard session(repo_);
    // No marker is written here, since a folder already has its name. The child folder matters:
    // std::filesystem::remove would delete an empty folder, but fails on one with content.
    session.active = true;
    VoidResult committed = session.commit();
    ASSERT_FALSE(committed.ok);
    EXPECT_EQ(committed.error.code, IoError);
    EXPECT_EQ(committed.error.message, "Failed to remove recovery marker");
    EXPECT_TRUE(session.active);
  }
  EXPECT_NE(testing::internal::GetCapturedStdout().find(kWarning), std::string::npos);
  EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace brimlow::test
