// Snapshot changes made by our engine in a repository the reference client created, judged by
// that client: a re-tagged snapshot is listed with its new tags over the same tree, and the
// repository still passes its check after our retention pass removed snapshots.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPassword = "interop retention password";

// restic's listing by snapshot id.
std::map<std::string, json> peerSnapshots(const test::ResticPeer& peer, const fs::path& repo) {
  std::map<std::string, json> byId;
  ResticResult<json> listed = peer.snapshotsJson(repo);
  EXPECT_TRUE(listed.ok) << listed.error.message << " " << listed.error.detail;
  if (!listed.ok) return byId;
  for (const json& snapshot : listed.value) byId[snapshot.at("id").get<std::string>()] = snapshot;
  return byId;
}

TEST(RetentionInterop, TaggedAndForgottenSnapshotsStayReadableByThePeer) {
  BRIMLOW_REQUIRE_RESTIC();
  test::ScopedEnv tz("TZ", "UTC");
  test::TempDir dir;
  const fs::path repo = dir / "repo";
  const fs::path source = dir / "source";
  fs::create_directories(source);
  test::ResticPeer peer(kPassword);
  ASSERT_TRUE(peer.init(repo).ok);
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) {
    test::writeFile(source / "file.txt", "version " + std::to_string(i));
    ResticResult<std::string> id = peer.backup(repo, source);
    ASSERT_TRUE(id.ok) << id.error.message << " " << id.error.detail;
    taken.push_back(id.value);
  }
  const std::map<std::string, json> before = peerSnapshots(peer, repo);
  ASSERT_EQ(before.size(), 3u);

  ResticRepository ours;
  VoidResult opened = ours.open(repo.string(), kPassword);
  ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;

  // The oldest becomes protected; the newest loses its tags (stored as null).
  ASSERT_TRUE(ours.tagSnapshot(taken[0], {"protected", "", "first"}).ok);
  ASSERT_TRUE(ours.tagSnapshot(taken[2], {}).ok);
  std::map<std::string, json> tagged = peerSnapshots(peer, repo);
  ASSERT_EQ(tagged.size(), 3u);
  EXPECT_EQ(tagged.count(taken[0]), 0u);
  EXPECT_EQ(tagged.count(taken[2]), 0u);
  std::string protectedId;
  for (const auto& [id, snapshot] : tagged) {
    if (snapshot.value("tags", json()) == json::array({"protected", "first"})) protectedId = id;
  }
  ASSERT_FALSE(protectedId.empty()) << "the peer does not list the new tags";
  EXPECT_EQ(tagged[protectedId].at("tree"), before.at(taken[0]).at("tree"));
  EXPECT_EQ(tagged[protectedId].at("time"), before.at(taken[0]).at("time"));

  // Keep-last 1 keeps the newest; the protected oldest stays; the middle one goes.
  ForgetPolicy policy;
  policy.keepLast = 1;
  ResticResult<int32_t> forgotten = ours.forgetSnapshots(policy, "protected");
  ASSERT_TRUE(forgotten.ok) << forgotten.error.message << " " << forgotten.error.detail;
  EXPECT_EQ(forgotten.value, 1);
  const std::map<std::string, json> after = peerSnapshots(peer, repo);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count(taken[1]), 0u);
  EXPECT_EQ(after.count(protectedId), 1u);

  test::ResticRun check = peer.check(repo, false);
  EXPECT_TRUE(check.ok()) << check.describe();
}

}  // namespace
}  // namespace brimlow
