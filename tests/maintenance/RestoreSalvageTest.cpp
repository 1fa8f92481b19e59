// A restore writes every entry it can. An entry that cannot be restored (its data missing or
// damaged in the repository, a name the target refuses, a folder whose tree is gone) is left out
// and named, with nothing of it left behind; every other entry comes back exactly as a restore
// of a snapshot without the broken ones brings it back; the restore then fails saying how many
// were left out and which came first. A full target ends the restore instead.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "maintenance/Restore.h"
#include "tests/maintenance/FaultyFileRestore.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FaultyFileRestore;

const std::string kMissingId(64, 'e');

// What a case does to the repository once its snapshot is written: to the pack of the last
// content blob of its first broken entry.
enum class Damage { None, RemovePack, FlipByte };

// One entry of a case: in the top folder or in /docs, and whether it is to be left out.
struct Entry {
  bool top;
  json node;
  bool leftOut = true;
};

struct Case {
  const char* what;
  // Adds the case's entries' blobs and trees to the repository and returns the entries.
  std::function<std::vector<Entry>(test::SnapshotBuilder&, test::TestRepository&)> entries;
  Damage damage = Damage::None;
  std::set<std::string> refusedNames;
  int code;
  uint64_t count;
  std::string first;  // snapshot path
};

std::map<std::string, test::RestoredEntry> withoutInodes(std::map<std::string, test::RestoredEntry> entries) {
  for (auto& [path, entry] : entries) entry.inode = 0;
  return entries;
}

// Flips one byte of a pack file.
void flipByte(const std::string& packPath, uint64_t offset) {
  fs::permissions(packPath, fs::perms::owner_write, fs::perm_options::add);
  std::string bytes = test::readFile(packPath);
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
  test::writeFile(packPath, bytes);
}

class RestoreSalvageTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(RestoreSalvageTest, EntriesThatCannotBeRestoredAreLeftOutAndTheRestComesBack) {
  const json hardLink = {{"inode", 77}, {"device_id", 5}, {"links", 3}};
  const Case cases[] = {
      {"a blob missing from the index",
       [](test::SnapshotBuilder& build, test::TestRepository&) {
         // Its first blob is there: the part written of it must not stay.
         json node = build.file("missing.bin", {"written first "});
         node["content"].push_back(kMissingId);
         return std::vector<Entry>{{false, node}};
       },
       Damage::None, {}, CorruptData, 1, "/docs/missing.bin"},
      {"a pack that is gone",
       [](test::SnapshotBuilder& build, test::TestRepository& repo) {
         // Its blobs come first: the pack holds nothing else.
         json node = build.file("lost.bin", {"in a pack of its own"});
         repo.flushPack();
         return std::vector<Entry>{{false, node}};
       },
       Damage::RemovePack, {}, IoError, 1, "/docs/lost.bin"},
      {"a damaged blob",
       [](test::SnapshotBuilder& build, test::TestRepository& repo) {
         // Its blobs come first: the pack holds nothing else.
         json node = build.file("damaged.bin", {"good part ", "altered part"});
         repo.flushPack();
         return std::vector<Entry>{{false, node}};
       },
       Damage::FlipByte, {}, CorruptData, 1, "/docs/damaged.bin"},
      {"names the target refuses: a file, a folder and a symbolic link",
       [](test::SnapshotBuilder& build, test::TestRepository&) {
         return std::vector<Entry>{
             {false, build.file("back\\slash.txt", {"refused"})},
             {true, build.dir("bad\\dir", json::array({build.file("inside", {"never seen"})}))},
             {true, build.symlink("link\\x", "a.txt")},
         };
       },
       Damage::None, {"back\\slash.txt", "bad\\dir", "link\\x"}, IoError, 3,
       "/docs/back\\slash.txt"},
      {"a folder whose tree cannot be read",
       [](test::SnapshotBuilder&, test::TestRepository&) {
         return std::vector<Entry>{
             {false, json{{"name", "gone"}, {"type", "dir"}, {"subtree", std::string(64, 'd')}}}};
       },
       Damage::None, {}, CorruptData, 1, "/docs/gone"},
      {"a hard-link group whose first file the target refuses",
       [&](test::SnapshotBuilder& build, test::TestRepository&) {
         // The others are written on their own; none links to a file that is not whole.
         return std::vector<Entry>{
             {false, build.file("h\\1", {"shared"}, hardLink)},
             {false, build.file("h2", {"shared"}, hardLink), false},
             {true, build.file("h3", {"shared"}, hardLink), false},
         };
       },
       Damage::None, {"h\\1"}, IoError, 1, "/docs/h\\1"},
      {"a hard-link group whose data is missing",
       [&](test::SnapshotBuilder& build, test::TestRepository&) {
         json first = build.file("g1", {}, hardLink);
         first["content"] = json::array({kMissingId});
         json second = first;
         second["name"] = "g2";
         json third = first;
         third["name"] = "g3";
         return std::vector<Entry>{{false, first}, {false, second}, {true, third}};
       },
       Damage::None, {}, CorruptData, 3, "/docs/g1"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir here;
    test::TestRepository repo((here.path() / "repo").native());
    test::SnapshotBuilder build(repo);
    const std::vector<Entry> entries = c.entries(build, repo);
    // The same good entries around the case's in both snapshots; the files after the broken
    // ones show that the restore went on.
    const json a = build.file("a.txt", {"alpha"});
    const json one = build.file("1.txt", {"one"}, {{"mode", 0600}});
    const json z = build.file("z.txt", {"last in docs"});
    const json later = build.dir("later", json::array({build.file("b.txt", {"bravo"})}),
                                 {{"mode", 0x80000000u | 0750}});
    const json link = build.symlink("link", "a.txt");
    auto snapshot = [&](bool withLeftOut) {
      json docs = json::array({one});
      json top = json::array({a});
      for (const Entry& e : entries) {
        if (e.leftOut && !withLeftOut) continue;
        (e.top ? top : docs).push_back(e.node);
      }
      docs.push_back(z);
      top.insert(top.begin() + 1, build.dir("docs", docs));
      top.push_back(later);
      top.push_back(link);
      return build.finish(top);
    };
    const std::string broken = snapshot(true);
    const std::string clean = snapshot(false);

    if (c.damage != Damage::None) {
      auto opened = test::openTestRepository(repo);
      const std::string blob = entries.front().node["content"].back().get<std::string>();
      const BlobLocation location = opened->blobLocations(blob).at(0);
      const std::string pack = opened->packPath(location.packId);
      if (c.damage == Damage::RemovePack) fs::remove(pack);
      if (c.damage == Damage::FlipByte) flipByte(pack, location.offset + location.length / 2);
    }

    std::vector<std::string> expectedProgress;
    const fs::path reference = here.path() / "reference";
    {
      RestoreRequest request = test::restoreRequest(clean, reference);
      request.progress = [&](const std::string& path) { expectedProgress.push_back(path); };
      auto opened = test::openTestRepository(repo);
      ASSERT_TRUE(restoreSnapshot(*opened, request).ok);
    }

    FaultyFileRestore files(FaultyFileRestore::Step::None, 0);
    files.refusedNames = c.refusedNames;
    RestoreOptions options;
    options.files = &files;
    std::vector<std::string> progress;
    const fs::path target = here.path() / "target";
    RestoreRequest request = test::restoreRequest(broken, target);
    request.progress = [&](const std::string& path) { progress.push_back(path); };
    testing::internal::CaptureStdout();
    VoidResult result;
    {
      auto opened = test::openTestRepository(repo);
      result = restoreSnapshot(*opened, request, options);
    }
    const std::string log = testing::internal::GetCapturedStdout();

    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.message, "Restore incomplete: " + std::to_string(c.count) +
                                        " entries could not be restored, first: " + c.first);
    EXPECT_EQ(result.error.code, c.code) << result.error.detail;
    EXPECT_TRUE(result.error.incomplete());
    EXPECT_FALSE(result.error.detail.empty());
    EXPECT_EQ(withoutInodes(test::scanTree(target)), withoutInodes(test::scanTree(reference)));
    EXPECT_EQ(progress, expectedProgress);
    EXPECT_FALSE(test::hasTempLeftovers(target));
    // Each entry left out is named in a warning of its own.
    for (const Entry& e : entries) {
      if (!e.leftOut) continue;
      const std::string name = unescapeNodeName(e.node["name"].get<std::string>());
      bool named = false;
      for (size_t at = log.find("[WARNING]"); at != std::string::npos && !named;
           at = log.find("[WARNING]", at + 1)) {
        named = log.substr(at, log.find('\n', at) - at).find(name) != std::string::npos;
      }
      EXPECT_TRUE(named) << name << " in\n" << log;
    }
  }
}

// A full disk fails every file after it too: the restore ends at the first one, with the
// disk's error, instead of reading the rest of the snapshot only to fail each file in turn.
TEST_F(RestoreSalvageTest, AFullTargetEndsTheRestore) {
  test::TestRepository repo((dir / "repo").native());
  test::SnapshotBuilder build(repo);
  const std::string snapshot = build.finish(json::array({
      build.file("f", {"first"}),
      build.dir("d", json::array({build.file("g", {"second"})})),
      build.file("h", {"third"}),
  }));
  for (const int err : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(err);
    const fs::path target = dir / ("target" + std::to_string(err));
    FaultyFileRestore files(FaultyFileRestore::Step::Write, err);
    RestoreOptions options;
    options.files = &files;
    options.workerCount = 1;
    auto opened = test::openTestRepository(repo);
    VoidResult result = restoreSnapshot(*opened, test::restoreRequest(snapshot, target), options);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.code, IoError);
    EXPECT_EQ(result.error.message, "Failed to write blob to file");
    EXPECT_TRUE(result.error.noSpace());
    EXPECT_EQ(files.calls(FaultyFileRestore::Step::Write), 1);
    EXPECT_FALSE(fs::exists(target / "f"));
    EXPECT_FALSE(fs::exists(target / "h"));
    EXPECT_FALSE(fs::exists(target / "d" / "g"));
  }
}

}  // namespace
}  // namespace brimlow
