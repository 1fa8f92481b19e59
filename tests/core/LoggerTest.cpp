#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(test::readFile(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Logger, LineShape) {
  test::ScopedEnv tz("TZ", "UTC");
  const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[([^\]]*)\] \[([A-Z]+)\] (.*))");
  struct Case {
    std::string category;
    LogLevel level;
    std::string printedCategory;
    std::string printedLevel;
  };
  const Case cases[] = {
      {"", LogInfo, "General", "INFO"},
      {"ResticRepository", LogDebug, "ResticRepository", "DEBUG"},
      {"Backup", LogWarning, "Backup", "WARNING"},
      {"Main", LogCritical, "Main", "CRITICAL"},
      {"Main", LogFatal, "Main", "FATAL"},
      {"Main", static_cast<LogLevel>(7), "Main", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    std::string line = Logger::formatLine(c.category, c.level, "hello world");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1], c.printedCategory);
    EXPECT_EQ(m[2], c.printedLevel);
    EXPECT_EQ(m[3], "hello world");
  }
}

TEST(Logger, WritesToStandardOutputAndOnlyThereBeforeInit) {
  test::TempDir dir;
  Logger logger;
  testing::internal::CaptureStdout();
  logger.log("Check", LogInfo, "loadIndexFiles: completed with %d index files and %d blobs", 2, 7);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Check] [INFO] loadIndexFiles: completed with 2 index files and 7 blobs\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Logger, RotatesOnlyWhenThePositionPassesTheLimit) {
  test::TempDir dir;
  const fs::path log = dir / "brimlow_qt.log";
  const fs::path old = dir / "brimlow_qt.log.old";
  test::writeFile(old, "stale\n");
  Logger logger;
  testing::internal::CaptureStdout();
  // A line is 33 characters of prefix for category "C" and level INFO, plus the message.
  const size_t prefix = Logger::formatLine("C", LogInfo, "").size();
  // Fill the file to exactly 100 bytes: no rotation at equality.
  logger.init(log.string(), 100);
  const std::string first(100 - prefix - 1, 'a');
  logger.log("C", LogInfo, "%s", first.c_str());
  EXPECT_EQ(fs::file_size(log), 100u);
  logger.log("C", LogInfo, "b");
  EXPECT_EQ(linesOf(log).size(), 2u) << "position 100 is not past the limit";
  EXPECT_EQ(test::readFile(old), "stale\n");
  // Now the position is past 100: the next line starts a new file and the old one moves aside.
  logger.log("C", LogInfo, "c");
  testing::internal::GetCapturedStdout();
  auto current = linesOf(log);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(current[0].find("] c"), std::string::npos);
  auto moved = linesOf(old);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_NE(moved[1].find("] b"), std::string::npos);
}

// The log names the user's folders and files: the file, a new one after a rotation and the
// generation before it are the user's alone, also when an earlier run left them readable.
TEST(Logger, LogFilesArePrivate) {
  test::TempDir dir;
  const fs::path log = dir / "brimlow_qt.log";
  const fs::path old = dir / "brimlow_qt.log.old";
  const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::perms wide = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                         fs::perms::others_read;
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  for (const bool leftBefore : {false, true}) {
    SCOPED_TRACE(leftBefore ? "files left by an earlier run" : "new files");
    fs::remove(log);
    fs::remove(old);
    if (leftBefore) {
      test::writeFile(log, "earlier\n");
      test::writeFile(old, "earlier\n");
      fs::permissions(log, wide);
      fs::permissions(old, wide);
    }
    const mode_t mask = ::umask(022);
    {
      Logger logger;
      testing::internal::CaptureStdout();
      logger.init(log.string(), 10);
      logger.log("C", LogInfo, "first line, past the limit");
      EXPECT_EQ(modeOf(log), own);
      if (leftBefore) {
        EXPECT_EQ(modeOf(old), own);
      }
      logger.log("C", LogInfo, "second line, in a new file");
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(modeOf(log), own);
      EXPECT_EQ(modeOf(old), own);
    }
    ::umask(mask);
  }
}

TEST(Logger, SecondInitChangesTheLimitButKeepsTheOpenFile) {
  test::TempDir dir;
  Logger logger;
  testing::internal::CaptureStdout();
  logger.init((dir / "one.log").string(), 1 << 20);
  logger.log("", LogInfo, "first");
  logger.init((dir / "two.log").string(), 10);
  // The open file is kept, but the new limit applies at once: the first line already put the
  // position past 10, so this line rotates, and the new path takes effect with the rotation.
  logger.log("", LogInfo, "second");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(linesOf(dir / "one.log").size(), 1u);
  EXPECT_EQ(linesOf(dir / "two.log").size(), 1u);
}

TEST(Logger, UnopenableFileMeansStandardOutputOnly) {
  test::TempDir dir;
  Logger logger;
  testing::internal::CaptureStdout();
  logger.init((dir / "missing" / "x.log").string(), 100);
  logger.log("", LogWarning, "still printed");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("still printed"), std::string::npos);
}

TEST(LoggerDeathTest, FatalWritesBothOutputsThenAborts) {
  // Forked in place, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir dir;
  const fs::path log = dir / "fatal.log";
  EXPECT_EXIT(
      {
        Logger logger;
        logger.init(log.string(), 1 << 20);
        logger.log("Main", LogFatal, "cannot continue: %s", "reason");
      },
      testing::KilledBySignal(SIGABRT), "");
  auto lines = linesOf(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Main] [FATAL] cannot continue: reason"), std::string::npos);
}

}  // namespace
}  // namespace brimlow
