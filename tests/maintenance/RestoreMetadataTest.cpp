/*
 * Checks that the metadata recorded in a snapshot's JSON node is put back on what was restored.
 * Times and modes are first tested as plain conversions, then applyFileMetadata works on an open
 * descriptor of a scratch file or folder and the result is read back from the system, and a last
 * test runs a whole restore. An attribute the system refuses shows as a warning on stdout, which
 * the tests capture. Tests that need root or a file system with certain attributes skip themselves
 * where these are missing.
 */
#include "maintenance/RestoreMetadata.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "platform/FileRestore.h"
#include "tests/maintenance/FaultyFileRestore.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The offset is taken off to reach UTC, 10:00+02:00 and 06:30-01:30 both being 08:00, and a text
// without a zone counts as UTC. The fraction is filled up to nine digits, so .5 is 500000000 ns.
// An instant before 1970 is floored: 23:59:59.25 on the last day of 1969 lies 0.75 s before zero
// and becomes second -1 plus 250000000 ns. The 30th of February is refused, not carried over into
// March.
TEST(RestoreMetadataTest, NodeTimesAreReadWithTheirFractionAndOffset) {
  // 2024-05-01T08:00:00Z
  constexpr int64_t kMay1At8 = 1714550400;
  const struct {
    std::string text;
    std::optional<int64_t> seconds;
    long nanoseconds;
  } cases[] = {
      {"2024-05-01T10:00:00.0000000+02:00", kMay1At8, 0},
      {"2024-05-01T08:00:00Z", kMay1At8, 0},
      {"2024-05-01T08:00:00", kMay1At8, 0},
      {"2024-05-01T06:30:00-01:30", kMay1At8, 0},
      {"2024-05-01T08:00:00.1234567+00:00", kMay1At8, 123456700},    // seven digits (ours)
      {"2024-05-01T10:00:00.123456789+02:00", kMay1At8, 123456789},  // nine digits (restic)
      {"2024-05-01T08:00:00.5Z", kMay1At8, 500000000},               // trailing zeros dropped
      {"2024-05-01T08:00:00.1234567891Z", kMay1At8, 123456789},      // beyond nanoseconds
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:00:00Z", -3600, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250000000},
      {"3001-01-01T00:00:00Z", 32535216000, 0},
      {"2024-02-30T00:00:00Z", std::nullopt, 0},
      {"not a time", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    struct timespec ts {};
    const bool parsed = parseNodeTime(c.text, &ts);
    EXPECT_EQ(parsed, c.seconds.has_value()) << c.text;
    if (parsed && c.seconds) {
      EXPECT_EQ(ts.tv_sec, *c.seconds) << c.text;
      EXPECT_EQ(ts.tv_nsec, c.nanoseconds) << c.text;
    }
  }
}

// Go keeps setuid, setgid and sticky at bits 23, 22 and 20 and the folder flag at bit 31, away
// from the POSIX places. (1u << 23) | 0755 has to come out as 04755, and the folder flag is
// dropped. A mode that is missing or no number gives no value instead of 0, which would take away
// every permission if applied.
TEST(RestoreMetadataTest, GoStyleModeBecomesPermissionBits) {
  const struct {
    json mode;
    std::optional<uint32_t> bits;
  } cases[] = {
      {420, 0644},
      {292, 0444},
      {0x80000000u | 0755, 0755},                         // a folder
      {(1u << 23) | 0755, S_ISUID | 0755},                // setuid
      {(1u << 22) | 0755, S_ISGID | 0755},                // setgid
      {0x80000000u | (1u << 20) | 0777, S_ISVTX | 0777},  // sticky folder
      {"420", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodePermissionBits(json{{"mode", c.mode}}), c.bits) << c.mode.dump();
  }
  EXPECT_EQ(nodePermissionBits(json::object()), std::nullopt);
}

class RestoreMetadataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "f";
    test::writeFile(path, "content");
  }
  // A descriptor open for reading is enough to change mode, times and attributes. ASSERT_GE leaves
  // only this helper, so after a failed open the calling test goes on to its own checks.
  void apply(const json& node) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    applyFileMetadata(platform::FileRestore::real(), fd, path.native(), node);
    ::close(fd);
  }
  test::TempDir dir;
  fs::path path;
};

// Linux clears setuid when a file changes hands, so as root this passes only if the owner is set
// before the mode.
TEST_F(RestoreMetadataFileTest, TimesPermissionsAndOwnerComeBack) {
  apply({{"type", "file"},
         {"mode", 0444 | (1u << 23)},
         {"mtime", "2024-05-01T10:00:00.123456789+02:00"},
         {"uid", 1234},
         {"gid", 5678}});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(S_ISUID | 0444));
  EXPECT_EQ(st.st_mtim.tv_sec, 1714550400);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // Giving a file away takes root; for others the refused owner must not keep the mode and time
  // from being set.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

// Attribute values are recorded as base64, since JSON text cannot carry arbitrary bytes.
json attributeItem(const std::string& name, const std::string& value) {
  return json{{"name", name}, {"value", base64Encode(test::toBytes(value))}};
}

// Every recorded attribute comes back, the named streams of older snapshots among them; what
// the system refuses (a name it cannot take, a namespace this process may not write) is a
// warning naming the attribute, and the rest of the metadata is applied all the same.
TEST_F(RestoreMetadataFileTest, EveryAttributeIsRestoredAndARefusalIsAWarning) {
  if (!test::userAttributesSupported(dir.path())) {
    GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
  }
  // Holds each byte value once, zero included, so a value handled as a C string would come back
  // cut short.
  std::string binary(256, '\0');
  for (int i = 0; i < 256; ++i) binary[i] = static_cast<char>(i);
  testing::internal::CaptureStdout();
  // Ten items: six must arrive, among them a null value that becomes an empty attribute; two are
  // refused by the system; two have a wrong shape and are passed over. The mode is read-only, and
  // an unprivileged process may set user attributes only on a file it may write, so the attributes
  // have to go on before the mode.
  apply({{"type", "file"},
         {"mode", 0444},
         {"mtime", "2024-05-01T10:00:00.123456789+02:00"},
         {"extended_attributes",
          {attributeItem("user.ads.Zone.Identifier", ""), attributeItem("user.ads.a:b", "colon"),
           attributeItem("user.xdg.origin.url", "https://example.org/"),
           attributeItem("user.binary", binary), attributeItem("user.empty", ""),
           json{{"name", "user.null"}, {"value", nullptr}}, attributeItem("user.", "no name"),
           attributeItem("nonsense.x", "no namespace"), json{{"name", 7}, {"value", "AA=="}},
           json("not an object")}}});
  const std::string log = testing::internal::GetCapturedStdout();
  const auto entries = test::scanTree(dir.path());
  const std::map<std::string, std::string> expected = {
      {"user.ads.Zone.Identifier", ""}, {"user.ads.a:b", "colon"},
      {"user.xdg.origin.url", "https://example.org/"}, {"user.binary", binary},
      {"user.empty", ""}, {"user.null", ""}};
  EXPECT_EQ(entries.at("f").streams, expected);
  EXPECT_EQ(entries.at("f").mode, 0444u);
  EXPECT_EQ(entries.at("f").mtimeNs, 1714550400123456789LL);
  for (const char* refused : {"user.", "nonsense.x"}) {
    EXPECT_NE(log.find(std::string("applyFileMetadata: extended attribute '") + refused + "' of '" +
                       path.native() + "' not restored: "),
              std::string::npos)
        << refused << "\n" << log;
  }
}

// The attributes the system keeps for itself come back as root restores them: a file's
// capabilities survive the change of owner that would clear them (the owner is given first),
// and the permission bits set after an access ACL leave both exactly as recorded.
TEST_F(RestoreMetadataFileTest, CapabilitiesAndAclsSurviveTheOwnerAndTheMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "capabilities and owners need root";
  const std::string capability = test::fileCapabilityValue();
  // rw- for the owner, rw- for user 1000 but masked to r--, r-- for the group and others.
  const std::string acl = test::posixAclValue(6, 1000, 6, 4, 4, 4);
  // Support is tried on a second file, so that "f" gets its attributes from applyFileMetadata
  // alone.
  const fs::path probe = dir / "probe";
  test::writeFile(probe, "");
  if (test::setAttributesKept(probe, {{"security.capability", capability},
                                      {"system.posix_acl_access", acl}})
          .size() < 2) {
    GTEST_SKIP() << "the temporary folder's file system keeps no capabilities or ACLs";
  }
  testing::internal::CaptureStdout();
  // With an ACL in place the group bits of a mode set the mask and not the group's entry. 0644
  // carries 4 there, equal to the mask in the recorded ACL, so setting it leaves the ACL as it
  // was. The trusted namespace is open to privileged processes only, which this test has made sure
  // of.
  apply({{"type", "file"},
         {"mode", 0644 | (1u << 23)},
         {"uid", 1000},
         {"gid", 1000},
         {"extended_attributes",
          {attributeItem("security.capability", capability),
           attributeItem("system.posix_acl_access", acl), attributeItem("trusted.note", "t")}}});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("not restored"), std::string::npos) << log;

  // Not const: operator[] gives an empty string for an attribute that is gone, which then fails
  // the comparison.
  std::map<std::string, std::string> attributes = test::attributesOf(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(S_ISUID | 0644));
  EXPECT_EQ(attributes["security.capability"], capability);
  EXPECT_EQ(attributes["system.posix_acl_access"], acl);
  EXPECT_EQ(attributes["trusted.note"], "t");
}

TEST_F(RestoreMetadataFileTest, AFolderGetsItsDefaultAclAndItsMode) {
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  const std::string defaultAcl = test::posixAclValue(7, 1000, 5, 5, 5, 0);
  // The mask is 7 and others get 0, so stat shows 0770 although the group's own entry is 5: the
  // middle digit is the mask.
  const std::string accessAcl = test::posixAclValue(7, 1000, 7, 5, 7, 0);
  if (test::setAttributesKept(folder, {{"system.posix_acl_default", defaultAcl}}).empty()) {
    GTEST_SKIP() << "the temporary folder's file system keeps no ACLs";
  }
  // The support check left a default ACL on the folder itself; it is removed so that the one found
  // later can only come from applyFileMetadata.
  ASSERT_EQ(::removexattr(folder.c_str(), "system.posix_acl_default"), 0);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  applyFileMetadata(platform::FileRestore::real(), fd, folder.native(),
                    json{{"type", "dir"},
                         {"mode", 0x80000000u | 0770},
                         {"extended_attributes",
                          {attributeItem("system.posix_acl_access", accessAcl),
                           attributeItem("system.posix_acl_default", defaultAcl)}}});
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  const std::map<std::string, std::string> expected = {
      {"system.posix_acl_access", accessAcl}, {"system.posix_acl_default", defaultAcl}};
  EXPECT_EQ(test::attributesOf(folder), expected);
}

TEST_F(RestoreMetadataFileTest, AFileSystemThatRefusesEveryAttributeStillGetsTheRest) {
  test::FaultyFileRestore files(test::FaultyFileRestore::Step::SetAttribute, ENOTSUP);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  testing::internal::CaptureStdout();
  applyFileMetadata(files, fd, path.native(),
                    json{{"type", "file"},
                         {"mode", 0600},
                         {"mtime", "2001-02-03T04:05:06.000000007Z"},
                         {"extended_attributes",
                          {attributeItem("user.a", "1"), attributeItem("user.b", "2")}}});
  const std::string log = testing::internal::GetCapturedStdout();
  ::close(fd);
  // Two calls for two attributes: the first refusal must not stop the second attempt.
  EXPECT_EQ(files.calls(test::FaultyFileRestore::Step::SetAttribute), 2);
  const auto entries = test::scanTree(dir.path());
  EXPECT_EQ(entries.at("f").mode, 0600u);
  EXPECT_EQ(entries.at("f").mtimeNs, 981173106000000007LL);
  for (const char* name : {"user.a", "user.b"}) {
    EXPECT_NE(log.find(std::string("extended attribute '") + name + "' of '" + path.native() +
                       "' not restored: Operation not supported"),
              std::string::npos)
        << log;
  }
}

TEST_F(RestoreMetadataFileTest, FoldersGetTheirAttributesAndFieldsOfAnotherTypeArePassedOver) {
  if (!test::userAttributesSupported(dir.path())) {
    GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
  }
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  // Taken before the call, since the wrongly typed mode, mtime and owner must leave the folder as
  // it was. Setting the attribute moves ctime but not mtime, so the times can be compared.
  struct stat before {};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  applyFileMetadata(platform::FileRestore::real(), fd, folder.native(),
                    json{{"type", "dir"},
                         {"mode", "0644"},
                         {"mtime", 12},
                         {"uid", "root"},
                         {"extended_attributes", {attributeItem("user.comment", "folder")}}});
  ::close(fd);
  struct stat after {};
  ASSERT_EQ(::stat(folder.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_uid, before.st_uid);
  const std::map<std::string, std::string> expected = {{"user.comment", "folder"}};
  EXPECT_EQ(test::scanTree(dir.path()).at("folder").streams, expected);
}

// Times before 1970 are negative seconds since 1970 with a fraction counted forward: the mount
// shows these nodes at the same instants.
TEST(RestoreMetadataRestoreTest, NodeTimesBefore1970ComeBack) {
  test::TempDir dir;
  test::TestRepository repo((dir.path() / "repo").native());
  test::SnapshotBuilder build(repo);
  // Writing "inside" moves the mtime of "old", so a folder's own time has to be set after its
  // children are in place. The link's time belongs to the link itself; set through the link, it
  // would land on moon.txt.
  const std::string snapshot = build.finish(json::array({
      build.file("moon.txt", {"1969"}, {{"mtime", "1969-07-20T20:17:40.25Z"}}),
      build.dir("old", json::array({build.file("inside", {"x"})}),
                {{"mtime", "1960-06-15T12:00:00-03:00"}}),
      build.symlink("link", "moon.txt", {{"mtime", "1965-01-01T00:00:00.0000001Z"}}),
  }));
  const fs::path target = dir.path() / "target";
  auto repository = test::openTestRepository(repo);
  ASSERT_TRUE(restoreSnapshot(*repository, test::restoreRequest(snapshot, target), {}).ok);

  const auto entries = test::scanTree(target);
  // 20:17:40.25 is the whole second -14182940 plus a quarter counted forward, not -14182940.25.
  // The -03:00 of "old" puts it at 15:00 UTC, and the seventh digit of the link's fraction stands
  // for 100 ns.
  EXPECT_EQ(entries.at("moon.txt").mtimeNs, -14182940LL * 1000000000 + 250000000);
  EXPECT_EQ(entries.at("old").mtimeNs, -301222800LL * 1000000000);
  EXPECT_EQ(entries.at("link").mtimeNs, -157766400LL * 1000000000 + 100);
  EXPECT_EQ(entries.at("old/inside").content, "x");
}

}  // namespace
}  // namespace brimlow
