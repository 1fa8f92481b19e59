// The check's walk down the snapshots and the pieces it is made of: the reading of a tree's
// references, the set of ids it remembers the trees by, and the budget of bytes in flight.

#include "maintenance/SnapshotWalk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "maintenance/BlobIdSet.h"
#include "maintenance/ByteBudget.h"
#include "maintenance/TreeReferences.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns a hex id into the raw bytes the set works with. The check is an EXPECT because gtest's
// ASSERT macros return no value, so a bad text is recorded as a failure while the caller goes on.
RawBlobId rawOf(const std::string& hex) {
  RawBlobId id{};
  EXPECT_TRUE(fromHex(hex, id.data(), id.size())) << hex;
  return id;
}

// --- one tree's references -----------------------------------------------------------------

TEST(TreeReferences, EachNodeAsTheListingReadsIt) {
  const std::string a = std::string(64, 'a');
  const std::string b = std::string(64, 'b');
  const std::string c = std::string(64, 'c');
  // One tree document and what reading it must give. A null error selects the success branch,
  // where both lists are compared; otherwise the lists go unread and the error names the field at
  // fault.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> subtrees;  // "name=id", in order
    std::vector<std::string> data;
    const char* error;  // the failure's detail after the tree id, or nullptr for success
  };
  // The escaping case passes two layers: the raw string holds four backslashes, JSON decoding
  // leaves two, and unescaping the node name leaves one, so the expected name is x\y. In the case
  // with two nodes members, the first holds a content id that would fail if it were read, so
  // success shows that the later member replaced it.
  const Case cases[] = {
      {"a folder, a file of two chunks, a link",
       R"({"nodes":[{"name":"d","type":"dir","subtree":")" + a +
           R"("},{"name":"f","type":"file","content":[")" + b + R"(",")" + c +
           R"("]},{"name":"l","type":"symlink","linktarget":"f"}]})",
       {"d=" + a},
       {"f=" + b, "f=" + c},
       nullptr},
      {"escaped names are unescaped",
       R"({"nodes":[{"name":"x\\\\y","type":"file","content":[")" + a + R"("]}]})",
       {},
       {"x\\y=" + a},
       nullptr},
      {"what is followed depends on the type",
       R"({"nodes":[{"name":"f","type":"file","subtree":")" + a + R"(","content":[")" + b +
           R"("]},{"name":"d","type":"dir","content":[5]}]})",
       {},
       {"f=" + b},
       nullptr},
      {"nameless nodes, empty files and folders without a subtree hold nothing",
       R"({"nodes":[{"type":"dir","subtree":"zz"},{"name":"","type":"file","content":[1]},)"
       R"({"name":"e","type":"file","content":[]},{"name":"n","type":"file","content":null},)"
       R"({"name":"d","type":"dir","subtree":""},{"name":"o","type":"dir"}]})",
       {},
       {},
       nullptr},
      {"the last nodes member counts",
       R"({"nodes":[{"name":"f","type":"file","content":["bad"]}],)"
       R"("nodes":[{"name":"g","type":"file","content":[")" + a + R"("]}]})",
       {},
       {"g=" + a},
       nullptr},
      {"no nodes at all", R"({"nodes":null})", {}, {}, nullptr},
      {"a content id that is no object id",
       R"({"nodes":[{"name":"f","type":"file","content":[")" + std::string(64, 'A') + R"("]}]})",
       {},
       {},
       "content"},
      {"a content element that is not a text",
       R"({"nodes":[{"name":"f","type":"file","content":[{"id":"x"}]}]})",
       {},
       {},
       "content"},
      {"content that is not a list",
       R"({"nodes":[{"name":"f","type":"file","content":")" + a + R"("}]})",
       {},
       {},
       "content"},
      {"a subtree that is no object id",
       R"({"nodes":[{"name":"d","type":"dir","subtree":"abc"}]})",
       {},
       {},
       "subtree"},
      {"a name that is not a text", R"({"nodes":[{"name":7,"type":"file"}]})", {}, {}, "name"},
      {"a type that is not a text", R"({"nodes":[{"name":"f","type":["file"]}]})", {}, {}, "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeReferences refs;
    const Bytes text = test::toBytes(c.text);
    // The "t" given here as the tree's id comes back as the prefix of the error detail, for
    // example "t: content".
    VoidResult read = readTreeReferences(text.data(), text.size(), "t", &refs);
    if (c.error != nullptr) {
      ASSERT_FALSE(read.ok);
      EXPECT_EQ(read.error.code, CorruptData);
      EXPECT_EQ(read.error.message, "Tree node field invalid");
      EXPECT_EQ(read.error.detail, std::string("t: ") + c.error);
      continue;
    }
    ASSERT_TRUE(read.ok) << read.error.message << ": " << read.error.detail;
    // Flattens references to "name=hex id" texts, so one vector comparison checks names, ids and
    // order. A file of two chunks yields two entries under the same name.
    auto named = [&](const std::vector<TreeReferences::Reference>& references) {
      std::vector<std::string> out;
      for (const TreeReferences::Reference& r : references) {
        out.push_back(std::string(refs.name(r.node)) + "=" + toHex(r.id.data(), r.id.size()));
      }
      return out;
    };
    EXPECT_EQ(named(refs.subtrees), c.subtrees);
    EXPECT_EQ(named(refs.data), c.data);
  }
}

// A document that is cut off and a top-level list get the same message, although "[1,2]" is valid
// JSON: a tree must be an object. A nodes member of the wrong kind has its own message, while a
// null one was accepted above.
TEST(TreeReferences, DocumentsThatAreNoTreesFailAsTheListingFails) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"nodes\":[", "Tree blob not valid JSON"},
      {"[1,2]", "Tree blob not valid JSON"},
      {"{\"nodes\":{}}", "Tree nodes field invalid"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    TreeReferences refs;
    const Bytes bytes = test::toBytes(text);
    VoidResult read = readTreeReferences(bytes.data(), bytes.size(), "t", &refs);
    ASSERT_FALSE(read.ok);
    EXPECT_EQ(read.error.message, message);
  }
}

// --- the set of ids ----------------------------------------------------------------------------

TEST(BlobIdSet, KeepsEveryIdThroughGrowthTheZeroIdIncluded) {
  BlobIdSet set;
  std::vector<RawBlobId> ids;
  for (uint64_t i = 0; i < 1000; ++i)
    ids.push_back(rawOf(sha256Hex(test::toBytes(std::to_string(i)))));
  ids.push_back(RawBlobId{});  // all zero: the mark of a free slot, kept apart
  for (const RawBlobId& id : ids) EXPECT_TRUE(set.insert(id));
  // This pass starts after the last insertion, so it also looks up ids stored before the set grew.
  // A repeated insert returns false and must leave the size at 1001.
  for (const RawBlobId& id : ids) {
    EXPECT_FALSE(set.insert(id));
    EXPECT_TRUE(set.contains(id));
  }
  EXPECT_EQ(set.size(), ids.size());
  EXPECT_FALSE(set.contains(rawOf(sha256Hex(test::toBytes("other")))));
}

// --- the budget of bytes in flight ---------------------------------------------------------------

TEST(ByteBudget, HoldsTheLimitAndLetsALargerRequestThroughAlone) {
  ByteBudget budget(100);
  {
    // 60 + 40 fills the limit of 100 exactly. Both grants must come without waiting, because this
    // same thread holds them and a wait here would not end.
    ByteBudget::Grant a = budget.acquire(60);
    ByteBudget::Grant b = budget.acquire(40);
    EXPECT_EQ(budget.inFlight(), 100u);
    // Both a request that would pass the limit and one larger than it wait for room: the
    // large one until nothing else is out.
    std::atomic<int> granted{0};
    std::thread small([&] {
      ByteBudget::Grant c = budget.acquire(50);
      granted.fetch_add(1);
    });
    // 500 can never fit under the limit, so it is granted once nothing else is in flight. The
    // count is exactly 500 here because the small request has either been given back or is still
    // waiting.
    std::thread large([&] {
      ByteBudget::Grant d = budget.acquire(500);
      EXPECT_EQ(budget.inFlight(), 500u);
      granted.fetch_add(1);
    });
    // The pause gives both threads time to reach their wait. A thread that starts late makes the
    // check below weaker but cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(granted.load(), 0);
    // With this grant returned 40 bytes are out and the small request would fit (40 + 50 = 90),
    // while the large one also needs the other grant back.
    a.reset();
    b.reset();
    small.join();
    large.join();
    EXPECT_EQ(granted.load(), 2);
  }
  EXPECT_EQ(budget.inFlight(), 0u);
  // A peak of 500 rather than 550 shows that the small and the large grant did not overlap.
  EXPECT_EQ(budget.peakInFlight(), 500u);
}

// --- the walk ------------------------------------------------------------------------------------

json snapshotOf(const std::string& tree) {
  return {{"time", "2024-01-01T00:00:00Z"}, {"paths", {"/src"}}, {"tree", tree}};
}

// Twelve snapshots of two folders that share a subfolder: four trees in all.
struct SharedTrees {
  // Builds the trees from the leaves up, since a folder's tree holds the id of its subtree. The
  // builder's path comes from tmp, which is declared before it and so exists already.
  SharedTrees() : builder((tmp.path() / "repo").string()) {
    const std::string data = builder.addBlob("data", test::noiseBytes(500, 1));
    const std::string shared =
        builder.addTree({{"nodes", {{{"name", "f"}, {"type", "file"}, {"content", {data}}}}}});
    const std::string deeper =
        builder.addTree({{"nodes", {{{"name", "u"}, {"type", "dir"}, {"subtree", shared}}}}});
    const std::string left =
        builder.addTree({{"nodes", {{{"name", "s"}, {"type", "dir"}, {"subtree", shared}}}}});
    // The shared tree is now reached by three routes: left/s, right/s and right/t/u. Loading a
    // tree at each visit would cost two loads for left and four for right, 36 over the six rounds
    // below.
    const std::string right =
        builder.addTree({{"nodes",
                          {{{"name", "s"}, {"type", "dir"}, {"subtree", shared}},
                           {{"name", "t"}, {"type", "dir"}, {"subtree", deeper}}}}});
    builder.flushPack();
    builder.writeIndex();
    for (int i = 0; i < 6; ++i) {
      // Distinct documents, so that each is a snapshot file of its own.
      for (const std::string& root : {left, right}) {
        json document = snapshotOf(root);
        document["hostname"] = "h" + std::to_string(i);
        builder.writeSnapshot(document);
      }
    }
    trees = {shared, deeper, left, right};
  }

  // Opens and walks with stdout captured, which keeps printed progress out of the test's output. A
  // failed open is handed back as the walk's own error, so callers check one result.
  ResticResult<SnapshotWalk> walk(const SnapshotWalkOptions& options) {
    testing::internal::CaptureStdout();
    VoidResult opened = repository.open(builder.path(), "secret");
    ResticResult<SnapshotWalk> walked =
        opened.ok ? walkSnapshots(repository, options) : ResticResult<SnapshotWalk>(opened.error);
    testing::internal::GetCapturedStdout();
    return walked;
  }

  test::TempDir tmp;
  test::TestRepository builder;
  ResticRepository repository;
  std::vector<std::string> trees;
};

TEST(SnapshotWalk, SnapshotsSharingTreesLoadEachTreeOnce) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    SharedTrees scene;
    SnapshotWalkOptions options;
    options.workers = workers;
    ResticResult<SnapshotWalk> walked = scene.walk(options);
    ASSERT_TRUE(walked.ok) << walked.error.message;
    EXPECT_TRUE(walked.value.problems.empty());
    EXPECT_FALSE(walked.value.cancelled);
    EXPECT_EQ(walked.value.snapshots, 12u);
    EXPECT_EQ(walked.value.treesLoaded, 4u);
    // The size of four together with the lookups below pins the set to exactly the scene's trees.
    EXPECT_EQ(walked.value.trees.size(), 4u);
    for (const std::string& tree : scene.trees)
      EXPECT_TRUE(walked.value.trees.contains(rawOf(tree)));
  }
}

TEST(SnapshotWalk, ACancelEndsTheWalkEarly) {
  SharedTrees scene;
  SnapshotWalkOptions options;
  // The answer is yes from the first question on. A cancelled walk still counts as a success, told
  // apart by its own flag, and here it stops before a tree is loaded.
  options.cancel = [] { return true; };
  ResticResult<SnapshotWalk> walked = scene.walk(options);
  ASSERT_TRUE(walked.ok);
  EXPECT_TRUE(walked.value.cancelled);
  EXPECT_EQ(walked.value.treesLoaded, 0u);
}

TEST(SnapshotWalk, AFolderOfSnapshotsThatCannotBeListedFailsTheWalk) {
  SharedTrees scene;
  testing::internal::CaptureStdout();
  // Opened here rather than through walk(), because the folder has to disappear between a
  // successful open and the walk.
  ASSERT_TRUE(scene.repository.open(scene.builder.path(), "secret").ok);
  testing::internal::GetCapturedStdout();
  fs::remove_all(scene.tmp.path() / "repo" / "snapshots");
  ResticResult<SnapshotWalk> walked = walkSnapshots(scene.repository, SnapshotWalkOptions{});
  ASSERT_FALSE(walked.ok);
  EXPECT_EQ(walked.error.code, IoError);
}

}  // namespace
}  // namespace brimlow
