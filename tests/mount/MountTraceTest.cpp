/*
 * Drives the mount trace log by writing through mountTrace and reading the file back, and checks
 * the line format, the level filter, the move to a second generation and the file modes. The log
 * folder and the trace switch are process-wide state, so a test sets the folder before its first
 * write and resets it at the end, before its temporary folder goes away. The parser of the switch
 * text is checked on its own, without a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "mount/MountTrace.h"
#include "platform/DataFolder.h"
#include "tests/mount/MountTestSupport.h"
#include "tests/support/TestSupport.h"

namespace brimlow::mount {
namespace {

namespace fs = std::filesystem;

class MountTraceLog : public ::testing::Test {
 protected:
  void SetUp() override { setMountTraceFolderForTesting(dir.str()); }
  void TearDown() override {
    setMountTraceFolderForTesting("");
    setMountTraceEnabledForTesting(false);
  }
  std::string log() const { return test::readText(path()); }
  std::string path() const { return dir.str() + "/" + kMountTraceFileName; }

  test::TempDir dir;
};

TEST(MountTraceSwitch, TurnsOnOnlyForItsThreeWords) {
  for (const char* on : {"1", "true", "TRUE", "Yes", "yes"}) {
    EXPECT_TRUE(parseMountTraceSwitch(std::string(on))) << on;
  }
  // The text is not trimmed and has to match as a whole, so " 1", "yes " and a repeated "true"
  // leave the trace off.
  for (const char* off : {"on", "2", "", " 1", "yes ", "0", "truetruetruetrue"}) {
    EXPECT_FALSE(parseMountTraceSwitch(std::string(off))) << off;
  }
  EXPECT_FALSE(parseMountTraceSwitch(std::nullopt));
}

TEST_F(MountTraceLog, WritesPrefixedLinesWithAlignedLevelTags) {
  setMountTraceEnabledForTesting(false);
  mountTrace(kTraceLevel, "hidden");
  mountTrace(kInfoLevel, "Stop mount requested");
  mountTrace(kErrorLevel, "broken");
  // Level 7 is none of the named levels; its line is written although the switch is off, and it
  // carries the INFO tag.
  mountTrace(7, "unknown level");
  setMountTraceEnabledForTesting(true);
  mountTrace(kTraceLevel, "shown");
  const std::string text = log();
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} T\d+ (INFO  Stop mount requested|ERROR broken|INFO  unknown level|TRACE shown)\n)");
  std::string rest = text;
  int lines = 0;
  // A match has to begin where the last one ended, so stray text between two lines fails the
  // position check.
  for (std::smatch match; std::regex_search(rest, match, line); rest = match.suffix()) {
    EXPECT_EQ(match.position(0), 0) << text;
    ++lines;
  }
  EXPECT_EQ(lines, 4) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(MountTraceLog, MovesALargeOldLogAsideBeforeItsFirstLine) {
  test::writeFile(path(), std::string(3 * 1024 * 1024, 'o'));
  test::writeFile(path() + ".old", "older");
  mountTrace(kInfoLevel, "fresh");
  // The size shows that the 3 MiB log replaced the old generation and was not appended to it.
  EXPECT_EQ(fs::file_size(path() + ".old"), 3u * 1024 * 1024);
  EXPECT_NE(log().find("INFO  fresh\n"), std::string::npos);
  EXPECT_LT(fs::file_size(path()), 100u);
}

TEST_F(MountTraceLog, StartsAFreshFileWhenALineWouldPassTheLimit) {
  mountTrace(kInfoLevel, "first");
  const uint64_t lineSize = fs::file_size(path());
  // With a first line of L bytes the filler line takes limit - L - 1005, which leaves 1005 bytes.
  // "fits" needs L - 1 of them, and the 2000 letters after it no longer go into the rest.
  const std::string filler(kMountTraceSizeLimit - 2 * lineSize - 1000, 'f');
  mountTrace(kInfoLevel, filler);
  mountTrace(kInfoLevel, "fits");
  EXPECT_NE(log().find("fits"), std::string::npos) << "the limit was not reached yet";
  mountTrace(kInfoLevel, std::string(2000, 'x'));
  EXPECT_EQ(log().find("fits"), std::string::npos);
  // The message starts six characters after its tag begins, so a match at the file's first tag
  // proves that no older line stands before it.
  EXPECT_EQ(log().find(std::string(2000, 'x')), log().find("INFO  ") + 6)
      << "the line that did not fit opens the new file";
  EXPECT_NE(test::readText(path() + ".old").find("fits"), std::string::npos);
}

// Without a test folder the log goes to the program's data folder, never beside the executable,
// and both generations are the user's alone, also when an earlier version left them readable.
TEST(MountTraceFile, LiesInTheDataFolderAndIsPrivate) {
  test::TempDir data;
  platform::setDataFolder(data.path());
  setMountTraceFolderForTesting("");
  const fs::path file = data.path() / kMountTraceFileName;
  test::writeFile(file, "earlier\n");
  test::writeFile(file.string() + ".old", "older\n");
  for (const fs::path& p : {file, fs::path(file.string() + ".old")})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  // Both files are far too short to be rotated, so .old has to get its new mode where it lies.
  mountTrace(kInfoLevel, "into the data folder");
  setMountTraceFolderForTesting("");  // closes the file
  platform::setDataFolder({});
  EXPECT_NE(test::readText(file.string()).find("INFO  into the data folder"), std::string::npos);
  const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, own);
  EXPECT_EQ(fs::status(file.string() + ".old").permissions() & fs::perms::all, own);
  EXPECT_FALSE(fs::exists(fs::path(executableDirectory()) / kMountTraceFileName));
}

}  // namespace
}  // namespace brimlow::mount
