/*
 * Checks how file metadata becomes the values stored for a backup entry: times, modes, owners,
 * generic attributes, hard link keys, extended attributes and link targets. Most tests prepare
 * real entries in a temporary folder, call one reader and compare its result or JSON dump with the
 * exact expected value. Where a state is hard to produce on a real disk, such as a refused status
 * or a huge inode number, a FakeFileMetadata keyed by path is filled first and passed to the
 * reader. Several tests also fix what a link means: the entry itself or the target it leads to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "backup/MetadataCapture.h"
#include "core/Encoding.h"
#include "platform/FileMetadata.h"
#include "tests/support/FakeFileMetadata.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

using nlohmann::json;

class MetadataCaptureTest : public ::testing::Test {
 protected:
  // The expected time text ends in Z, so the zone is fixed here instead of being left to the
  // machine's setting.
  test::ScopedEnv tz{"TZ", "UTC"};
  test::TempDir dir;

  std::string file(const std::string& name, const std::string& content = "") {
    test::writeFile(dir / name, content);
    return (dir / name).native();
  }

  // Sets access and modification time to the same instant. Pass AT_SYMLINK_NOFOLLOW to change a
  // link itself; with flags 0 its target is changed. A failed assertion here returns only from
  // this helper, so the calling test goes on.
  static void setTimes(const std::string& path, int64_t sec, long nsec, int flags = 0) {
    struct timespec times[2] {};
    times[0].tv_sec = times[1].tv_sec = sec;
    times[0].tv_nsec = times[1].tv_nsec = nsec;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
  }

  // Depends on the file system that holds the temporary folder, so tests that set real attributes
  // ask first and skip if there is no support.
  bool xattrsSupported() { return test::userAttributesSupported(dir.path()); }
};

// --- times ----------------------------------------------------------------------------------

TEST_F(MetadataCaptureTest, FileTimeKeepsNanosecondsAndFollowsLinks) {
  std::string target = file("target");
  // 1709298309 seconds is 2024-03-01T13:05:09 UTC, and the nanoseconds must come back as all nine
  // digits.
  setTimes(target, 1709298309, 123456789);
  std::filesystem::path link = dir / "link";
  std::filesystem::create_symlink("target", link);
  // The link gets a different time of its own, in 2001, so reading the link instead of its target
  // would show up in the loop below.
  setTimes(link.native(), 1000000000, 0, AT_SYMLINK_NOFOLLOW);

  for (const std::filesystem::path& path : {std::filesystem::path(target), link}) {
    ResticResult<std::string> time = readFileTime(path);
    ASSERT_TRUE(time.ok) << path << ": " << time.error.detail;
    EXPECT_EQ(time.value, "2024-03-01T13:05:09.123456789Z") << path;
  }
}

TEST_F(MetadataCaptureTest, FileTimeFailureIsAnIoError) {
  // Reading follows the link and finds no target, yet the expected detail names the link that was
  // asked for, not "missing".
  std::filesystem::path dangling = dir / "dangling";
  std::filesystem::create_symlink("missing", dangling);
  std::filesystem::path missing = dir / "missing";
  test::FakeFileMetadata denied;
  // The refusal is faked because permission bits would not stop a test running as root.
  denied.at("/locked/file").statusError = EACCES;

  struct Case {
    std::filesystem::path path;
    platform::FileMetadata* meta;
    std::string detail;
  };
  const Case cases[] = {
      {dangling, nullptr, dangling.native() + ": No such file or directory"},
      {missing, nullptr, missing.native() + ": No such file or directory"},
      {"/locked/file", &denied, "/locked/file: Permission denied"},
  };
  for (const Case& c : cases) {
    ResticResult<std::string> time = readFileTime(c.path, c.meta);
    ASSERT_FALSE(time.ok) << c.path;
    EXPECT_EQ(time.error.code, IoError);
    EXPECT_EQ(time.error.message, "Failed to read file metadata");
    EXPECT_EQ(time.error.detail, c.detail);
  }
}

// --- mode and owner -------------------------------------------------------------------------

TEST_F(MetadataCaptureTest, ModesCarryTheRealPermissionAndSpecialBits) {
  // The expected column is the stored number: 0644 is 6*64 + 4*8 + 4 = 420. Setuid, setgid and
  // sticky are expected as the kNodeMode constants, combined with the nine permission bits.
  struct Case {
    bool directory;
    mode_t permissions;
    uint32_t expected;
  };
  const Case cases[] = {
      {false, 0644, 420},
      {false, 0444, 292},
      {false, 0600, 384},
      {false, 04755, kNodeModeSetuid | 0755},
      {false, 02750, kNodeModeSetgid | 0750},
      {true, 0755, 493},
      {true, 0555, 365},
      {true, 01777, kNodeModeSticky | 0777},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::filesystem::path path = dir / ("entry" + std::to_string(n++));
    if (c.directory) {
      std::filesystem::create_directory(path);
    } else {
      test::writeFile(path, "");
    }
    // chmod sets the bits exactly, while those given at creation would be reduced by the process's
    // umask.
    ASSERT_EQ(::chmod(path.c_str(), c.permissions), 0);
    std::filesystem::directory_entry entry(path);
    EXPECT_EQ(c.directory ? dirModeFor(entry) : fileModeFor(entry), c.expected)
        << std::oct << c.permissions;
  }

  // Links are followed: the mode is the target's.
  std::string target = file("target");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  std::filesystem::create_symlink("target", dir / "link");
  // 416 is 0640, the target's mode. Linux reports 0777, or 511, for a link itself.
  EXPECT_EQ(fileModeFor(std::filesystem::directory_entry(dir / "link")), 416u);

  // An unreadable status gives the writable modes.
  std::filesystem::directory_entry gone(dir / "gone");
  // 438 is 0666 for a file and 511 is 0777 for a folder. Neither call reports a failure to the
  // caller.
  EXPECT_EQ(fileModeFor(gone), 438u);
  EXPECT_EQ(dirModeFor(gone), 511u);
}

// The second argument of readNodeOwner selects the link itself when true and its target when
// false.
TEST_F(MetadataCaptureTest, OwnerIsTheLinksOrTheTargets) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::string target = file("target");
  // The four ids all differ, so a mix-up of user with group, or of link with target, cannot pass.
  ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  std::string link = (dir / "link").native();
  ASSERT_EQ(::symlink("target", link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 4321, 8765), 0);

  NodeOwner followed = readNodeOwner(link, false);
  EXPECT_EQ(followed.uid, 1234u);
  EXPECT_EQ(followed.gid, 5678u);
  NodeOwner own = readNodeOwner(link, true);
  EXPECT_EQ(own.uid, 4321u);
  EXPECT_EQ(own.gid, 8765u);
  // A path without a readable status yields 0 for both ids.
  NodeOwner gone = readNodeOwner((dir / "gone").native(), false);
  EXPECT_EQ(gone.uid, 0u);
  EXPECT_EQ(gone.gid, 0u);
}

// --- generic attributes ---------------------------------------------------------------------

TEST_F(MetadataCaptureTest, GenericAttributesHaveTheWindowsShape) {
  test::FakeFileMetadata fake;
  platform::FileStatus status;
  // A creation time whose low half does not fit a signed 32-bit number.
  status.creationTime = 0x01DA6BD9E68C8707LL;
  status.fileAttributes = 0x2021;  // READONLY | ARCHIVE | NOT_CONTENT_INDEXED
  // The fake keeps its own copy, so the same variable can be changed for the next path. Attributes
  // left alone carry over, which is why "/v/early" also expects 8225.
  fake.at("/v/report.docx").status = status;

  // The upper 32 bits are written as a signed number and the lower 32 as an unsigned one:
  // 0xFFFFFFFF gives -1 and 0x00000005 gives 5. In the case above, the low half 0xE68C8707 has its
  // top bit set and must stay 3867969287.
  status.creationTime = static_cast<int64_t>(0xFFFFFFFF00000005ULL);  // high half negative
  fake.at("/v/early").status = status;

  // Without a creation time the key is left out altogether, not written as zero; the attributes
  // are still recorded.
  status.creationTime.reset();
  status.fileAttributes = 0x10;
  fake.at("/v/no-birth-time").status = status;

  fake.at("/v/denied").statusError = EACCES;

  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/v/report.docx",
       R"({"windows.creation_time":{"HighDateTime":31091673,"LowDateTime":3867969287},)"
       R"("windows.file_attributes":8225})"},
      {"/v/early",
       R"({"windows.creation_time":{"HighDateTime":-1,"LowDateTime":5},)"
       R"("windows.file_attributes":8225})"},
      {"/v/no-birth-time", R"({"windows.file_attributes":16})"},
      {"/v/denied", "null"},
  };
  for (const Case& c : cases) {
    // Comparing dumps also checks number signs and the absence of extra keys. The JSON library
    // sorts object keys, so the text does not depend on the order of insertion.
    EXPECT_EQ(readGenericAttributes(c.path, false, true, &fake).dump(), c.expected) << c.path;
  }
}

TEST_F(MetadataCaptureTest, GenericAttributesDescribeTheLinkOnlyWhenAsked) {
  test::FakeFileMetadata fake;
  // A fake entry holds two statuses, one seen through the link and one of the link itself.
  auto& link = fake.at("/v/link");
  link.status.fileAttributes = 0x20;
  // The link's own status is optional and has to be given a value before its fields can be set.
  link.linkStatus = platform::FileStatus{};
  link.linkStatus->fileAttributes = 0x420;
  EXPECT_EQ(readGenericAttributes("/v/link", true, true, &fake)["windows.file_attributes"], 0x420);
  EXPECT_EQ(readGenericAttributes("/v/link", false, true, &fake)["windows.file_attributes"], 0x20);
}

TEST_F(MetadataCaptureTest, GenericAttributesOfRealEntries) {
  std::string plain = file("plain.txt");
  std::string hidden = file(".hidden");
  // The leading dot and the read-only mode together account for 0x23 below, against 0x20 for the
  // plain file.
  ASSERT_EQ(::chmod(hidden.c_str(), 0444), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink("plain.txt", dir / "link");
  std::filesystem::create_symlink("missing", dir / "dangling");

  struct Case {
    std::string path;
    bool openLinkItself;
    json attributes;  // null: no attributes at all
  };
  // The two links are read both ways. "link" gives 0x400 as itself and the plain file's 0x20 when
  // followed; "dangling" also has 0x400 of its own, but following it finds nothing and gives null.
  const Case cases[] = {
      {plain, false, 0x20},
      {hidden, false, 0x23},
      {(dir / "folder").native(), false, 0x10},
      {(dir / "link").native(), true, 0x400},
      {(dir / "link").native(), false, 0x20},
      {(dir / "dangling").native(), true, 0x400},
      {(dir / "dangling").native(), false, nullptr},
  };
  for (const Case& c : cases) {
    json result = readGenericAttributes(c.path, c.openLinkItself, true);
    if (c.attributes.is_null()) {
      EXPECT_TRUE(result.is_null()) << c.path << " " << result.dump();
      continue;
    }
    ASSERT_TRUE(result.is_object()) << c.path;
    EXPECT_EQ(result["windows.file_attributes"], c.attributes) << c.path;
    EXPECT_FALSE(result.contains("windows.security_descriptor")) << c.path;
    // The creation time appears exactly when the file system reports a birth time.
    platform::FileStatus status;
    // The flag is inverted because status() asks whether to follow the link, while
    // readGenericAttributes asks whether to open the link itself. Both must look at the same entry
    // for the comparison to mean anything.
    ASSERT_EQ(platform::FileMetadata::real().status(c.path, !c.openLinkItself, &status), 0);
    EXPECT_EQ(result.contains("windows.creation_time"), status.creationTime.has_value()) << c.path;
  }
}

// --- hard links -----------------------------------------------------------------------------

TEST_F(MetadataCaptureTest, HardLinkKeysOnlyForSeveralLinks) {
  std::string single = file("single");
  // A file with a single name has nothing to be linked to, so it gets null instead of an object
  // with one link.
  EXPECT_TRUE(readHardLinkInfo(single).is_null());

  std::string first = file("first", "shared");
  std::string second = (dir / "second").native();
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  json a = readHardLinkInfo(first);
  json b = readHardLinkInfo(second);
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // Both names must give the same object, since inode and device identify the shared file
  // whichever name is read.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, json({{"inode", static_cast<uint64_t>(st.st_ino)},
                     {"device_id", static_cast<uint64_t>(st.st_dev)},
                     {"links", 2}}));
  EXPECT_TRUE(readHardLinkInfo((dir / "gone").native()).is_null());
}

TEST_F(MetadataCaptureTest, HardLinkNumbersAreUnsigned64Bit) {
  test::FakeFileMetadata fake;
  platform::FileStatus status;
  // As a signed number this inode would be written as -16; it must appear as 18446744073709551600.
  // The device id likewise has its top bit set.
  status.inode = 0xFFFFFFFFFFFFFFF0ULL;
  status.deviceId = 0x8000000000000001ULL;
  status.linkCount = 3;
  fake.at("/v/big").status = status;
  platform::FileStatus zeroInode = status;
  // Zero for either number gives null. The link count stays 3 in both copies, so it is the zero
  // that decides and not a lack of links.
  zeroInode.inode = 0;
  fake.at("/v/zero-inode").status = zeroInode;
  platform::FileStatus zeroDevice = status;
  zeroDevice.deviceId = 0;
  fake.at("/v/zero-device").status = zeroDevice;

  EXPECT_EQ(readHardLinkInfo("/v/big", &fake).dump(),
            R"({"device_id":9223372036854775809,"inode":18446744073709551600,"links":3})");
  EXPECT_TRUE(readHardLinkInfo("/v/zero-inode", &fake).is_null());
  EXPECT_TRUE(readHardLinkInfo("/v/zero-device", &fake).is_null());
}

// --- extended attributes -------------------------------------------------------------------

TEST_F(MetadataCaptureTest, EveryUserAttributeOfARealFileOrFolderIsRecorded) {
  if (!xattrsSupported()) GTEST_SKIP() << "no user extended attributes in " << dir.str();
  // The file name contains a byte that is not valid UTF-8, so the path has to reach the system
  // calls as raw bytes.
  std::string path = file(std::string("setup\xff.exe"), "MZ");
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  std::string binary(256, '\0');
  // Every byte value from 0 to 255 occurs once, so a value treated as text or cut at a zero byte
  // would not survive.
  for (int i = 0; i < 256; ++i) binary[i] = static_cast<char>(i);
  ASSERT_EQ(::setxattr(path.c_str(), "user.ads.Zone.Identifier", zone.data(), zone.size(), 0), 0);
  // An attribute with an empty value still counts and is recorded with an empty string.
  ASSERT_EQ(::setxattr(path.c_str(), "user.empty", "", 0, 0), 0);
  // The length 2 is given explicitly because the value begins with a zero byte. Bytes 00 FF become
  // "AP8=" in base64.
  ASSERT_EQ(::setxattr(path.c_str(), "user.\xc3\xbc", "\0\xff", 2, 0), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "user.xdg.origin.url", "https://example.org/", 20, 0), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "user.binary", binary.data(), binary.size(), 0), 0);

  json items = readExtendedAttributes(path);
  ASSERT_TRUE(items.is_array());
  // The file system decides the order; compare as a set.
  std::vector<std::string> dumped;
  for (const json& item : items) dumped.push_back(item.dump());
  std::sort(dumped.begin(), dumped.end());
  // The expected entries are in byte order to match the sorted dumps; the name beginning with byte
  // C3 therefore comes after all the ASCII names.
  EXPECT_EQ(dumped, (std::vector<std::string>{
                        R"({"name":"user.ads.Zone.Identifier","value":"W1pvbmVUcmFuc2Zlcl0NClpvbmVJZD0zDQo="})",
                        R"({"name":"user.binary","value":")" +
                            base64Encode(Bytes(binary.begin(), binary.end())) + R"("})",
                        R"({"name":"user.empty","value":""})",
                        R"({"name":"user.xdg.origin.url","value":"aHR0cHM6Ly9leGFtcGxlLm9yZy8="})",
                        "{\"name\":\"user.\xc3\xbc\",\"value\":\"AP8=\"}",
                    }));

  const std::filesystem::path folder = dir / "folder";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::setxattr(folder.c_str(), "user.comment", "kept", 4, 0), 0);
  EXPECT_EQ(readExtendedAttributes(folder.native()).dump(),
            R"([{"name":"user.comment","value":"a2VwdA=="}])");

  // No attributes at all gives null, not an empty array.
  EXPECT_TRUE(readExtendedAttributes(file("bare")).is_null());
}

TEST_F(MetadataCaptureTest, AttributesKeepListingOrderAndNameWhatCannotBeRecorded) {
  test::FakeFileMetadata fake;
  auto& entry = fake.at("/v/file");
  // Of these eight, five are recorded in this order. "user.locked" and the name that is not UTF-8
  // are left out with a warning, and "user.gone" is left out silently.
  entry.attributes = {{"user.zeta", "z"},
                      {"security.selinux", "system_u:object_r:user_home_t:s0"},
                      {"user.locked", "secret"},
                      {"system.posix_acl_access", "acl"},
                      {std::string("user.bad\xff"), "not UTF-8"},
                      {"user.gone", "removed between listing and reading"},
                      {"trusted.x", "root's own"},
                      {"user.ads.stream", "a"}};
  entry.attributeErrors["user.locked"] = EACCES;
  // ENODATA means the attribute vanished after it was listed, which is no loss to report. EACCES
  // above means it exists but could not be read, so it needs a warning.
  entry.attributeErrors["user.gone"] = ENODATA;
  // A file system without attributes is an ordinary state and gives null with no warning. The EIO
  // below also gives null, but with a warning whose name is empty, because the listing failed and
  // no single attribute is to blame.
  fake.at("/v/no-support").listError = ENOTSUP;
  fake.at("/v/unlistable").listError = EIO;
  auto& allFailing = fake.at("/v/all-failing");
  // When the only attribute fails, the result is null, as for a file without any, and just the
  // warning tells the two apart.
  allFailing.attributes = {{"user.one", "1"}};
  allFailing.attributeErrors["user.one"] = EIO;

  struct Case {
    std::string path;
    std::string items;  // the dump, "null" for none
    std::vector<std::pair<std::string, std::string>> warnings;
  };
  const Case cases[] = {
      // Every namespace the system lists, as it lists them: labels, ACLs, root's own.
      {"/v/file",
       R"([{"name":"user.zeta","value":"eg=="},)"
       R"({"name":"security.selinux","value":"c3lzdGVtX3U6b2JqZWN0X3I6dXNlcl9ob21lX3Q6czA="},)"
       R"({"name":"system.posix_acl_access","value":"YWNs"},)"
       R"({"name":"trusted.x","value":"cm9vdCdzIG93bg=="},)"
       R"({"name":"user.ads.stream","value":"YQ=="}])",
       {{"user.locked", "Permission denied"}, {"user.bad\xff", "name is not UTF-8"}}},
      {"/v/no-support", "null", {}},
      {"/v/unlistable", "null", {{"", "Input/output error"}}},
      {"/v/all-failing", "null", {{"user.one", "Input/output error"}}},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty list, so warnings from one path cannot leak into the next.
    std::vector<AttributeWarning> warnings;
    EXPECT_EQ(readExtendedAttributes(c.path, &fake, &warnings).dump(), c.items) << c.path;
    // Plain pairs can be compared and printed directly by EXPECT_EQ, and their order is checked
    // too.
    std::vector<std::pair<std::string, std::string>> named;
    for (const AttributeWarning& w : warnings) named.emplace_back(w.name, w.reason);
    EXPECT_EQ(named, c.warnings) << c.path;
  }
}

// --- link targets ---------------------------------------------------------------------------

TEST_F(MetadataCaptureTest, LinkTargetFieldsKeepBytesThatAreNotUtf8) {
  struct Case {
    std::string target;
    const char* expected;
  };
  // A valid UTF-8 target gets one field. In the last case byte FF is shown as the replacement
  // character EF BF BD, and the raw field adds the base64 of 61 FF 62, "Yf9i". The literal is
  // split before "b" because a hex escape would otherwise take that letter as another digit.
  const Case cases[] = {
      {"sub/file.txt", R"({"linktarget":"sub/file.txt"})"},
      {"../caf\xc3\xa9", "{\"linktarget\":\"../caf\xc3\xa9\"}"},
      {"a\xff" "b", "{\"linktarget\":\"a\xef\xbf\xbd" "b\",\"linktarget_raw\":\"Yf9i\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(linkTargetFields(c.target).dump(), c.expected);

  // And from a real link: the raw form gives back the exact bytes.
  const std::string raw("caf\xe9/\xfe", 6);
  std::filesystem::path link = dir / "link";
  ASSERT_EQ(::symlink(raw.c_str(), link.c_str()), 0);
  std::string read;
  ASSERT_EQ(platform::FileMetadata::real().readLinkTarget(link, &read), 0);
  json fields = linkTargetFields(read);
  // The readable field has lost the bytes E9 and FE, so only the raw field can restore the target
  // exactly.
  Bytes decoded = base64Decode(fields["linktarget_raw"].get<std::string>());
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), raw);
}

}  // namespace
}  // namespace brimlow
