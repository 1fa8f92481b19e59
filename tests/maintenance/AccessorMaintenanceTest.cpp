/*
 * Runs the maintenance calls of the repository accessor against a small repository on disk, with
 * the password coming from a credential vault. The fixture writes one snapshot and leaves the
 * vault empty; each test decides what to store in it and under which id. One test shows that a
 * call without its password fails before it changes anything, the other that calls made in a row
 * through the same accessor work on the current files. Results are checked both through the
 * accessor and by looking into the snapshots folder directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticCredentialVault.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Members are built in the order they are declared, and later ones need earlier ones: the folder
// comes before the repository in it, and the vault before the accessor that shares it.
class AccessorMaintenance : public ::testing::Test {
 protected:
  AccessorMaintenance() {
    // The tree id is made up and no such tree is written here, so this snapshot suits operations
    // that work on the snapshot file and not on its contents.
    snapshot = fixture.writeSnapshot({{"time", "2024-03-01T10:00:00Z"},
                                      {"hostname", "desk"},
                                      {"tree", std::string(64, 'b')},
                                      {"paths", {"/data"}}});
  }

  // Snapshot files are named by their id, so the result can be compared with ids directly.
  std::set<std::string> snapshotFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "snapshots")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  test::ScopedEnv tz{"TZ", "UTC"};
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  std::shared_ptr<ResticCredentialVault> vault = std::make_shared<ResticCredentialVault>();
  ResticRepositoryAccessor accessor{vault};
  // The credential id is the path with a prefix, so a password stored under the bare path is not
  // found for this configuration.
  RepositoryConfig config{dir.str(), "tray:" + dir.str()};
  std::string snapshot;
};

TEST_F(AccessorMaintenance, WithoutAStoredPasswordNoFacadeRunsItsOperation) {
  // A password under another id does not count.
  ASSERT_TRUE(vault->storePassword(dir.str(), u"secret").ok);
  bool progressed = false;
  bool asked = false;
  // Every count 0: the retention pass would delete the snapshot if it ran.
  const ForgetPolicy forgetAll;
  DirectPruneOptions prune;
  prune.apply = true;

  // Failures are collected and compared afterwards, so that every facade is held to the same code
  // and message, and one that wrongly succeeds does not keep the rest from being called.
  std::vector<std::pair<const char*, ResticError>> failures;
  auto record = [&](const char* facade, bool ok, const ResticError& error) {
    EXPECT_FALSE(ok) << facade;
    failures.emplace_back(facade, error);
  };
  auto stats = accessor.getRepositoryStats(config);
  record("getRepositoryStats", stats.ok, stats.error);
  // Both callbacks only leave a trace; the second sets its flag and returns true in one
  // expression.
  auto check = accessor.checkRepository(
      config, kCheckModeDeep, [&](int64_t, int64_t) { progressed = true; },
      [&] { return asked = true; });
  record("checkRepository", check.ok, check.error);
  auto pruned = accessor.pruneOrphanPacks(config, prune);
  record("pruneOrphanPacks", pruned.ok, pruned.error);
  auto forgotten = accessor.forgetSnapshots(config, forgetAll, "protected");
  record("forgetSnapshots", forgotten.ok, forgotten.error);
  EXPECT_EQ(forgotten.value, 0);
  auto tagged = accessor.tagSnapshot(config, snapshot, {"x"});
  record("tagSnapshot", tagged.ok, tagged.error);

  for (const auto& [facade, error] : failures) {
    EXPECT_EQ(error.code, MissingCredential) << facade;
    EXPECT_EQ(error.message, "Password not found for credential") << facade;
  }
  EXPECT_FALSE(progressed);
  EXPECT_FALSE(asked);
  // The same single file under the same id: neither the forget nor the tag change, which would
  // have given a new id, took place.
  EXPECT_EQ(snapshotFiles(), std::set<std::string>{snapshot});
  EXPECT_TRUE(fs::is_empty(dir.path() / "locks"));
}

// Changing tags changes the snapshot's JSON and with it the id, so a list kept from before the
// change would name a file that is gone.
TEST_F(AccessorMaintenance, EachCallSeesWhatTheCallBeforeWrote) {
  ASSERT_TRUE(vault->storePassword(config.credentialId, u"secret").ok);

  VoidResult tagged = accessor.tagSnapshot(config, snapshot, {"protected", "weekly"});
  ASSERT_TRUE(tagged.ok) << tagged.error.message << " " << tagged.error.detail;

  ResticResult<RepositoryStats> stats = accessor.getRepositoryStats(config);
  ASSERT_TRUE(stats.ok) << stats.error.message;
  EXPECT_EQ(stats.value.snapshotCount, 1u);  // the old file went with the change

  ResticResult<std::vector<SnapshotInfo>> listed = accessor.listSnapshots(config);
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  const std::string newId = listed.value[0].id;
  EXPECT_NE(newId, snapshot);
  EXPECT_EQ(listed.value[0].tags, "protected, weekly");

  // Protected now: a pass that keeps nothing leaves it alone.
  ResticResult<int32_t> forgotten = accessor.forgetSnapshots(config, ForgetPolicy{}, "protected");
  ASSERT_TRUE(forgotten.ok) << forgotten.error.message;
  EXPECT_EQ(forgotten.value, 0);
  // Takes the new id, as the first one no longer exists. The empty list removes both tags, and
  // with them the protection, so the same pass now deletes the snapshot and returns 1.
  ASSERT_TRUE(accessor.tagSnapshot(config, newId, {}).ok);
  forgotten = accessor.forgetSnapshots(config, ForgetPolicy{}, "protected");
  ASSERT_TRUE(forgotten.ok) << forgotten.error.message;
  EXPECT_EQ(forgotten.value, 1);
  EXPECT_TRUE(snapshotFiles().empty());
}

}  // namespace
}  // namespace brimlow
