/*
 * Builds small repositories on disk and checks what listing a snapshot's files returns for them.
 * Tests stage tree blobs through the fixture, bottom up because a directory node needs the id of
 * its subtree, then pack, index and write a snapshot whose id they pass to a newly opened
 * ResticRepository. One nested layout and its expected listing are shared by the tests for order,
 * progress and cancelling. The others stage their own trees for escaped names, empty roots and
 * malformed data, where a failure must leave the returned list empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The one mtime fills all three time fields. The content list stays empty whatever the size, so a
// test can claim any size without storing data blobs.
json fileNode(const std::string& name, uint64_t size, const std::string& mtime) {
  return {{"name", name}, {"type", "file"}, {"mode", 438},      {"mtime", mtime},
          {"atime", mtime}, {"ctime", mtime}, {"uid", 0},       {"gid", 0},
          {"size", size},  {"content", json::array()}};
}

// An empty subtree argument leaves the key out altogether, which is how the /nosub directory is
// made.
json dirNode(const std::string& name, const std::string& subtree, const std::string& mtime) {
  json node = {{"name", name}, {"type", "dir"}, {"mode", 2147484159}, {"mtime", mtime},
               {"atime", mtime}, {"ctime", mtime}, {"uid", 0}, {"gid", 0}};
  if (!subtree.empty()) node["subtree"] = subtree;
  return node;
}

// The explicit json(...) turns the vector into an array, so an empty vector gives "nodes": [] and
// not null.
json tree(std::vector<json> nodes) { return {{"nodes", json(std::move(nodes))}}; }

// Compares four fields only; a difference in linkTarget or content goes unnoticed here.
bool sameEntry(const SnapshotFileInfo& a, const SnapshotFileInfo& b) {
  return a.path == b.path && a.type == b.type && a.size == b.size && a.mtime == b.mtime;
}

// Gives one line per entry with the same four fields sameEntry compares, so it serves both as
// failure text and as a way to compare two whole listings.
std::string describe(const std::vector<SnapshotFileInfo>& files) {
  std::string out;
  for (const SnapshotFileInfo& f : files) {
    out += f.path + " [" + f.type + "] " + std::to_string(f.size) + " " + f.mtime + "\n";
  }
  return out;
}

class SnapshotFiles : public ::testing::Test {
 protected:
  // Packs and indexes what was staged, then writes `document` as a snapshot.
  std::string commitSnapshot(const json& document) {
    // The pack is flushed before the index is written, so that the index can cover the blobs just
    // staged.
    fixture.flushPack();
    fixture.writeIndex();
    return fixture.writeSnapshot(document);
  }

  ResticRepository openRepository() {
    ResticRepository repo;
    VoidResult opened = repo.open(dir.str(), "secret");
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one. A failed open is reported and the test runs on.
    EXPECT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
    return repo;
  }

  ResticResult<std::vector<SnapshotFileInfo>> list(const ResticRepository& repo,
                                                   const std::string& snapshotId) {
    // The two empty arguments are the cancel and progress callbacks, so this also covers listing
    // without either.
    return repo.listSnapshotFiles(snapshotId, {}, {});
  }

  // A snapshot of this layout, nodes deliberately out of name order:
  //   /z.txt (7)  /docs/  /docs/a.txt (5)  /docs/empty/  /docs/plain/  /docs/plain/x (0)
  //   /link  /nosub/  /fifo  /dup/  /dup/one (1)  /dup/  /dup/two (2)  /old (time only)
  std::string writeNestedSnapshot() {
    const std::string plain = fixture.addTree(tree({fileNode("x", 0, "t-x")}));
    // This tree has no "nodes" key at all; /docs/empty must still be listed, with nothing below
    // it.
    const std::string empty = fixture.addTree(json::object());
    const std::string docs = fixture.addTree(tree({fileNode("a.txt", 5, "t-a"),
                                                   dirNode("empty", empty, "t-e"),
                                                   dirNode("plain", plain, "t-p")}));
    const std::string dupOne = fixture.addTree(tree({fileNode("one", 1, "t-1")}));
    const std::string dupTwo = fixture.addTree(tree({fileNode("two", 2, "t-2")}));
    // A directory without a name is skipped together with its subtree. It points at the docs tree,
    // so walking it by mistake would add those entries a second time.
    json unnamedDir = dirNode("", docs, "t-u");
    json nameless = fileNode("ignored", 9, "t-n");
    nameless.erase("name");
    // Without an mtime the listing falls back to the "time" field, so this entry is expected with
    // "t-old".
    json oldStyle = fileNode("old", 4, "");
    oldStyle.erase("mtime");
    oldStyle["time"] = "t-old";
    // Only the type is changed, so the node keeps its subtree. The walk must go by the type:
    // following the subtree would add an entry for x below /fifo.
    json fifo = dirNode("fifo", plain, "t-f");
    fifo["type"] = "fifo";
    // The bare 42 is not an object and must be passed over without failing the listing. The two
    // "dup" directories share a name but not a subtree, and both stay, each followed by its own
    // child.
    const std::string root = fixture.addTree(tree({
        fileNode("z.txt", 7, "t-z"),
        dirNode("docs", docs, "t-d"),
        {{"name", "link"}, {"type", "symlink"}, {"mtime", "t-l"}, {"linktarget", "z.txt"}},
        dirNode("nosub", "", "t-ns"),
        unnamedDir,
        nameless,
        42,
        fifo,
        dirNode("dup", dupOne, "t-d1"),
        dirNode("dup", dupTwo, "t-d2"),
        oldStyle,
    }));
    return commitSnapshot({{"time", "t"}, {"tree", root}, {"paths", {"/src"}}});
  }

  // The expected result of writeNestedSnapshot, parents before their children. Nodes stored
  // without a size are listed with 0, and the unnamed directory, the nameless file and the number
  // 42 are absent. Changing the layout means changing this list and the poll numbers in the cancel
  // test.
  const std::vector<SnapshotFileInfo> nestedListing = {
      {"/z.txt", "file", 7, "t-z"},       {"/docs", "dir", 0, "t-d"},
      {"/docs/a.txt", "file", 5, "t-a"},  {"/docs/empty", "dir", 0, "t-e"},
      {"/docs/plain", "dir", 0, "t-p"},   {"/docs/plain/x", "file", 0, "t-x"},
      {"/link", "symlink", 0, "t-l"},     {"/nosub", "dir", 0, "t-ns"},
      {"/fifo", "fifo", 0, "t-f"},        {"/dup", "dir", 0, "t-d1"},
      {"/dup/one", "file", 1, "t-1"},     {"/dup", "dir", 0, "t-d2"},
      {"/dup/two", "file", 2, "t-2"},     {"/old", "file", 4, "t-old"},
  };

  // The fixture's initializer calls dir.str(), so dir must be declared first; members are
  // destroyed in reverse order, so it also outlives the fixture.
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
};

TEST_F(SnapshotFiles, ListsEveryNodeDepthFirstInStoredOrder) {
  const std::string id = writeNestedSnapshot();
  ResticRepository repo = openRepository();
  ResticResult<std::vector<SnapshotFileInfo>> files = list(repo, id);
  ASSERT_TRUE(files.ok) << files.error.message << " " << files.error.detail;
  // Fatal on purpose: the loop below indexes both lists by the same i.
  ASSERT_EQ(files.value.size(), nestedListing.size()) << describe(files.value);
  for (size_t i = 0; i < nestedListing.size(); ++i) {
    EXPECT_TRUE(sameEntry(files.value[i], nestedListing[i]))
        << "entry " << i << " is " << describe({files.value[i]});
  }

  // A second listing on the same object comes from the caches: the packs are not read again.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "data")) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  ResticResult<std::vector<SnapshotFileInfo>> again = list(repo, id);
  ASSERT_TRUE(again.ok) << again.error.message;
  EXPECT_EQ(describe(again.value), describe(files.value));

  // Asked for paths, types and sizes only: the same entries with nothing else filled in.
  ResticResult<std::vector<SnapshotFileInfo>> brief = repo.listSnapshotFiles(
      id, {}, {}, ResticRepository::ListedFields::PathTypeSize);
  ASSERT_TRUE(brief.ok) << brief.error.message;
  ASSERT_EQ(brief.value.size(), nestedListing.size());
  for (size_t i = 0; i < nestedListing.size(); ++i) {
    SCOPED_TRACE(nestedListing[i].path);
    EXPECT_EQ(brief.value[i].path, nestedListing[i].path);
    EXPECT_EQ(brief.value[i].type, nestedListing[i].type);
    EXPECT_EQ(brief.value[i].size, nestedListing[i].size);
    // The layout gives its listed nodes a time and /link a target, so the empty mtime and
    // linkTarget show that stored values were left out.
    EXPECT_TRUE(brief.value[i].mtime.empty() && brief.value[i].linkTarget.empty() &&
                brief.value[i].content.empty());
  }
}

TEST_F(SnapshotFiles, ProgressReportsEachEntryAsItIsAppended) {
  const std::string id = writeNestedSnapshot();
  ResticRepository repo = openRepository();
  std::vector<std::pair<int64_t, uint64_t>> calls;
  ResticResult<std::vector<SnapshotFileInfo>> files = repo.listSnapshotFiles(
      id, {}, [&](int64_t count, uint64_t size) { calls.emplace_back(count, size); });
  ASSERT_TRUE(files.ok) << files.error.message;
  ASSERT_EQ(calls.size(), nestedListing.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    // The count is a running total that includes the entry just added, while the size is that
    // entry's own and not a sum: the third call is (3, 5) for /docs/a.txt.
    EXPECT_EQ(calls[i].first, static_cast<int64_t>(i + 1));
    EXPECT_EQ(calls[i].second, nestedListing[i].size) << nestedListing[i].path;
  }
}

TEST_F(SnapshotFiles, CancelStopsTheWalkAndReturnsNothing) {
  const std::string id = writeNestedSnapshot();
  // Polls, in order: before loading the snapshot; at the root tree; before each root node; at
  // each subtree; before each of its nodes.
  const struct {
    // Counting for the nested layout: 1 loading, 2 root tree, 3 z.txt, 4 docs, 5 the docs tree, 6
    // a.txt, 7 empty, 8 the empty tree, 9 plain, 10 the plain tree, 11 x. The expected detail is
    // the directory being walked, not the node about to be read, so poll 6 gives "/docs".
    int cancelAtPoll;
    std::string detail;
  } cases[] = {
      {1, id},  // already set when called
      {2, "/"},
      {3, "/"},
      {5, "/docs"},    // entering docs' tree
      {6, "/docs"},    // before a.txt
      {8, "/docs/empty"},
      {11, "/docs/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelAtPoll);
    ResticRepository repo = openRepository();
    int polls = 0;
    // Counts its own calls and answers true from the chosen poll onwards.
    const std::function<bool()> cancel = [&] { return ++polls >= c.cancelAtPoll; };
    int64_t reported = 0;
    ResticResult<std::vector<SnapshotFileInfo>> files =
        repo.listSnapshotFiles(id, cancel, [&](int64_t count, uint64_t) { reported = count; });
    ASSERT_FALSE(files.ok);
    EXPECT_EQ(files.error.code, Cancelled);
    EXPECT_EQ(files.error.message, "List snapshot files cancelled");
    EXPECT_EQ(files.error.detail, c.detail);
    EXPECT_TRUE(files.value.empty());
    // Equality shows that the walk stopped at the first true answer; asking once more would raise
    // the count.
    EXPECT_EQ(polls, c.cancelAtPoll);
  }
}

TEST_F(SnapshotFiles, EscapedNamesBecomeTheRealBytes) {
  const std::string rawDir = "dir\\with \"quotes\"";
  // The bytes 0xff 0xfe are not valid UTF-8, so JSON text could not carry this name without
  // escapeNodeName.
  const std::string rawFile = std::string("new\nline\xff\xfe") + "\t.txt";
  const std::string inner = fixture.addTree(tree({fileNode(escapeNodeName(rawFile), 3, "t1")}));
  const std::string root = fixture.addTree(tree({
      dirNode(escapeNodeName(rawDir), inner, "t2"),
      // Forms the reference client writes that this writer does not.
      fileNode("nbsp\\u00a0", 1, "t3"),
      fileNode("smile\\U0001f600", 2, "t4"),
  }));
  const std::string id = commitSnapshot({{"tree", root}});
  ResticRepository repo = openRepository();
  ResticResult<std::vector<SnapshotFileInfo>> files = list(repo, id);
  ASSERT_TRUE(files.ok) << files.error.message << " " << files.error.detail;
  ASSERT_EQ(files.value.size(), 4u);
  EXPECT_EQ(files.value[0].path, "/" + rawDir);
  EXPECT_EQ(files.value[1].path, "/" + rawDir + "/" + rawFile);
  // The stored name holds a literal backslash, u and four digits, which the listing decodes to
  // UTF-8: U+00A0 becomes c2 a0, and the eight-digit form of U+1F600 below becomes f0 9f 98 80.
  EXPECT_EQ(files.value[2].path, "/nbsp\xc2\xa0");
  EXPECT_EQ(files.value[3].path, "/smile\xf0\x9f\x98\x80");
}

TEST_F(SnapshotFiles, EmptyRootTreesListNothing) {
  // Three spellings of an empty tree: no "nodes" key, a null one and an empty array. All are
  // valid, unlike the wrong types in the next test.
  for (const json& rootDoc : {json::object(), json{{"nodes", nullptr}}, tree({})}) {
    SCOPED_TRACE(rootDoc.dump());
    const std::string id = commitSnapshot({{"tree", fixture.addTree(rootDoc)}});
    ResticRepository repo = openRepository();
    ResticResult<std::vector<SnapshotFileInfo>> files = list(repo, id);
    ASSERT_TRUE(files.ok) << files.error.message << " " << files.error.detail;
    EXPECT_TRUE(files.value.empty());
  }
}

TEST_F(SnapshotFiles, BrokenSnapshotsAndTreesFailWithoutAPartialList) {
  // Has the length of an id, but no tree is stored under it, so the lookup in the index is what
  // fails.
  const std::string missingTree(64, '7');
  const std::string good = fixture.addTree(tree({fileNode("f", 1, "t")}));
  // Puts a valid file ahead of the bad node. The walk has met a good entry by the time it fails,
  // so the check for an empty value proves that a partial list is dropped.
  const auto rootWith = [&](json node) {
    return fixture.addTree(tree({fileNode("before", 1, "t"), std::move(node)}));
  };
  // Each of these nodes has one field of the wrong type or range and is otherwise valid. The size
  // "12" shows that numeric text is not converted.
  json badName = fileNode("x", 1, "t");
  badName["name"] = 5;
  json badSize = fileNode("x", 1, "t");
  badSize["size"] = "12";
  json negativeSize = fileNode("x", 1, "t");
  negativeSize["size"] = -1;
  json badTime = fileNode("x", 1, "t");
  badTime["mtime"] = 20240101;
  json badType = fileNode("x", 1, "t");
  badType["type"] = json::array();
  json badSubtree = dirNode("d", good, "t");
  badSubtree["subtree"] = json::object();

  // Malformed trees are written as raw text through addBlob. The last case needs that too, since a
  // json object cannot hold "nodes" twice: its first array is empty and the bad node in the second
  // must still be found.
  const struct {
    const char* label;
    json snapshot;
    int32_t code;
    const char* message;
  } cases[] = {
      {"no tree", {{"time", "t"}}, CorruptData, "Snapshot missing root tree"},
      {"empty tree", {{"tree", ""}}, CorruptData, "Snapshot missing root tree"},
      {"tree not a string", {{"tree", 5}}, CorruptData, "Snapshot missing root tree"},
      {"root tree not in the index", {{"tree", missingTree}}, CorruptData,
       "Blob id not present in repository index"},
      {"subtree not in the index", {{"tree", rootWith(dirNode("d", missingTree, "t"))}},
       CorruptData, "Blob id not present in repository index"},
      {"nodes not an array", {{"tree", fixture.addTree({{"nodes", {{"a", 1}}}})}}, CorruptData,
       "Tree nodes field invalid"},
      {"name not a string", {{"tree", rootWith(badName)}}, CorruptData, "Tree node field invalid"},
      {"size a string", {{"tree", rootWith(badSize)}}, CorruptData, "Tree node field invalid"},
      {"size negative", {{"tree", rootWith(negativeSize)}}, CorruptData,
       "Tree node field invalid"},
      {"mtime a number", {{"tree", rootWith(badTime)}}, CorruptData, "Tree node field invalid"},
      {"type an array", {{"tree", rootWith(badType)}}, CorruptData, "Tree node field invalid"},
      {"subtree an object", {{"tree", rootWith(badSubtree)}}, CorruptData,
       "Tree node field invalid"},
      {"tree not JSON", {{"tree", fixture.addBlob("tree", test::toBytes("{\"nodes\":["))}},
       CorruptData, "Tree blob not valid JSON"},
      {"tree an array", {{"tree", fixture.addBlob("tree", test::toBytes("[1,2]"))}}, CorruptData,
       "Tree blob not valid JSON"},
      {"nodes a string", {{"tree", fixture.addTree({{"nodes", "a"}})}}, CorruptData,
       "Tree nodes field invalid"},
      {"a bad node behind the last nodes",
       {{"tree", fixture.addBlob("tree", test::toBytes("{\"nodes\":[],\"nodes\":[" +
                                                       badName.dump() + "]}"))}},
       CorruptData, "Tree node field invalid"},
  };
  // Building the table above stages its trees, so packing has to wait until here. One pack flush
  // and one index then serve all the snapshots.
  fixture.flushPack();
  fixture.writeIndex();
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(fixture.writeSnapshot(c.snapshot));

  // One repository object lists all the broken snapshots in turn, so a failure must not disturb
  // the listings after it.
  ResticRepository repo = openRepository();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ResticResult<std::vector<SnapshotFileInfo>> files = list(repo, ids[i]);
    ASSERT_FALSE(files.ok);
    EXPECT_EQ(files.error.code, cases[i].code);
    EXPECT_EQ(files.error.message, cases[i].message);
    EXPECT_TRUE(files.value.empty());
    // Only this error is expected to name the snapshot in its detail. The std::string makes the
    // comparison one of text and not of pointers.
    if (std::string(cases[i].message) == "Snapshot missing root tree") {
      EXPECT_EQ(files.error.detail, ids[i]);
    }
  }
}

TEST_F(SnapshotFiles, SnapshotErrorsArePassedOn) {
  ResticRepository repo = openRepository();
  // Text that is not an id is refused as an argument instead of being tried as a path.
  ResticResult<std::vector<SnapshotFileInfo>> badId = list(repo, "../config");
  ASSERT_FALSE(badId.ok);
  EXPECT_EQ(badId.error.code, InvalidArgument);

  // A well-formed id with no snapshot behind it gets past that check and fails when the file is
  // opened.
  ResticResult<std::vector<SnapshotFileInfo>> missing = list(repo, std::string(64, '0'));
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, IoError);
  EXPECT_EQ(missing.error.message, "Unable to open file");
}

}  // namespace
}  // namespace brimlow
