// A hostile repository and a booby-trapped target: whatever the snapshot's names, links and
// hard-link groups say, and whatever links the target already holds, a restore writes nothing
// outside its target, in every overwrite mode and when repeated over its own result.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "maintenance/Restore.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RestoreSafetyTest : public ::testing::Test {
 protected:
  RestoreSafetyTest()
      : repo((dir / "repo").native()),
        build(repo),
        target(dir / "target"),
        outside(dir / "outside"),
        absoluteName("brimlow-hostile-" + std::to_string(::getpid())) {}

  void SetUp() override {
    fs::create_directories(outside);
    test::writeFile(outside / "secret", "secret");
    fs::permissions(outside / "secret", fs::perms::owner_read | fs::perms::owner_write);
    outsideBefore = test::scanTree(outside);
    snapshot = hostileSnapshot();
  }

  std::string hostileSnapshot() {
    const std::string out = outside.native();
    const json link = {{"inode", 9}, {"device_id", 3}, {"links", 2}, {"mode", 0777}};
    auto evil = [&](const std::string& name) {
      return build.dir(name, json::array({build.file("pwned", {"pwned"}, {{"mode", 0777}})}));
    };
    const json reversed = build.tree(json::array({
        evil("evil"),
        build.symlink("evil", out),
    }));
    return build.finish(json::array({
        build.dir("..", json::array({build.file("escaped", {"escaped"})})),
        build.dir(".", json::array({build.file("dot", {"dot"})})),
        build.file("../escape.txt", {"escape"}),
        build.file("a/b", {"slash"}),
        build.file("/" + absoluteName, {"absolute"}),
        build.file(std::string("x\0y", 3), {"nul"}),
        json{{"name", std::string("raw\0nul", 7)}, {"type", "file"}, {"content", json::array()}},
        build.file("", {"no name"}),
        // A link to the outside and a folder of the same name, in both orders.
        build.symlink("evil", out),
        evil("evil"),
        json{{"name", "reversed"}, {"type", "dir"}, {"subtree", reversed}},
        // A link to an outside file, then a file of the same name.
        build.symlink("lnk", out + "/secret"),
        build.file("lnk", {"through the link"}),
        // Names planted as links in the target before the restore.
        build.file("f", {"f"}),
        build.dir("d", json::array({build.file("in", {"in"})})),
        // A hard-link group whose first member the target already holds as a link of an
        // outside file.
        build.file("h1", {"group"}, link),
        build.file("h2", {"group"}, link),
        build.file("..\\not a parent", {"backslash is a name character"}),
    }));
  }

  // Links in the target that point outside, and a hard link of an outside file.
  void plantTraps() {
    fs::create_directories(target);
    std::error_code ec;
    fs::remove(target / "f", ec);
    fs::remove(target / "d", ec);
    fs::remove(target / "h1", ec);
    fs::create_symlink(outside / "f-through-link", target / "f");
    fs::create_directory_symlink(outside, target / "d");
    fs::create_hard_link(outside / "secret", target / "h1");
  }

  void expectNothingOutside(const std::string& mode) {
    EXPECT_EQ(test::scanTree(outside), outsideBefore) << "mode '" << mode << "'";
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      top.insert(entry.path().filename().native());
    }
    EXPECT_EQ(top, (std::set<std::string>{"repo", "target", "outside"})) << "mode '" << mode << "'";
    EXPECT_FALSE(fs::exists(fs::symlink_status("/" + absoluteName))) << "mode '" << mode << "'";
  }

  VoidResult restore(const std::string& mode) {
    auto repository = test::openTestRepository(repo);
    return restoreSnapshot(*repository, test::restoreRequest(snapshot, target, mode));
  }

  test::TempDir dir;
  test::TestRepository repo;
  test::SnapshotBuilder build;
  fs::path target;
  fs::path outside;
  std::string absoluteName;
  std::map<std::string, test::RestoredEntry> outsideBefore;
  std::string snapshot;
};

TEST_F(RestoreSafetyTest, NothingIsWrittenOutsideTheTargetInAnyMode) {
  for (const std::string mode : {"never", "overwrite", "if-newer", ""}) {
    fs::remove_all(target);
    plantTraps();
    ASSERT_TRUE(restore(mode).ok) << mode;
    expectNothingOutside(mode);
    // Once more over its own result: the links it created itself are in the way now.
    ASSERT_TRUE(restore(mode).ok) << mode;
    expectNothingOutside(mode);

    const auto entries = test::scanTree(target);
    EXPECT_EQ(entries.at("evil").type, "symlink") << mode;
    EXPECT_EQ(entries.at("reversed/evil").type, "dir") << mode;
    EXPECT_EQ(entries.at("reversed/evil/pwned").content, "pwned") << mode;
    EXPECT_EQ(entries.at("lnk").type, "symlink") << mode;
    EXPECT_EQ(entries.at("f").type, "file") << mode;
    EXPECT_EQ(entries.at("d").type, "dir") << mode;
    EXPECT_EQ(entries.at("d/in").content, "in") << mode;
    EXPECT_EQ(entries.at("..\\not a parent").content, "backslash is a name character") << mode;
    for (const auto& [path, entry] : entries) {
      EXPECT_EQ(path.find("escape"), std::string::npos) << path;
      EXPECT_EQ(path.find("nul"), std::string::npos) << path;
      EXPECT_NE(path, "dot");
    }
    if (mode == "never" || mode == "if-newer") {
      // The planted hard link (newer than the snapshot's copy) is kept, but nothing links to it
      // and its metadata is untouched.
      EXPECT_EQ(entries.at("h1").content, "secret");
      EXPECT_EQ(entries.at("h2").content, "group");
      EXPECT_NE(entries.at("h2").inode, entries.at("h1").inode);
    } else {
      EXPECT_EQ(entries.at("h1").content, "group") << mode;
      EXPECT_EQ(entries.at("h1").inode, entries.at("h2").inode) << mode;
    }
  }
}

}  // namespace
}  // namespace brimlow
