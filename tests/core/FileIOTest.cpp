/*
 * Checks atomic writes, whole-file reads, folder creation and JSON parsing, mostly on real files
 * in a temporary folder. An atomic write fills a temporary file beside the target and renames it
 * over the target, so the tests look at both the target's content and the names left in the
 * folder. Where a chosen step has to fail, a faulty file system is passed in. Error details that
 * hold a varying part are checked by how they begin.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/FileIO.h"
#include "core/RepositoryFileNames.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using test::FaultyFileSystem;
using test::readFile;
using test::toBytes;

// Sorted because directory_iterator promises no order and callers compare whole lists.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, CreatesAndReplacesLeavingNoTemporaryFile) {
  test::TempDir dir;
  const std::string target = (dir / "config").string();
  ASSERT_TRUE(writeFileAtomic(target, toBytes("first")).ok);
  EXPECT_EQ(readFile(target), "first");
  ASSERT_TRUE(writeFileAtomic(target, toBytes("second, longer")).ok);
  EXPECT_EQ(readFile(target), "second, longer");
  ASSERT_TRUE(writeFileAtomic(target, Bytes{}).ok);
  EXPECT_EQ(fs::file_size(target), 0u);
  // Parts are written one after another; empty ones add nothing.
  const Bytes head = toBytes("pack "), empty, tail = toBytes("body");
  const std::vector<ByteSpan> parts = {ByteSpan(head), ByteSpan(empty), ByteSpan(tail)};
  ASSERT_TRUE(writeFileAtomic(target, parts).ok);
  EXPECT_EQ(readFile(target), "pack body");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"config"});
}

TEST(WriteFileAtomic, MissingFolderFailsAndCreatesNothing) {
  test::TempDir dir;
  const std::string target = (dir / "nope" / "file").string();
  VoidResult r = writeFileAtomic(target, toBytes("x"));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, IoError);
  EXPECT_EQ(r.error.message, "Unable to open temporary file for writing");
  // With position 0, rfind can match at the start alone, so a result of 0 means that the detail
  // begins with this text. What follows ".tmp." is left open.
  EXPECT_EQ(r.error.detail.rfind(target + ".tmp.", 0), 0u) << r.error.detail;
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Every step that can fail leaves the old file as it was and removes the temporary file.
TEST(WriteFileAtomic, FailureAtAnyStepKeepsTheOldFile) {
  struct Case {
    FaultyFileSystem::Step step;
    const char* message;
    // False where the detail names the temporary file being worked on; the rename reports the
    // target instead.
    bool detailNamesTarget;
  };
  const Case cases[] = {
      {FaultyFileSystem::Step::Create, "Unable to open temporary file for writing", false},
      {FaultyFileSystem::Step::Append, "Failed to write temporary file", false},
      {FaultyFileSystem::Step::Sync, "Failed to flush temporary file", false},
      {FaultyFileSystem::Step::Close, "Failed to flush temporary file", false},
      {FaultyFileSystem::Step::Rename, "Failed to commit file", true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string target = (dir / "index").string();
    // Written through the real file system, so that the failing one below has an old file to leave
    // alone.
    ASSERT_TRUE(writeFileAtomic(target, toBytes("old")).ok);
    FaultyFileSystem faulty(c.step, ENOSPC);
    VoidResult r = writeFileAtomic(target, toBytes("new content"), &faulty);
    ASSERT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.error.code, IoError);
    EXPECT_EQ(r.error.message, c.message);
    // Every step names the file and says the system's reason in words, not only its number.
    const std::string named = c.detailNamesTarget ? target + ": " : target + ".tmp.";
    EXPECT_EQ(r.error.detail.rfind(named, 0), 0u) << r.error.detail;
    EXPECT_NE(r.error.detail.find("No space left on device (errno=" + std::to_string(ENOSPC) + ")"),
              std::string::npos)
        << r.error.detail;
    EXPECT_EQ(readFile(target), "old") << c.message;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"index"}) << c.message;
  }
}

// A plain file cannot be renamed over a folder, so the failure comes at the last step, when the
// temporary file is complete and has to be removed.
TEST(WriteFileAtomic, RenameOntoAFolderFailsAndRemovesTheTemporaryFile) {
  test::TempDir dir;
  fs::create_directory(dir / "target");
  fs::create_directory(dir / "target" / "inside");
  VoidResult r = writeFileAtomic((dir / "target").string(), toBytes("x"));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.message, "Failed to commit file");
  EXPECT_EQ(r.error.detail.rfind((dir / "target").string() + ": ", 0), 0u) << r.error.detail;
  EXPECT_NE(r.error.detail.find("(errno="), std::string::npos) << r.error.detail;
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomic, ConcurrentWritersAllSucceed) {
  test::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kWrites = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Half the writers share one target, the other half write their own files.
        std::string target = (t % 2 == 0) ? (dir / "shared").string()
                                          : (dir / ("own" + std::to_string(t))).string();
        // A thread fills its 1000 bytes with one letter of its own, 'a' for thread 0 and 'c' for
        // thread 2, so a shared file with two letters would show mixed writes.
        if (!writeFileAtomic(target, toBytes(std::string(1000, char('a' + t)))).ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string shared = readFile(dir / "shared");
  ASSERT_EQ(shared.size(), 1000u);
  EXPECT_EQ(shared.find_first_not_of(shared[0]), std::string::npos) << "never a mix of writers";
  for (const auto& name : namesIn(dir.path())) EXPECT_FALSE(isAtomicTempName(name)) << name;
}

TEST(ReadFileBytes, ReadsWholeFilesAndReportsMissingOnes) {
  test::TempDir dir;
  test::writeFile(dir / "empty", "");
  // The explicit length keeps the zero byte and the letter after it, which a plain literal would
  // lose.
  test::writeFile(dir / "data", std::string("a\0b", 3));
  auto empty = readFileBytes((dir / "empty").string());
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.empty());
  auto data = readFileBytes((dir / "data").string());
  ASSERT_TRUE(data.ok);
  EXPECT_EQ(data.value, (Bytes{'a', 0, 'b'}));
  auto missing = readFileBytes((dir / "missing").string());
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, IoError);
  EXPECT_EQ(missing.error.message, "Unable to open file");
  EXPECT_EQ(missing.error.detail, (dir / "missing").string());
  // Other failures carry the code IoError too, so notFound is what tells a missing file apart.
  EXPECT_TRUE(missing.error.notFound());
}

TEST(EnsureDirectory, CreatesChainsAndRefusesFiles) {
  test::TempDir dir;
  EXPECT_TRUE(ensureDirectory((dir / "a" / "b" / "c").string()).ok);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // A folder that is already there counts as success, while a plain file in its place is an error.
  EXPECT_TRUE(ensureDirectory((dir / "a").string()).ok);
  test::writeFile(dir / "file", "x");
  VoidResult r = ensureDirectory((dir / "file").string());
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, IoError);
  EXPECT_EQ(r.error.message, "Failed to create directory");
  EXPECT_EQ(r.error.detail.rfind((dir / "file").string() + ": ", 0), 0u) << r.error.detail;
  EXPECT_NE(r.error.detail.find("(errno="), std::string::npos) << r.error.detail;
}

// What these functions create lies in a repository, next to its key files: for the owner
// alone whatever the umask, while what exists keeps its mode.
TEST(RepositoryFileModes, NewFilesAre0400AndNewFolders0700WhateverTheUmask) {
  // lstat does not follow links, and the mask 07777 drops the file type but keeps the permission,
  // set-id and sticky bits.
  const auto modeOf = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // The system takes the umask bits away from the mode asked for at creation: under 0277 a folder
  // of 0700 would come out as 0500, and under 0777 as 0. Asking for the right mode is therefore
  // not enough to pass here.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test::TempDir dir;
    fs::create_directory(dir / "existing");
    fs::permissions(dir / "existing", fs::perms(0755));
    // The umask belongs to the whole process. Results are kept in variables and asserted after it
    // is set back, because an ASSERT that returned in between would leave it changed for later
    // tests.
    const mode_t old = ::umask(mask);

    const VoidResult made = ensureDirectory((dir / "existing" / "a" / "b").string());
    bool created = false;
    platform::FileSystem& files = platform::FileSystem::real();
    // Joining an empty name leaves a slash at the end of the path, which must not hide that c is
    // new.
    const int again = files.createFolders((dir / "existing" / "a" / "c" / "").string(), &created,
                                        platform::Sharing::Owner);
    // Starts as true so that the check below proves the call sets it to false for an existing
    // folder.
    bool createdTwice = true;
    files.createFolders((dir / "existing" / "a" / "c").string(), &createdTwice,
                        platform::Sharing::Owner);
    const std::string file = (dir / "existing" / "a" / "b" / "key").string();
    const VoidResult written = writeFileAtomic(file, toBytes("first"));
    // Replaced, not written in place: a file of mode 0400 is never opened for writing again.
    const VoidResult replaced = writeFileAtomic(file, toBytes("second"));
    ::umask(old);

    ASSERT_TRUE(made.ok) << made.error.message;
    EXPECT_EQ(again, 0);
    EXPECT_TRUE(created);
    EXPECT_FALSE(createdTwice);
    ASSERT_TRUE(written.ok) << written.error.message;
    ASSERT_TRUE(replaced.ok) << replaced.error.message;
    EXPECT_EQ(readFile(file), "second");
    EXPECT_EQ(modeOf(dir / "existing"), 0755u);
    for (const char* folder : {"a", "a/b", "a/c"}) {
      EXPECT_EQ(modeOf(dir / "existing" / folder), 0700u) << folder;
    }
    EXPECT_EQ(modeOf(file), 0400u);
  }
}

TEST(ParseJsonResult, StrictParsing) {
  auto ok = parseJsonResult(toBytes(R"({"a":1})"), "Bad config", "config");
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value["a"], 1);
  // In order: text after the value, an empty document, a comment, and a comma before the closing
  // bracket.
  for (const char* text : {R"({"a":1}x)", "", "{/* c */}", "[1,]"}) {
    auto r = parseJsonResult(toBytes(text), "Bad config", "config");
    ASSERT_FALSE(r.ok) << text;
    EXPECT_EQ(r.error.code, CorruptData);
    EXPECT_EQ(r.error.message, "Bad config");
    EXPECT_EQ(r.error.detail.rfind("config: ", 0), 0u) << r.error.detail;
  }
}

TEST(MakeIoError, DetailCarriesPathAndSystemText) {
  ResticError e = makeIoError("Failed to read file", "/some/path", ENOENT);
  EXPECT_EQ(e.code, IoError);
  EXPECT_EQ(e.message, "Failed to read file");
  // The system's text stands alone here, without the "(errno=...)" that the details of
  // writeFileAtomic carry.
  EXPECT_EQ(e.detail, "/some/path: No such file or directory");
  // Error number 0 adds no system text, so the detail is the bare path with no colon after it.
  EXPECT_EQ(makeIoError("m", "/p", 0).detail, "/p");
}

}  // namespace
}  // namespace brimlow
