// Restore against restic as the peer: a snapshot restic takes of a fixture tree (hard links, a
// dangling link, read-only, executable and setuid files, extended attributes of files and
// folders, times with nanoseconds) restores through our engine exactly as the tree was, and so does our own
// snapshot of the same tree.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/DirectBackupOptions.h"
#include "core/ResticCredentialVault.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "tests/interop/ResticPeer.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

// Fills a temporary folder with a fixture tree, takes a snapshot of it, restores that through
// ResticRepositoryAccessor and compares scans of the source and the restored folder. SetUp
// prepares the tree and the vault before each case; the cases differ in who creates the repository
// and takes the snapshot. The peer gets the password as these UTF-8 bytes and the vault gets it as
// UTF-16 text, so both literals must spell the same characters.
const char* const kPassword = "restore \xE2\x80\x94 p\xC3\xA4ss";

// Sets the last-write time of the entry itself (links are not followed).
void setTime(const fs::path& path, int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The inodes of a tree as groups of paths, so that two trees can be compared by shape.
std::set<std::set<std::string>> hardLinkGroups(const std::map<std::string, RestoredEntry>& tree) {
  // Inode numbers differ between a tree and its restored copy, so only the grouping can be
  // compared. Paths sharing an inode collect in one set, and files with a single name are dropped
  // below.
  std::map<uint64_t, std::set<std::string>> byInode;
  for (const auto& [path, entry] : tree) {
    if (entry.type == "file") byInode[entry.inode].insert(path);
  }
  std::set<std::set<std::string>> groups;
  for (const auto& [inode, paths] : byInode) {
    if (paths.size() > 1) groups.insert(paths);
  }
  return groups;
}

class RestoreInteropTest : public ::testing::Test {
 protected:
  // The standard fixture must come before addExtras, which changes folders it expects to exist,
  // such as "nested/level two". The vault entry is stored under the same path that config() hands
  // to the accessor.
  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    source = dir / "tree";
    writeStandardFixture(source);
    addExtras();
    vault->storePassword(repoPath(), u"restore \u2014 p\u00e4ss");
  }

  void addExtras() {
    fs::create_directories(source / "links" / "deeper");
    writeFile(source / "links" / "one", "linked three times\n");
    fs::create_hard_link(source / "links" / "one", source / "links" / "deeper" / "two");
    // The three names lie in three different folders, so restoring the group takes links across
    // folders.
    fs::create_hard_link(source / "links" / "one", source / "three");
    fs::create_symlink("missing/target", source / "dangling");
    writeFile(source / "read only.txt", "do not change\n");
    fs::permissions(source / "read only.txt", fs::perms::owner_read | fs::perms::group_read);
    writeFile(source / "tool.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(source / "tool.sh", fs::perms(0755));
    writeFile(source / "suid", "special bits\n");
    // Set after the content is written, because a write can clear the setuid bit.
    ASSERT_EQ(::chmod((source / "suid").c_str(), 04755), 0);
    fs::permissions(source / "nested" / "level two", fs::perms(0750));

    streamsSupported = userAttributesSupported(dir.path());
    if (streamsSupported) {
      // Holds each byte value once, zero included, so a value cut at the first zero byte or
      // treated as text would show up in the comparison.
      std::string everyByte(256, '\0');
      for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<char>(i);
      writeFile(source / "streams.txt", "a file with extended attributes\n");
      ASSERT_TRUE(setAttribute(source / "streams.txt", "user.ads.Zone.Identifier",
                               "[ZoneTransfer]\r\nZoneId=3\r\n"));
      ASSERT_TRUE(setAttribute(source / "streams.txt", "user.ads.empty", ""));
      ASSERT_TRUE(setAttribute(source / "streams.txt", "user.xdg.origin.url",
                               "https://example.org/streams.txt"));
      ASSERT_TRUE(setAttribute(source / "streams.txt", "user.empty", ""));
      ASSERT_TRUE(setAttribute(source / "streams.txt", "user.binary", everyByte));
      ASSERT_TRUE(setAttribute(source / "nested", "user.comment", "a folder's note"));
    }

    // Distinct times to the nanosecond, folders last so that nothing moves them afterwards.
    int64_t seconds = 1700000000;
    long fraction = 1;
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(source);
         it != fs::recursive_directory_iterator(); ++it) {
      // is_directory() follows links, so a link to a folder needs the second test to be timed as a
      // link.
      if (it->is_directory() && !it->is_symlink()) {
        folders.push_back(it->path());
      } else {
        // The first entry gets 1700003600 s and 123458 ns. The nanoseconds must stay below one
        // billion, which holds for up to 8099 entries. Hard-linked names share one inode, so the
        // last one visited sets the time for all of them.
        setTime(it->path(), seconds += 3600, fraction += 123457);
      }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      setTime(*it, seconds += 3600, fraction += 123457);
    }
  }

  fs::path repoPath() const { return dir / "repo"; }
  RepositoryConfig config() const { return RepositoryConfig{repoPath().native(), ""}; }

  // The contents of rootFolder land directly in target, without a folder of that name in between,
  // so target can be compared with the source root.
  VoidResult restoreThroughAccessor(const std::string& snapshot, const fs::path& target,
                                    const std::string& rootFolder) {
    ResticRepositoryAccessor accessor(vault);
    return accessor.restoreSnapshot(config(), snapshot, target.native(), {}, {}, "overwrite", {},
                                    {}, false, rootFolder);
  }

  // The restored tree matches the source in names, types, contents, link targets, permission
  // bits, times, owners, hard-link groups and the extended attributes of the user namespace.
  void expectSameTree(const fs::path& restoredRoot, bool compareLinkTimes) {
    auto expected = scanTree(source);
    auto actual = scanTree(restoredRoot);
    EXPECT_EQ(hardLinkGroups(actual), hardLinkGroups(expected));
    // Comparing with the fixed group as well proves that the source really had its hard links; two
    // trees without any would also be equal.
    const std::set<std::set<std::string>> three = {{"links/deeper/two", "links/one", "three"}};
    EXPECT_EQ(hardLinkGroups(actual), three);
    for (auto* tree : {&expected, &actual}) {
      for (auto& [path, entry] : *tree) {
        entry.inode = 0;
        // Clearing the time on both sides makes the later comparison 0 against 0 for links.
        if (entry.type == "symlink" && !compareLinkTimes) entry.mtimeNs = 0;
      }
    }
    std::set<std::string> expectedNames, actualNames;
    for (const auto& [path, entry] : expected) expectedNames.insert(path);
    for (const auto& [path, entry] : actual) actualNames.insert(path);
    // Must stop here on a difference, since actual.at(path) below throws for a missing name.
    ASSERT_EQ(actualNames, expectedNames);
    for (const auto& [path, entry] : expected) {
      const RestoredEntry& got = actual.at(path);
      EXPECT_EQ(got.type, entry.type) << path;
      // EXPECT_TRUE keeps whole file contents out of the failure message, which EXPECT_EQ would
      // print.
      EXPECT_TRUE(got.content == entry.content) << path;
      EXPECT_EQ(got.target, entry.target) << path;
      EXPECT_EQ(got.mode, entry.mode) << path;
      EXPECT_EQ(got.mtimeNs, entry.mtimeNs) << path;
      EXPECT_EQ(got.uid, entry.uid) << path;
      EXPECT_EQ(got.gid, entry.gid) << path;
      EXPECT_EQ(got.streams, entry.streams) << path;
    }
    if (streamsSupported) {
      // These counts match the attributes set in addExtras, five on the file and one on the
      // folder, and catch a scan that reads none on either side.
      EXPECT_EQ(actual.at("streams.txt").streams.size(), 5u);
      EXPECT_EQ(actual.at("nested").streams.size(), 1u);
    }
  }

  TempDir dir;
  fs::path source;
  ResticPeer peer{kPassword};
  std::shared_ptr<ResticCredentialVault> vault = std::make_shared<ResticCredentialVault>();
  bool streamsSupported = false;
};

TEST_F(RestoreInteropTest, ASnapshotResticTookRestoresExactly) {
  ASSERT_TRUE(peer.init(repoPath()).ok);
  auto snapshot = peer.backup(repoPath(), source);
  ASSERT_TRUE(snapshot.ok) << snapshot.error.message << " " << snapshot.error.detail;
  const fs::path target = dir / "restored";
  VoidResult restored = restoreThroughAccessor(snapshot.value, target, "tree");
  ASSERT_TRUE(restored.ok) << restored.error.message << " " << restored.error.detail;
  expectSameTree(target, true);
  // Comes last so that everything else is still checked; a case that has already failed stays
  // failed despite the skip.
  if (!streamsSupported) GTEST_SKIP() << "extended attributes not checked: no user xattrs here";
}

TEST_F(RestoreInteropTest, OurOwnSnapshotRestoresExactly) {
  ResticRepositoryAccessor accessor(vault);
  ASSERT_TRUE(accessor.initRepository(config()).ok);
  // The snapshot path "/tree" is what the restore below selects as "tree".
  auto backup = accessor.backupDirect(config(), source.native(), "/tree", DirectBackupOptions{});
  ASSERT_TRUE(backup.ok) << backup.error.message << " " << backup.error.detail;
  // Lets restic judge the repository before our own restore reads it, as a mistake shared by our
  // writer and reader would cancel out in the comparison. It also shows that the vault's password
  // equals kPassword.
  ASSERT_TRUE(peer.check(repoPath(), true).ok());

  const fs::path target = dir / "restored";
  VoidResult restored = restoreThroughAccessor(backup.value.snapshotId, target, "tree");
  ASSERT_TRUE(restored.ok) << restored.error.message << " " << restored.error.detail;
  // Our snapshots record a link's time as its target's, so link times are not compared.
  expectSameTree(target, false);
  if (!streamsSupported) GTEST_SKIP() << "extended attributes not checked: no user xattrs here";
}

}  // namespace
}  // namespace brimlow::test
