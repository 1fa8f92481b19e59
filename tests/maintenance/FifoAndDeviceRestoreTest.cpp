// FIFOs and device nodes of a snapshot made again by the restore, with their metadata, and
// what happens when they cannot be made.

#include "maintenance/FifoAndDeviceRestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "maintenance/Restore.h"
#include "maintenance/RestoreFileContent.h"
#include "tests/maintenance/FaultyFileRestore.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FaultyFileRestore;

// These are the type bits of Go's FileMode, which the format stores in place of the bits of
// st_mode. A character device carries both the device bit and the character bit, a block device
// only the former.
constexpr uint32_t kModeNamedPipe = 1u << 25;
constexpr uint32_t kModeDevice = 1u << 26;
constexpr uint32_t kModeCharDevice = 1u << 21;

// 2024-05-01T08:00:00.123456789Z
constexpr int64_t kNodeSeconds = 1714550400;
// Digits down to the last nanosecond, so a restore that rounds to micro- or milliseconds is
// noticed.
constexpr long kNodeNanoseconds = 123456789;

// The time is written with an offset of two hours: 10:00+02:00 is the 08:00 UTC of the constants
// above, so a restore that ignores the offset is 7200 seconds out.
json specialNode(const std::string& name, const std::string& type, uint32_t mode,
                 const json& extra = json::object()) {
  json node = {{"name", name},
               {"type", type},
               {"mode", mode},
               {"mtime", "2024-05-01T10:00:00.123456789+02:00"},
               {"uid", 1234},
               {"gid", 5678}};
  // Assigned key by key, so an extra can replace a default as well as add to it: {"uid", 4321}
  // takes the place of 1234.
  for (auto it = extra.begin(); it != extra.end(); ++it) node[it.key()] = it.value();
  return node;
}

// Looks through all levels below `root`, by the restore's own rule for temporary names. The folder
// has to exist, as the iterator throws otherwise.
bool hasTempLeftovers(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (isRestoreTempName(entry.path().filename().native())) return true;
  }
  return false;
}

class FifoAndDeviceRestoreTest : public ::testing::Test {
 protected:
  // `target` is only a path at this point; no folder is made, so a test that needs something in
  // the way creates it first.
  FifoAndDeviceRestoreTest() : repo((dir / "repo").native()), build(repo), target(dir / "target") {}

  // The snapshot holding a FIFO with an attribute of root's namespace, a character and a block
  // device, and a file.
  std::string standardSnapshot() {
    // 259 is the device number 1:3 in its encoded form, 1 * 256 + 3, given as a plain number so
    // that the test does not rest on makedev alone.
    return build.finish(json::array({
        specialNode("pipe", "fifo", kModeNamedPipe | 0640,
                    {{"extended_attributes",
                      {{{"name", "trusted.note"}, {"value", base64Encode(test::toBytes("t"))}}}}}),
        specialNode("null", "chardev", kModeDevice | kModeCharDevice | 0620, {{"device", 259}}),
        specialNode("loop", "dev", kModeDevice | 0660, {{"device", makedev(7, 200)}}),
        build.file("file.txt", {"kept"}),
    }));
  }

  // Opens the repository anew for each run. Warnings go to standard output, which is captured and
  // kept in `log`; nothing may return between the two capture calls, or the output would stay
  // captured.
  VoidResult restore(const std::string& snapshot, platform::FileRestore* files = nullptr,
                     const std::string& mode = "overwrite") {
    auto repository = test::openTestRepository(repo);
    RestoreOptions options;
    options.files = files;
    testing::internal::CaptureStdout();
    VoidResult result =
        restoreSnapshot(*repository, test::restoreRequest(snapshot, target, mode), options);
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  // Uses lstat, so a link is seen as a link and not as what it points to. If the entry is missing,
  // the failure is recorded and a zeroed struct comes back, which matches no file type.
  struct stat entry(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat((target / name).c_str(), &st), 0) << name;
    return st;
  }

  test::TempDir dir;
  test::TestRepository repo;
  test::SnapshotBuilder build;
  fs::path target;
  std::string log;
};

TEST_F(FifoAndDeviceRestoreTest, FifosAndDevicesComeBackWithTheirMetadata) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes and owners need root";
  ASSERT_TRUE(restore(standardSnapshot()).ok) << log;

  struct Expected {
    const char* name;
    mode_t type;
    mode_t permissions;
    dev_t device;
  };
  const Expected cases[] = {
      {"pipe", S_IFIFO, 0640, 0},
      {"null", S_IFCHR, 0620, makedev(1, 3)},
      {"loop", S_IFBLK, 0660, makedev(7, 200)},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    const struct stat st = entry(c.name);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    // Compared exactly, as the umask must not show: with a umask of 022, a node made with 0620
    // would end up as 0600 unless its permissions were set afterwards.
    EXPECT_EQ(st.st_mode & 07777, c.permissions);
    // st_rdev has a meaning for devices only, so it is not compared for the FIFO.
    if (c.type != S_IFIFO) {
      EXPECT_EQ(st.st_rdev, c.device);
    }
    EXPECT_EQ(st.st_mtim.tv_sec, kNodeSeconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, kNodeNanoseconds);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  char value[8] = {};
  const ssize_t got = ::lgetxattr((target / "pipe").c_str(), "trusted.note", value, sizeof value);
  // Only a file system without such attributes excuses the missing value. Any other error falls to
  // the else branch, where it turns into an empty string and fails the comparison.
  if (got < 0 && errno == ENOTSUP) {
    std::cout << "[ SKIPPED  ] trusted attributes: not kept by the target's file system\n";
  } else {
    EXPECT_EQ(std::string(value, got > 0 ? static_cast<size_t>(got) : 0), "t");
  }
  EXPECT_EQ(test::readFile(target / "file.txt"), "kept");
  EXPECT_FALSE(hasTempLeftovers(target));
  EXPECT_EQ(log.find("[WARNING]"), std::string::npos) << log;
}

// Where something has the name already, the new node replaces it in one step; "never" keeps
// what is there.
TEST_F(FifoAndDeviceRestoreTest, AnEntryInTheWayIsReplacedUnlessTheModeKeepsIt) {
  const std::string snapshot =
      build.finish(json::array({specialNode("pipe", "fifo", kModeNamedPipe | 0600)}));
  for (const char* mode : {"never", "overwrite"}) {
    SCOPED_TRACE(mode);
    // Each round starts from an empty folder, so the second mode does not meet what the first one
    // left.
    fs::remove_all(target);
    fs::create_directories(target);
    test::writeFile(target / "pipe", "a file where the FIFO goes");
    ASSERT_TRUE(restore(snapshot, nullptr, mode).ok) << log;
    // Exactly one of the two types must be found: with "never" the regular file is still there,
    // with "overwrite" the FIFO is.
    const bool kept = std::string(mode) == "never";
    EXPECT_EQ(S_ISREG(entry("pipe").st_mode), kept);
    EXPECT_EQ(S_ISFIFO(entry("pipe").st_mode), !kept);
    EXPECT_FALSE(hasTempLeftovers(target));
  }
}

// A link planted where the node goes is replaced in every mode, and nothing of the node's
// metadata reaches what the link points to: it is given to the new node under its temporary
// name, never through the final one.
TEST_F(FifoAndDeviceRestoreTest, ALinkInTheWayLeadsNowhere) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::writeFile(outside / "secret", "secret");
  fs::permissions(outside / "secret", fs::perms::owner_read | fs::perms::owner_write);
  // Each piece of metadata differs from that of the file outside: 0777 against 0600, owner 4321
  // against the running user, one attribute against none. Linux does not take "user." attributes
  // on a FIFO but would on a regular file, so one that followed the link would show up there.
  const std::string snapshot = build.finish(json::array({specialNode(
      "pipe", "fifo", kModeNamedPipe | 0777,
      {{"uid", 4321},
       {"extended_attributes",
        {{{"name", "user.planted"}, {"value", base64Encode(test::toBytes("x"))}}}}})}));
  for (const char* mode : {"never", "overwrite"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(target);
    fs::create_directories(target);
    fs::create_symlink(outside / "secret", target / "pipe");
    ASSERT_TRUE(restore(snapshot, nullptr, mode).ok) << log;
    EXPECT_TRUE(S_ISFIFO(entry("pipe").st_mode));
    struct stat secret {};
    ASSERT_EQ(::stat((outside / "secret").c_str(), &secret), 0);
    EXPECT_EQ(secret.st_mode & 07777, 0600u);
    EXPECT_EQ(secret.st_uid, ::geteuid());
    EXPECT_TRUE(test::attributesOf(outside / "secret").empty());
    EXPECT_EQ(test::readFile(outside / "secret"), "secret");
  }
}

// A node that cannot be made (a device without the privilege, a file system without FIFOs) is
// a warning naming it; the restore goes on with everything else and succeeds.
TEST_F(FifoAndDeviceRestoreTest, ANodeThatCannotBeMadeIsAWarningNamingIt) {
  // EPERM is what mknod gives without the privilege, and its system text, "Operation not
  // permitted", is what the warnings below must end with.
  FaultyFileRestore files(FaultyFileRestore::Step::CreateNode, EPERM);
  ASSERT_TRUE(restore(standardSnapshot(), &files).ok) << log;
  // One attempt for each of the pipe, the character device and the block device: a failed node is
  // not tried again and does not keep the next from being tried.
  EXPECT_EQ(files.calls(FaultyFileRestore::Step::CreateNode), 3);
  for (const auto& [what, name] : {std::pair{"FIFO", "pipe"},
                                   {"character device", "null"},
                                   {"block device", "loop"}}) {
    EXPECT_NE(log.find(std::string("[WARNING] restoreTreeRecursive: ") + what + " '" +
                       (target / name).string() + "' not restored: Operation not permitted"),
              std::string::npos)
        << log;
    // Asks about the entry itself without following a link, so even a dangling link under this
    // name would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / name)));
  }
  // The file comes after the three failed nodes in the snapshot's list and must still be restored
  // in full.
  EXPECT_EQ(test::readFile(target / "file.txt"), "kept");
  EXPECT_FALSE(hasTempLeftovers(target));
}

}  // namespace
}  // namespace brimlow
