/*
 * Checks how the user's key file and data folder are created, protected and refused, and how a
 * folder tree is removed. The fixture points the key folder into a new temporary folder, so
 * loading a key never touches the real one. Tests then let loadUserKey create the file, look at
 * its mode or change it, and load again. The data folder tests set an override or XDG_DATA_HOME
 * and check the path and permissions that result. Two tests depend on the effective user: one
 * needs root, the other drops root's rights in a child process.
 */
#include "platform/UserKeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DataFolder.h"
#include "tests/support/TestSupport.h"

namespace brimlow::platform {
namespace {

namespace fs = std::filesystem;

class UserKeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brimlow-key-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Neither "config" nor "brimlow" exists yet, so the first creating load has to make the
    // folders as well.
    setUserKeyFolder(root_ / "config" / "brimlow");
  }
  void TearDown() override {
    // The setting belongs to the process and not to the fixture, so it would otherwise still name
    // the removed folder in later tests.
    setUserKeyFolder({});
    fs::remove_all(root_);
  }
  fs::path keyFile() const { return root_ / "config" / "brimlow" / "data-protection.key"; }

  fs::path root_;
};

TEST_F(UserKeyFileTest, FirstUseCreatesOnePrivateKeyThatLaterLoadsAgree) {
  UserKey missing;
  // With false as second argument a missing key is just reported and must not be created. The
  // error pointer may be null.
  EXPECT_FALSE(loadUserKey(missing, false, nullptr));

  // Several first starts at once end up with one key.
  std::vector<std::array<uint8_t, kUserKeyBytes>> keys(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector keeps its size, so no lock is needed. The
  // results are read after all threads have joined.
  for (auto& out : keys) {
    threads.emplace_back([&out] {
      UserKey key;
      std::string error;
      EXPECT_TRUE(loadUserKey(key, true, &error)) << error;
      out = key.bytes;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  // Four untouched slots would also equal one another, so the shared value must differ from the
  // one they started with.
  EXPECT_NE(keys.front(), (std::array<uint8_t, kUserKeyBytes>{}));

  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the set-ID and sticky bits, so none of those may
  // be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(keyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(keyFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UserKeyFileTest, UnsafeOrDamagedKeyFilesAreRefused) {
  struct Case {
    const char* label;
    // Changes one thing about a good key file, so that a refusal can have no other cause.
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"readable by the group", [](const fs::path& f) { fs::permissions(f, fs::perms::group_read, fs::perm_options::add); }},
      {"writable by others", [](const fs::path& f) { fs::permissions(f, fs::perms::others_write, fs::perm_options::add); }},
      {"too short", [](const fs::path& f) { fs::resize_file(f, kUserKeyBytes - 1); }},
      {"too long", [](const fs::path& f) { std::ofstream(f, std::ios::app) << 'x'; }},
      {"a symbolic link", [](const fs::path& f) {
         // The moved file keeps its content and mode; the link in its place is all that is wrong.
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.string() + ".real", f);
       }},
  };
  for (const Case& c : cases) {
    // Starts each case without the file spoiled by the one before, which would make the creating
    // load below fail.
    fs::remove_all(keyFile().parent_path());
    UserKey created;
    ASSERT_TRUE(loadUserKey(created, true, nullptr)) << c.label;
    c.spoil(keyFile());
    UserKey key;
    std::string error;
    // Creation is allowed here, yet a bad file must lead to an error and not be replaced by a new
    // key.
    EXPECT_FALSE(loadUserKey(key, true, &error)) << c.label;
    EXPECT_FALSE(error.empty()) << c.label;
    EXPECT_EQ(key.bytes, (std::array<uint8_t, kUserKeyBytes>{})) << c.label;
  }
}

TEST_F(UserKeyFileTest, KeyOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  UserKey created;
  ASSERT_TRUE(loadUserKey(created, true, nullptr));
  // The mode stays 0600, so the owner is the only thing wrong with the file.
  ASSERT_EQ(::chown(keyFile().c_str(), 4321, 4321), 0);
  UserKey key;
  std::string error;
  EXPECT_FALSE(loadUserKey(key, true, &error));
  // Looks at the reason too, so a refusal for some other cause does not pass.
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST_F(UserKeyFileTest, DataFolderOverrideIsCreatedPrivate) {
  const fs::path folder = root_ / "data" / "brimlow";
  setDataFolder(folder);
  EXPECT_EQ(dataFolder(), folder);
  // Reset before the assertions below, since a failing one leaves the test at once and would keep
  // the override for later tests.
  setDataFolder({});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The default is the user's data folder, never the executable's, and a folder an earlier version
// left open to others is narrowed (the folders above it are left alone).
TEST_F(UserKeyFileTest, DefaultDataFolderIsTheUsersOwn) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/xdg/data", "/home/me", "/xdg/data/brimlow"},
      {"relative/data", "/home/me", "/home/me/.local/share/brimlow"},  // invalid: ignored
      {"", "/home/me", "/home/me/.local/share/brimlow"},
      {std::nullopt, "/home/me", "/home/me/.local/share/brimlow"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The two values are passed in, so these rows need no change to the environment; nullopt means
    // unset.
    EXPECT_EQ(defaultDataFolder(c.xdg, c.home), c.expected) << c.xdg.value_or("<unset>");
  }

  const fs::path xdg = root_ / "xdg";
  fs::create_directories(xdg / "brimlow");
  // Set explicitly because the umask affects what create_directories gives. This folder becomes
  // 0755 and its parent 0705; afterwards the folder must be 0700 and the parent still 0705.
  fs::permissions(xdg / "brimlow", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  fs::permissions(xdg, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  test::ScopedEnv env("XDG_DATA_HOME", xdg.string());
  EXPECT_EQ(dataFolder(), xdg / "brimlow");
  EXPECT_NE(dataFolder(), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(fs::status(xdg / "brimlow").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(xdg).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
}

// A restored old version can bring read-only folders along; its private folder still goes
// whole. Root may write anywhere, so as root the check runs in a child that dropped to an
// ordinary user.
TEST_F(UserKeyFileTest, FolderTreeWithReadOnlyFoldersIsRemoved) {
  const fs::path tree = root_ / "version";
  // Returns a number instead of using assertions, because in the child only the exit status
  // reaches the parent. Each number names the step that failed, and 0 is success.
  const auto check = [&]() -> int {
    std::error_code ec;
    if (!fs::create_directories(tree / "locked" / "deeper", ec)) return 2;
    test::writeFile(tree / "locked" / "deeper" / "file.txt", std::string("old version"));
    fs::create_symlink(root_, tree / "locked" / "link-out");
    // Deleting an entry needs write permission on its folder, so removal must first give that
    // back. The file and the link have to be in place before it is taken away.
    fs::permissions(tree / "locked" / "deeper", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    if (!removeFolderTree(tree)) return 3;
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still there.
    if (fs::exists(fs::symlink_status(tree))) return 4;
    return fs::exists(root_) ? 0 : 5;  // the link was not followed
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // mkdtemp made the folder private to root, so the child could not create anything in it without
  // this.
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. _exit ends the child without running the test program's own exit handlers.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brimlow::platform
