/*
 * Checks the calls that read an entry's status, extended attributes and link target against real
 * files in a temporary folder. A table test comes first and needs no files, since it derives
 * attribute flags from a mode and a name. The other tests create entries with plain system calls,
 * ask one FileMetadata object about them and compare the answers with what was set. Its status,
 * listing and reading calls return 0 or an errno value and fill their result through a pointer, so
 * the code is checked before the output. One test asks the same questions through an open folder's
 * handle and by path, and expects equal answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "tests/support/TestSupport.h"

namespace brimlow::platform {
namespace {

// The flags add up, except that Normal stands for having no other flag: a pipe with mode 0644
// gives Normal, while the same pipe with 0444 gives Readonly alone. A leading dot hides a name,
// but "." and ".." are exempt.
TEST(DeriveFileAttributes, FollowsModeAndName) {
  struct Case {
    uint32_t mode;
    const char* name;
    uint32_t expected;
  };
  const Case cases[] = {
      {S_IFREG | 0644, "report.txt", kFileAttributeArchive},
      {S_IFREG | 0444, "report.txt", kFileAttributeArchive | kFileAttributeReadonly},
      // Only the owner's write bit counts.
      {S_IFREG | 0466, "report.txt", kFileAttributeArchive | kFileAttributeReadonly},
      {S_IFREG | 0200, "report.txt", kFileAttributeArchive},
      {S_IFREG | 0644, ".profile", kFileAttributeArchive | kFileAttributeHidden},
      {S_IFDIR | 0755, "docs", kFileAttributeDirectory},
      {S_IFDIR | 0555, ".git",
       kFileAttributeDirectory | kFileAttributeReadonly | kFileAttributeHidden},
      {S_IFDIR | 0755, ".", kFileAttributeDirectory},
      {S_IFDIR | 0755, "..", kFileAttributeDirectory},
      {S_IFLNK | 0777, "link", kFileAttributeReparsePoint},
      {S_IFIFO | 0644, "pipe", kFileAttributeNormal},
      {S_IFIFO | 0444, "pipe", kFileAttributeReadonly},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deriveFileAttributes(c.mode, c.name), c.expected)
        << c.name << " mode " << std::oct << c.mode;
  }
}

// GoogleTest builds a new fixture object for each test, so no test sees the entries another one
// made.
class RealFileMetadata : public ::testing::Test {
 protected:
  FileMetadata& meta = FileMetadata::real();
  test::TempDir dir;

  // Sets access and write time alike. With the default flags a symbolic link is followed and its
  // target's times change. ASSERT_EQ leaves this helper only, so after a failure the calling test
  // still runs on.
  static void setTimes(const std::filesystem::path& path, int64_t sec, long nsec, int flags = 0) {
    struct timespec times[2] {};
    times[0].tv_sec = times[1].tv_sec = sec;
    times[0].tv_nsec = times[1].tv_nsec = nsec;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
  }

  bool xattrsSupported() { return test::userAttributesSupported(dir.path()); }

  // Takes the full attribute name, with its "user." prefix, just as the listing returns it.
  static void setAttribute(const std::filesystem::path& path, const std::string& attribute,
                           const std::string& value) {
    ASSERT_TRUE(test::setAttribute(path, attribute, value)) << attribute << ": " << errnoText(errno);
  }

  // The listing's names of the user namespace, sorted: a system may show others of its own
  // (security labels) beside them.
  std::vector<std::string> userAttributes(const std::filesystem::path& path, bool follow) {
    std::vector<std::string> names;
    // This has to be EXPECT_EQ: the ASSERT macros return without a value and do not compile in a
    // function that returns a vector.
    EXPECT_EQ(meta.listAttributes(path, follow, &names), 0) << path;
    std::vector<std::string> user;
    for (const std::string& name : names) {
      // Searching backwards from position 0 can match at the very start only, so this is a prefix
      // test.
      if (name.rfind("user.", 0) == 0) user.push_back(name);
    }
    // The system lists attributes in no promised order, so the names are sorted before tests
    // compare them with a fixed list.
    std::sort(user.begin(), user.end());
    return user;
  }
};

TEST_F(RealFileMetadata, StatusOfAFileKeepsModeOwnerIdentityAndNanoseconds) {
  std::filesystem::path file = dir / "data.bin";
  test::writeFile(file, "twelve bytes");
  // The leading 4 is the set-user-ID bit. It checks that the status keeps the special bits and not
  // just the nine permission bits.
  ASSERT_EQ(::chmod(file.c_str(), 04754), 0);
  // This must come after the write, which would otherwise set the last-write time to now.
  setTimes(file, 1709298309, 123456789);  // 2024-03-01T13:05:09.123456789Z

  FileStatus status;
  ASSERT_EQ(meta.status(file, true, &status), 0);
  // A direct stat serves as the reference for values the test cannot know beforehand. The group is
  // among them, because a new file may take its folder's group instead of the process's.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(status.mode, S_IFREG | 04754u);
  EXPECT_EQ(status.uid, ::geteuid());
  EXPECT_EQ(status.gid, st.st_gid);
  EXPECT_EQ(status.deviceId, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(status.inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(status.linkCount, 1u);
  EXPECT_EQ(status.size, 12u);
  // 100-ns ticks, the last two nanosecond digits beside them (dropped, not rounded).
  EXPECT_EQ(status.lastWriteTime, 133537719091234567LL);
  // 123456789 ns is 1234567 whole ticks of 100 ns, with 89 ns left over. The ticks end
  // lastWriteTime and the rest is kept here.
  EXPECT_EQ(status.lastWriteSubTick, 89u);
  // Joins both parts again: 1234567 * 100 + 89 gives back 123456789, so no precision is lost on
  // the way through ticks.
  const struct timespec instant = lastWriteInstant(status);
  EXPECT_EQ(instant.tv_sec, 1709298309);
  EXPECT_EQ(instant.tv_nsec, 123456789);
  EXPECT_EQ(status.fileAttributes, kFileAttributeArchive);
  // The file was born now; its last-write time was set into the past.
  if (status.creationTime) {
    EXPECT_GT(*status.creationTime, status.lastWriteTime);
  }
}

TEST_F(RealFileMetadata, HardLinksShareTheirIdentity) {
  std::filesystem::path first = dir / "first";
  std::filesystem::path second = dir / "second";
  test::writeFile(first, "shared");
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);

  FileStatus a, b;
  ASSERT_EQ(meta.status(first, true, &a), 0);
  ASSERT_EQ(meta.status(second, true, &b), 0);
  // Both names lead to one inode, so each reports the count of 2. Inode numbers are unique within
  // one device only, which is why identity needs the device id as well.
  EXPECT_EQ(a.linkCount, 2u);
  EXPECT_EQ(b.linkCount, 2u);
  EXPECT_EQ(a.inode, b.inode);
  EXPECT_EQ(a.deviceId, b.deviceId);
}

TEST_F(RealFileMetadata, LinksAreFollowedOnlyWhenAsked) {
  std::filesystem::path target = dir / "target";
  std::filesystem::create_directory(target);
  // A fixed time on the target makes it recognisable: a followed status must show this time,
  // whereas the link itself was created just now.
  setTimes(target, 1600000000, 0);
  std::filesystem::path link = dir / ".link";
  // The relative target is resolved from the folder that holds the link, so it reaches the
  // directory made above.
  std::filesystem::create_directory_symlink("target", link);
  std::filesystem::path dangling = dir / "dangling";
  std::filesystem::create_symlink("missing", dangling);

  FileStatus followed, own;
  ASSERT_EQ(meta.status(link, true, &followed), 0);
  EXPECT_TRUE(S_ISDIR(followed.mode));
  EXPECT_EQ(followed.lastWriteTime, 1600000000LL * kTicksPerSecond + kFileTimeUnixEpoch);
  // The name is the link's own, so the target is hidden as seen through it.
  EXPECT_EQ(followed.fileAttributes, kFileAttributeDirectory | kFileAttributeHidden);
  ASSERT_EQ(meta.status(link, false, &own), 0);
  EXPECT_TRUE(S_ISLNK(own.mode));
  EXPECT_EQ(own.size, 6u);  // the target's length
  EXPECT_EQ(own.fileAttributes, kFileAttributeReparsePoint | kFileAttributeHidden);

  // Following a dangling link fails like a missing file, while the link itself still has a status.
  EXPECT_EQ(meta.status(dangling, true, &followed), ENOENT);
  ASSERT_EQ(meta.status(dangling, false, &own), 0);
  EXPECT_TRUE(S_ISLNK(own.mode));
}

TEST_F(RealFileMetadata, LinkTargetsKeepTheirBytes) {
  struct Case {
    const char* label;
    std::string target;
  };
  const Case cases[] = {
      {"plain", "sub/file.txt"},
      {"not UTF-8", std::string("caf\xe9/\xff\xfe", 7)},
      {"longer than the first buffer", std::string(1000, 'x')},
  };
  for (const Case& c : cases) {
    // The label doubles as the link's file name, so labels must be distinct and free of slashes.
    std::filesystem::path link = dir / c.label;
    // symlink stores the text without looking at it, so the target need not exist or be valid
    // UTF-8.
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0) << c.label;
    std::string read;
    ASSERT_EQ(meta.readLinkTarget(link, &read), 0) << c.label;
    EXPECT_EQ(read, c.target) << c.label;
  }

  std::filesystem::path file = dir / "file";
  test::writeFile(file, "");
  std::string read;
  // A file that exists but is not a link gives EINVAL, which callers can tell apart from the
  // ENOENT of a missing entry.
  EXPECT_EQ(meta.readLinkTarget(file, &read), EINVAL);
}

TEST_F(RealFileMetadata, EveryCallReportsAMissingEntry) {
  std::filesystem::path missing = dir / "missing";
  FileStatus status;
  std::vector<std::string> names;
  std::vector<uint8_t> content;
  std::string target;
  EXPECT_EQ(meta.status(missing, true, &status), ENOENT);
  EXPECT_EQ(meta.status(missing, false, &status), ENOENT);
  EXPECT_EQ(meta.listAttributes(missing, true, &names), ENOENT);
  // A missing file is ENOENT, unlike a missing attribute on an existing file, which is ENODATA.
  EXPECT_EQ(meta.readAttribute(missing, true, "user.s", &content), ENOENT);
  EXPECT_EQ(meta.readLinkTarget(missing, &target), ENOENT);
}

// A walk looks entries up from their open folder; what it learns must not depend on that.
TEST_F(RealFileMetadata, AnEntryOfAnOpenFolderIsAnsweredAsByItsWholePath) {
  std::filesystem::path folder = dir / "folder";
  std::filesystem::create_directory(folder);
  test::writeFile(folder / ".hidden", "data");
  ASSERT_EQ(::chmod((folder / ".hidden").c_str(), 0444), 0);
  std::filesystem::create_directory(folder / "sub");
  std::filesystem::create_directory_symlink("sub", folder / "to-sub");
  std::filesystem::create_symlink("missing", folder / "dangling");
  // Without attribute support the test still runs, and just the checks that need a stored
  // attribute are left out.
  const bool attributes = xattrsSupported();
  if (attributes) setAttribute(folder / ".hidden", "user.note", "n");

  const int handle = meta.openFolder(folder);
  // openFolder returns the descriptor itself, so its failure is a negative number with the reason
  // in errno.
  ASSERT_GE(handle, 0) << errnoText(errno);
  for (const char* name : {".hidden", "sub", "to-sub", "dangling", "missing"}) {
    const std::filesystem::path entry = folder / name;
    for (const bool follow : {true, false}) {
      FileStatus byPath, inFolder;
      const int pathErr = meta.status(entry, follow, &byPath);
      // The two codes are compared with each other and not with 0, so failures must agree too:
      // "missing" fails both ways, "dangling" only when followed.
      ASSERT_EQ(meta.statusIn(handle, entry, follow, &inFolder), pathErr) << name << follow;
      if (pathErr == 0) {
        EXPECT_EQ(inFolder.mode, byPath.mode) << name << follow;
        EXPECT_EQ(inFolder.inode, byPath.inode) << name << follow;
        EXPECT_EQ(inFolder.size, byPath.size) << name << follow;
        EXPECT_EQ(inFolder.lastWriteTime, byPath.lastWriteTime) << name << follow;
        EXPECT_EQ(inFolder.lastWriteSubTick, byPath.lastWriteSubTick) << name << follow;
        EXPECT_EQ(inFolder.fileAttributes, byPath.fileAttributes) << name << follow;
      }
      std::vector<std::string> pathNames, folderNames;
      const int listErr = meta.listAttributes(entry, follow, &pathNames);
      // The listing may fail on some entries or file systems; what counts is that both ways fail
      // with the same code.
      ASSERT_EQ(meta.listAttributesIn(handle, entry, follow, &folderNames), listErr)
          << name << follow;
      if (listErr == 0) {
        EXPECT_EQ(folderNames, pathNames) << name << follow;
      }
    }
  }
  // Two empty lists would have passed the loop, so this makes sure that the handle really finds a
  // stored name. It searches instead of comparing the whole list, as the system may add names.
  if (attributes) {
    std::vector<std::string> names;
    ASSERT_EQ(meta.listAttributesIn(handle, folder / ".hidden", true, &names), 0);
    EXPECT_NE(std::find(names.begin(), names.end(), "user.note"), names.end());
  }
  // No folder: the whole path answers.
  FileStatus status;
  ASSERT_EQ(meta.statusIn(-1, folder / ".hidden", true, &status), 0);
  EXPECT_EQ(status.size, 4u);
  meta.closeFolder(handle);
  // F_GETFD fails on a closed descriptor. Nothing may open a file between the two calls, or the
  // number could be in use again.
  EXPECT_EQ(::fcntl(handle, F_GETFD), -1);
}

TEST_F(RealFileMetadata, AttributesAreListedAndReadByTheirFullNames) {
  if (!xattrsSupported()) GTEST_SKIP() << "no user extended attributes in " << dir.str();
  // A name that is not UTF-8 reaches the same file.
  std::filesystem::path file = dir / std::string("download\xff.exe");
  test::writeFile(file, "MZ");
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  setAttribute(file, "user.ads.Zone.Identifier", zone);
  setAttribute(file, "user.empty", "");
  // The literal is split before "de" because a hex escape takes in every hex digit that follows,
  // and d and e are such digits. The value needs its explicit length, since its first byte is
  // zero.
  setAttribute(file, "user.\xc3\xbcnic\xc3\xb6" "de", std::string("\0\xff", 2));
  setAttribute(file, "user.xdg.origin.url", "https://example.org/download.exe");

  // std::string compares bytes as unsigned, so the name that goes on with 0xc3 sorts after
  // "user.xdg.origin.url".
  EXPECT_EQ(userAttributes(file, true),
            (std::vector<std::string>{"user.ads.Zone.Identifier", "user.empty",
                                      "user.xdg.origin.url", "user.\xc3\xbcnic\xc3\xb6" "de"}));

  std::vector<uint8_t> value;
  ASSERT_EQ(meta.readAttribute(file, true, "user.ads.Zone.Identifier", &value), 0);
  EXPECT_EQ(std::string(value.begin(), value.end()), zone);
  // Old content in the output shows that reading an empty attribute clears it and does not just
  // leave it alone.
  value = {1, 2, 3};
  ASSERT_EQ(meta.readAttribute(file, true, "user.empty", &value), 0);
  EXPECT_TRUE(value.empty());
  ASSERT_EQ(meta.readAttribute(file, true, "user.\xc3\xbcnic\xc3\xb6" "de", &value), 0);
  EXPECT_EQ(value, (std::vector<uint8_t>{0x00, 0xff}));
  EXPECT_EQ(meta.readAttribute(file, true, "user.comment", &value), ENODATA);

  // A folder has its own.
  std::filesystem::path folder = dir / "folder";
  std::filesystem::create_directory(folder);
  setAttribute(folder, "user.folder", "f");
  EXPECT_EQ(userAttributes(folder, true), std::vector<std::string>{"user.folder"});

  // Through a link: following reads the target's attributes; the link itself has none.
  std::filesystem::path link = dir / "link";
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(userAttributes(link, true).size(), 4u);
  ASSERT_EQ(meta.readAttribute(link, true, "user.ads.Zone.Identifier", &value), 0);
  EXPECT_EQ(std::string(value.begin(), value.end()), zone);
  EXPECT_TRUE(userAttributes(link, false).empty());
  // Just a failure is required here; the exact error code is left open.
  EXPECT_NE(meta.readAttribute(link, false, "user.ads.Zone.Identifier", &value), 0);

  std::filesystem::path bare = dir / "bare";
  test::writeFile(bare, "");
  EXPECT_TRUE(userAttributes(bare, true).empty());
}

}  // namespace
}  // namespace brimlow::platform
