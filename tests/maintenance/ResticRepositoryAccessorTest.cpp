/*
 * Runs the accessor's facades against a real repository in a temporary folder and checks which
 * error comes out when the credential, the path or another client's lock stands in the way. The
 * fixture writes one snapshot holding hello.txt and shares one password vault with the accessor,
 * so a password stored by a test is there for the next call. The vault starts empty: a test has to
 * store a password before a facade can open anything. The text conversions at the end use no
 * repository.
 */
#include "maintenance/ResticRepositoryAccessor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackupOptions.h"
#include "core/Encoding.h"
#include "maintenance/RestoreFileContent.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ResticRepositoryAccessorTest : public ::testing::Test {
 protected:
  // The initialisers run in the order the members are declared: dir has to exist before repo takes
  // a path inside it, and the vault before the accessor is given it. finish() hands back the
  // snapshot's id, which the tests pass to the facades.
  ResticRepositoryAccessorTest()
      : repo((dir / "repo").native()),
        vault(std::make_shared<ResticCredentialVault>()),
        accessor(vault) {
    test::SnapshotBuilder build(repo);
    snapshot = build.finish(json::array({build.file("hello.txt", {"hello"})}));
  }

  RepositoryConfig config(const std::string& credentialId) const {
    return RepositoryConfig{repo.path(), credentialId};
  }

  // Every facade that opens the repository, reduced to its error (or an empty one on success).
  std::vector<std::pair<std::string, ResticResult<bool>>> everyFacade(const RepositoryConfig& c) {
    auto summary = [](bool ok, const ResticError& e) {
      return ok ? ResticResult<bool>(true) : ResticResult<bool>(e);
    };
    std::vector<std::pair<std::string, ResticResult<bool>>> out;
    auto opened = accessor.openRepository(c);
    out.emplace_back("openRepository", summary(opened.ok, opened.error));
    auto listed = accessor.listSnapshots(c);
    // A failed listing must not hand out entries gathered before the failure.
    if (!listed.ok) {
      EXPECT_TRUE(listed.value.empty());
    }
    out.emplace_back("listSnapshots", summary(listed.ok, listed.error));
    auto files = accessor.listSnapshotFiles(c, snapshot, {}, {});
    if (!files.ok) {
      EXPECT_TRUE(files.value.empty());
    }
    out.emplace_back("listSnapshotFiles", summary(files.ok, files.error));
    // The target of this restore is the source of the backup below. When opening fails the folder
    // is not created, so backupDirect is handed a missing source and must still report the open
    // error.
    VoidResult restored = accessor.restoreSnapshot(c, snapshot, (dir / "target").native(), {}, {},
                                                   "overwrite", {}, {}, false, "");
    out.emplace_back("restoreSnapshot", summary(restored.ok, restored.error));
    auto backup = accessor.backupDirect(c, (dir / "target").native(), "/target", {});
    out.emplace_back("backupDirect", summary(backup.ok, backup.error));
    return out;
  }

  test::TempDir dir;
  test::TestRepository repo;
  std::shared_ptr<ResticCredentialVault> vault;
  ResticRepositoryAccessor accessor;
  std::string snapshot;
};

TEST_F(ResticRepositoryAccessorTest, ThePasswordIsLookedUpUnderTheCredentialIdOrThePath) {
  ASSERT_TRUE(vault->storePassword("tray:" + repo.path(), u"secret").ok);

  auto byTrayId = accessor.listSnapshots(config("tray:" + repo.path()));
  ASSERT_TRUE(byTrayId.ok) << byTrayId.error.message;
  ASSERT_EQ(byTrayId.value.size(), 1u);
  EXPECT_EQ(byTrayId.value[0].id, snapshot);

  // An empty id means the path itself, under which nothing is stored yet.
  auto byPath = accessor.listSnapshots(config(""));
  ASSERT_FALSE(byPath.ok);
  EXPECT_EQ(byPath.error.code, MissingCredential);
  // The same accessor that just failed now succeeds, so a missing password is looked up again on
  // the next call and not remembered as missing.
  ASSERT_TRUE(vault->storePassword(repo.path(), u"secret").ok);
  EXPECT_TRUE(accessor.listSnapshots(config("")).ok);

  auto files = accessor.listSnapshotFiles(config(""), snapshot, {}, {});
  ASSERT_TRUE(files.ok);
  ASSERT_EQ(files.value.size(), 1u);
  EXPECT_EQ(files.value[0].path, "/hello.txt");
}

TEST_F(ResticRepositoryAccessorTest, EveryFacadeReportsTheOpenFailureAndRunsNothing) {
  // Something is stored under the id "wrong", so the lookup succeeds and the failure has to come
  // from opening the repository.
  ASSERT_TRUE(vault->storePassword("wrong", u"not the password").ok);
  const struct {
    RepositoryConfig config;
    int code;
    std::string message;
  } cases[] = {
      // Nothing in the vault: the repository is not even looked at (a folder that does not
      // exist would otherwise fail to open with code 3).
      {{(dir / "no such repo").native(), ""},
       MissingCredential,
       "Password not found for credential"},
      {{repo.path(), "tray:" + repo.path()},
       MissingCredential,
       "Password not found for credential"},
      {{repo.path(), "wrong"}, CorruptData, "The password does not open this repository"},
      {{"", "wrong"}, InvalidArgument, "Repository path is empty"},
  };
  for (const auto& c : cases) {
    for (const auto& [facade, result] : everyFacade(c.config)) {
      ASSERT_FALSE(result.ok) << facade << " " << c.message;
      EXPECT_EQ(result.error.code, c.code) << facade << " " << c.message;
      EXPECT_EQ(result.error.message, c.message) << facade;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "target"));
}

// One of our backups was killed (its marker and an unindexed pack stay) and another client
// holds its lock now: every read goes on with the repository as it stands, every writer still
// recovers first and fails with the lock's error, and neither touches the marker or the lock.
TEST_F(ResticRepositoryAccessorTest, ReadsGoOnBesideAnotherClientsLockAndWritersDoNot) {
  ASSERT_TRUE(vault->storePassword(repo.path(), u"secret").ok);
  repo.addBlob("data", test::toBytes("what the killed backup wrote"));
  const std::string strayPack = repo.flushPack();
  const fs::path marker = fs::path(repo.path()) / ".brimlow_write_in_progress";
  const std::string markerText = R"({"operation":"backup-direct","time":"2024-05-02T10:00:00Z"})";
  test::writeFile(marker, markerText);
  // A shared lock, not an exclusive one, is enough to hold the writers back. The returned name is
  // both the lock id the log must quote and the file name looked for under locks/.
  const std::string otherLock = repo.writeEncryptedJson(
      RepositoryFileKind::Lock, {{"exclusive", false}, {"hostname", "elsewhere"}, {"pid", 1},
                                 {"time", nowUtcTimestamp()}, {"username", "someone"}});

  testing::internal::CaptureStdout();
  auto listed = accessor.listSnapshots(config(""));
  // The capture ends before the first ASSERT, which could otherwise return from the test with
  // stdout still redirected.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(listed.ok) << listed.error.message << ": " << listed.error.detail;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_NE(log.find("open: recovery of an interrupted write postponed to the next writer, "
                     "reading the repository as it stands - Repository is locked: lockId=" +
                     otherLock),
            std::string::npos)
      << log;

  const auto files = accessor.listSnapshotFiles(config(""), snapshot, {}, {});
  const auto stats = accessor.getRepositoryStats(config(""));
  const auto check = accessor.checkRepository(config(""), kCheckModeDeep, {}, {});
  const VoidResult restored = accessor.restoreSnapshot(
      config(""), snapshot, (dir / "target").native(), {}, {}, "overwrite", {}, {}, false, "");
  const std::pair<const char*, ResticError> reads[] = {
      {"listSnapshotFiles", files.ok ? ResticError() : files.error},
      {"getRepositoryStats", stats.ok ? ResticError() : stats.error},
      {"checkRepository", check.ok ? ResticError() : check.error},
      {"restoreSnapshot", restored.ok ? ResticError() : restored.error},
  };
  for (const auto& [facade, error] : reads) {
    EXPECT_TRUE(error.message.empty()) << facade << ": " << error.message << ": " << error.detail;
  }
  // The restored folder also serves as the source of the backup below, so a missing source cannot
  // be what makes that one fail.
  EXPECT_EQ(test::readFile(dir / "target" / "hello.txt"), "hello");

  ForgetPolicy keepOne;
  // The repository has a single snapshot, so this policy leaves nothing to forget; the call must
  // report the lock all the same.
  keepOne.keepLast = 1;
  DirectPruneOptions prune;
  prune.apply = true;
  const std::pair<const char*, ResticError> writes[] = {
      {"backupDirect", accessor.backupDirect(config(""), (dir / "target").native(), "/t", {}).error},
      {"forgetSnapshots", accessor.forgetSnapshots(config(""), keepOne, "protected").error},
      {"tagSnapshot", accessor.tagSnapshot(config(""), snapshot, {"kept"}).error},
      {"pruneOrphanPacks", accessor.pruneOrphanPacks(config(""), prune).error},
  };
  for (const auto& [facade, error] : writes) {
    EXPECT_EQ(error.code, Locked) << facade << ": " << error.message;
    EXPECT_EQ(error.message, "Repository is locked") << facade;
  }

  // Compared as a whole, so a writer that rewrote the marker before failing on the lock would show
  // here.
  EXPECT_EQ(test::readFile(marker), markerText);
  EXPECT_TRUE(fs::exists(fs::path(repo.path()) / "locks" / otherLock));
  EXPECT_TRUE(fs::exists(fs::path(repo.path()) / "data" / strayPack.substr(0, 2) / strayPack));
}

TEST_F(ResticRepositoryAccessorTest, RestoreRunsOnAFreshlyOpenedRepository) {
  ASSERT_TRUE(vault->storePassword(repo.path(), u"secret").ok);
  std::vector<std::string> progress;
  // The callback receives the path inside the snapshot, "/hello.txt", and not the place in the
  // target folder, and it comes once for the one file.
  VoidResult restored = accessor.restoreSnapshot(
      config(""), snapshot, (dir / "target").native(), {}, {}, "overwrite",
      [&](const std::string& path) { progress.push_back(path); }, {}, false, "");
  ASSERT_TRUE(restored.ok) << restored.error.message;
  EXPECT_EQ(test::readFile(dir / "target" / "hello.txt"), "hello");
  EXPECT_EQ(progress, std::vector<std::string>{"/hello.txt"});

  // The id is valid apart from the "../", which would lead out of a folder if joined to a path. It
  // is refused as an invalid argument, not reported as a missing snapshot.
  VoidResult badId =
      accessor.restoreSnapshot(config(""), "../" + snapshot, (dir / "target").native(), {}, {},
                               "overwrite", {}, {}, false, "");
  ASSERT_FALSE(badId.ok);
  EXPECT_EQ(badId.error.code, InvalidArgument);
  EXPECT_EQ(badId.error.message, "Invalid snapshot id");
}

TEST_F(ResticRepositoryAccessorTest, InitCreatesWithoutOpeningAndChecksThePathFirst) {
  // Without a vault no password can be found, so getting InvalidArgument shows that the path is
  // judged before the credential.
  ResticRepositoryAccessor withoutVault(nullptr);
  VoidResult emptyPath = withoutVault.initRepository({"", ""});
  ASSERT_FALSE(emptyPath.ok);
  EXPECT_EQ(emptyPath.error.code, InvalidArgument);
  EXPECT_EQ(emptyPath.error.message, "Repository path is empty");

  const std::string fresh = (dir / "fresh").native();
  VoidResult noPassword = accessor.initRepository({fresh, "setup:" + fresh});
  ASSERT_FALSE(noPassword.ok);
  EXPECT_EQ(noPassword.error.code, MissingCredential);
  // A setup that fails for want of a password must leave no half-made folder behind.
  EXPECT_FALSE(fs::exists(fresh));

  // The password has a letter outside ASCII, so the listing below works only if creating and
  // opening encode the stored UTF-16 text alike.
  ASSERT_TRUE(vault->storePassword("setup:" + fresh, u"p\u00e4ss").ok);
  ASSERT_TRUE(accessor.initRepository({fresh, "setup:" + fresh}).ok);
  EXPECT_TRUE(fs::exists(fs::path(fresh) / "config"));
  auto listed = accessor.listSnapshots({fresh, "setup:" + fresh});
  // Both checks are needed, because a failed listing is empty too.
  ASSERT_TRUE(listed.ok) << listed.error.message;
  EXPECT_TRUE(listed.value.empty());
}

// Strict conversion answers invalid text with an empty string, the same answer it gives for empty
// input, so a caller that has to tell the two apart must look at whether its input was empty. One
// bad unit spoils the whole text: "a", a lone surrogate and "b" give nothing, not "ab".
TEST(StrictConversionsTest, InvalidTextGivesEmptyResults) {
  EXPECT_EQ(wideToUtf8Strict(u""), "");
  EXPECT_EQ(wideToUtf8Strict(u"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  const std::u16string loneHigh = std::u16string(u"a") + char16_t(0xd800) + u"b";
  const std::u16string loneLow = std::u16string(u"a") + char16_t(0xdc00);
  EXPECT_EQ(wideToUtf8Strict(loneHigh), "");
  EXPECT_EQ(wideToUtf8Strict(loneLow), "");
  // EF BF BD is U+FFFD. The literal is split because the "b" would otherwise be read as one more
  // hex digit of \xbd.
  EXPECT_EQ(wideToUtf8(loneHigh),
            "a\xef\xbf\xbd"
            "b");  // the lenient one replaces it

  EXPECT_EQ(utf8ToWideStrict(""), u"");
  EXPECT_EQ(utf8ToWideStrict("caf\xc3\xa9"), u"caf\u00e9");
  EXPECT_EQ(utf8ToWideStrict("caf\xe9"), u"");
  EXPECT_EQ(utf8ToWideStrict("\xed\xa0\x80"), u"");  // an encoded surrogate
}

}  // namespace
}  // namespace brimlow
