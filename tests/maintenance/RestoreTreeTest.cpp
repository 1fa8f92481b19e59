/*
 * Checks how JSON text becomes a RestoreTree and how a RestoreTreeStore holds such trees within a
 * byte budget. The reading tests pass literal documents through read() or restoreNodeFromJson()
 * and then query the nodes, which separates two kinds of failure: a document refused as a whole,
 * and a field that fails only when it is asked for. The store test builds trees of equal size and
 * follows heldBytes() through a fixed order of offers and takes, where each step depends on what
 * the earlier ones left in the store.
 */
#include "maintenance/RestoreTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimlow {
namespace {

using nlohmann::json;

// Two distinct ids of 64 lowercase hex digits. The first test mixes them with "ABC" and 64 capital
// letters to show that reading content does not filter on that form.
const std::string kIdA(64, 'a');
const std::string kIdB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool read(const std::string& text, RestoreTree* tree) {
  return readRestoreTree(reinterpret_cast<const uint8_t*>(text.data()), text.size(), tree);
}

// Keeps the order in which the node visits its ids, so a comparison also catches reordered
// content.
std::vector<std::string> contentOf(const RestoreNode& node) {
  std::vector<std::string> ids;
  node.forEachContentId([&](const std::string& id) { ids.push_back(id); });
  return ids;
}

TEST(RestoreTreeTest, NodesHoldWhatTheWholeDocumentGives) {
  // Keys given twice, elements of other types, fields the restore does not use (nested ones
  // among them) and a root key of the same name as a node list elsewhere.
  const std::string text = R"({"extra": {"nodes": [{"name": "not a node"}]}, "nodes": [
    {"name": "first", "name": "a", "type": "file", "mode": 420, "uid": 7, "gid": 8,
     "mtime": "2024-05-01T10:00:00.5+02:00", "links": 2, "inode": 77, "device_id": 5,
     "content": [")" + kIdB + R"(", 3, "ABC", ")" + std::string(64, 'A') + R"(", null, ")" +
                           kIdA + R"("],
     "extended_attributes": [{"name": "user.ads.x", "value": "eA=="},
                             {"name": "user.other", "value": null}, "junk",
                             {"value": "eQ==", "name": "security.selinux"},
                             {"value": "eQ==", "name": ""}, {"value": "eQ=="},
                             {"value": "eQ==", "name": "user.nul\u0000"}],
     "atime": "2024-05-01T10:00:00Z", "generic_attributes": {"a": [1, {"b": []}]}},
    7, "text", [],
    {"name": "l", "type": "symlink", "linktarget": "plain", "linktarget_raw": "cmF3"},
    {"name": "m", "type": "symlink", "linktarget": "plain", "linktarget_raw": ""},
    {"name": "d", "type": "dir", "subtree": ")" + kIdA + R"(", "mode": "0755", "uid": -1,
     "gid": 4294967295, "content": "not an array", "content": "still not"},
    {"name": "e", "content": ["x"], "content": [], "mode": 2147484141}
  ]})";
  RestoreTree tree;
  ASSERT_TRUE(read(text, &tree));
  // The array has eight elements; 7, "text" and [] are not objects and are dropped without an
  // error. The indexes below count only the objects, so "d", the seventh element, is nodes[3].
  ASSERT_EQ(tree.nodes.size(), 5u);

  const RestoreNode& file = tree.nodes[0];
  // The later of two equal keys wins: "first" gives way to "a".
  EXPECT_EQ(file.storedName(), "a");
  EXPECT_EQ(file.type(), "file");
  EXPECT_TRUE(file.isFile());
  ASSERT_TRUE(file.hasPermissions());
  // The document writes the mode in decimal: 420 is octal 0644.
  EXPECT_EQ(file.permissions(), 0644u);
  EXPECT_EQ(file.uid(), 7u);
  EXPECT_EQ(file.gid(), 8u);
  struct timespec time {};
  ASSERT_TRUE(file.lastWriteTime(&time));
  // 10:00:00.5 at +02:00 is 08:00:00 UTC; the half second goes to tv_nsec alone.
  EXPECT_EQ(time.tv_sec, 1714550400);
  EXPECT_EQ(time.tv_nsec, 500000000);
  EXPECT_EQ(file.links(), 2u);
  EXPECT_EQ(file.inode(), 77u);
  EXPECT_EQ(file.deviceId(), 5u);
  // The number 3 and the null are dropped, while strings stay in document order whatever their
  // form.
  const std::vector<std::string> ids = {kIdB, "ABC", std::string(64, 'A'), kIdA};
  EXPECT_EQ(contentOf(file), ids);
  EXPECT_EQ(file.contentCount(), 4u);
  // Every named attribute, whatever its namespace; a name the system cannot take is none.
  const std::vector<std::pair<std::string, Bytes>> attributes = {
      {"user.ads.x", Bytes({'x'})}, {"user.other", Bytes()}, {"security.selinux", Bytes({'y'})}};
  // Seven elements leave three: "junk" is no object, one object lacks a name, one name is empty
  // and one contains a NUL. A null value still gives an attribute, with no bytes.
  EXPECT_EQ(file.attributes(), attributes);

  // "cmF3" is base64 for "raw" and wins over the plain target. The next node has an empty raw
  // target, so the plain one is used.
  EXPECT_EQ(tree.nodes[1].linkTarget(), "raw");
  EXPECT_EQ(tree.nodes[2].linkTarget(), "plain");

  const RestoreNode& dir = tree.nodes[3];
  EXPECT_EQ(dir.subtree(), kIdA);
  // A mode given as text counts as no mode and does not throw, unlike the strictly read fields in
  // the next test.
  EXPECT_FALSE(dir.hasPermissions());
  EXPECT_FALSE(dir.hasTime());
  EXPECT_EQ(dir.uid(), static_cast<uid_t>(-1));
  EXPECT_EQ(dir.gid(), static_cast<gid_t>(-1));
  EXPECT_FALSE(dir.isFile());
  EXPECT_EQ(dir.contentCount(), 0u);

  const RestoreNode& later = tree.nodes[4];
  // A repeated array replaces the earlier one instead of adding to it, so "x" is gone.
  EXPECT_TRUE(contentOf(later).empty());
  // 2147484141 is 2147483648 + 493, and 493 is octal 0755.
  EXPECT_EQ(later.permissions(), 0755u);  // the folder bit is not a permission
  EXPECT_EQ(later.type(), "");
}

TEST(RestoreTreeTest, FieldsOfTheWrongTypeFailWhereTheyAreRead) {
  using Read = std::function<void(const RestoreNode&)>;
  struct timespec time {};
  const Read name = [](const RestoreNode& n) { (void)n.storedName(); };
  const Read type = [](const RestoreNode& n) { (void)n.type(); };
  const Read subtree = [](const RestoreNode& n) { (void)n.subtree(); };
  const Read target = [](const RestoreNode& n) { (void)n.linkTarget(); };
  const Read mtime = [&](const RestoreNode& n) { (void)n.lastWriteTime(&time); };
  const Read links = [](const RestoreNode& n) { (void)n.links(); };
  const Read inode = [](const RestoreNode& n) { (void)n.inode(); };
  const struct {
    json node;
    const char* field;  // the field whose strict reading fails, with the whole document's error
    Read strict;
    // In the last three rows this field is absent, so an absent field has to read without throwing
    // too.
    Read other;  // a field of the same node that reads fine
  } cases[] = {
      {{{"name", 7}, {"type", "file"}}, "name", name, type},
      {{{"name", "a"}, {"type", nullptr}}, "type", type, name},
      {{{"name", "a"}, {"subtree", json::array()}}, "subtree", subtree, name},
      {{{"name", "a"}, {"linktarget", 5}}, "linktarget", target, name},
      {{{"name", "a"}, {"mtime", 12}}, "mtime", mtime, links},
      {{{"name", "a"}, {"links", "3"}}, "links", links, inode},
      {{{"name", "a"}, {"inode", json::object()}}, "inode", inode, links},
  };
  for (const auto& c : cases) {
    // Taken from the JSON library's own conversion of the same value, so no message text is fixed
    // here. If that conversion succeeded, this would stay empty and the comparison below would
    // fail.
    std::string expected;
    const json& value = c.node.at(c.field);
    try {
      if (std::string(c.field) == "links" || std::string(c.field) == "inode") {
        (void)value.get<uint64_t>();
      } else {
        (void)value.get<std::string>();
      }
    } catch (const json::type_error& e) {
      expected = e.what();
    }
    // Stands outside the try block: building the node must not throw, only the later read of the
    // bad field.
    const RestoreNode node = restoreNodeFromJson(c.node);
    try {
      c.strict(node);
      ADD_FAILURE() << c.node.dump() << " read without an error";
    } catch (const json::type_error& e) {
      EXPECT_EQ(std::string(e.what()), expected) << c.node.dump();
    }
    EXPECT_NO_THROW(c.other(node)) << c.node.dump();
  }
  // A decodable raw target is taken without looking at the other; null and booleans count.
  const RestoreNode raw =
      restoreNodeFromJson({{"linktarget", 5}, {"linktarget_raw", "cmF3"}, {"links", true},
                           {"inode", nullptr}, {"device_id", -4}});
  EXPECT_EQ(raw.linkTarget(), "raw");
  // true becomes 1, while null and the negative number become 0; the text "3" and the object in
  // the table above throw instead.
  EXPECT_EQ(raw.links(), 1u);
  EXPECT_EQ(raw.inode(), 0u);
  EXPECT_EQ(raw.deviceId(), 0u);
  // The same numeric mtime makes lastWriteTime() throw, but hasTime() just answers false.
  EXPECT_FALSE(restoreNodeFromJson({{"mtime", 12}}).hasTime());
}

TEST(RestoreTreeTest, DocumentsThatAreNotTreesAreLeftToTheRepository) {
  // With repeated "nodes" keys the last one decides: an object followed by an array is accepted,
  // and an array followed by null gives no nodes.
  const struct {
    const char* text;
    bool read;
    size_t nodes;
  } cases[] = {
      {R"({"nodes": [{"name": "a"}, {"name": "b"}]})", true, 2},
      {R"({"nodes": null})", true, 0},
      {R"({})", true, 0},
      {R"({"nodes": [{"name": "a"}], "nodes": null})", true, 0},
      {R"({"nodes": {}, "nodes": [{"name": "a"}]})", true, 1},
      {R"({"nodes": {}})", false, 0},
      {R"({"nodes": "a"})", false, 0},
      {R"([{"nodes": []}])", false, 0},
      {R"({"nodes": []} {})", false, 0},
      {R"({"nodes": [/* note */]})", false, 0},
      {R"({"nodes": [{"name": "a")", false, 0},
  };
  for (const auto& c : cases) {
    RestoreTree tree;
    EXPECT_EQ(read(c.text, &tree), c.read) << c.text;
    // For a refused text the tree's content is left unspecified, so the count is compared only
    // after a successful read.
    if (c.read) {
      EXPECT_EQ(tree.nodes.size(), c.nodes) << c.text;
    }
  }
  EXPECT_EQ(restoreTreeFromJson(json::parse(R"({"nodes": [{"name": "a"}, 3]})")).nodes.size(), 1u);
}

TEST(RestoreTreeStoreTest, KeepsTreesWithinItsBudgetOncePerPlace) {
  auto makeTree = [](int nodes) {
    std::string text = R"({"nodes": [)";
    for (int i = 0; i < nodes; ++i) {
      text += std::string(i ? "," : "") + R"({"name": "file-with-a-long-name-)" +
              std::to_string(i) + R"(", "type": "file", "content": [")" + kIdA + R"("]})";
    }
    auto tree = std::make_shared<RestoreTree>();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a lambda that returns a
    // value.
    EXPECT_TRUE(read(text + "]}", tree.get()));
    return std::shared_ptr<const RestoreTree>(tree);
  };
  const auto a = makeTree(10);
  const auto b = makeTree(10);
  const auto c = makeTree(10);
  const uint64_t one = a->memoryBytes();
  ASSERT_GT(one, 10 * sizeof(RestoreNode));

  // As the last block shows, a tree under a one-letter place is charged its own bytes plus 65. Two
  // of them take 2 * one + 130, which leaves 142 bytes, too few for a third.
  RestoreTreeStore store(2 * one + 2 * (64 + 64 + 8));
  store.offer("a", a);
  store.offer("b", b);
  store.offer("b", b);  // a second place of the same tree costs nothing more
  store.offer("c", c);  // over the budget: not kept
  EXPECT_LE(store.heldBytes(), 2 * one + 2 * (64 + 64 + 8));
  EXPECT_GE(store.heldBytes(), 2 * one);
  EXPECT_EQ(store.take("c"), nullptr);
  // Compares pointers: the store hands back the very tree it was offered, not an equal copy.
  EXPECT_EQ(store.take("a"), a);
  EXPECT_EQ(store.take("a"), nullptr);  // one place, taken once
  EXPECT_EQ(store.take("b"), b);
  EXPECT_EQ(store.take("b"), b);
  EXPECT_EQ(store.take("b"), nullptr);
  EXPECT_EQ(store.heldBytes(), 0u);

  // Room given back is room for the next tree.
  store.offer("c", c);
  EXPECT_EQ(store.take("c"), c);

  // A tree larger than the whole budget is kept, one at a time.
  RestoreTreeStore tiny(1);
  tiny.offer("a", a);
  // Refused because "a" is still held; the oversize exception applies to an empty store, as the
  // later offer of "b" shows.
  tiny.offer("b", b);
  EXPECT_EQ(tiny.heldBytes(), one + 64 + 1);
  EXPECT_EQ(tiny.take("b"), nullptr);
  EXPECT_EQ(tiny.take("a"), a);
  EXPECT_EQ(tiny.heldBytes(), 0u);
  tiny.offer("b", b);
  EXPECT_EQ(tiny.take("b"), b);
}

}  // namespace
}  // namespace brimlow
