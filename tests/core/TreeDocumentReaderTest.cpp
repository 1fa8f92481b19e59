#include "core/TreeDocumentReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/core/TreeDocumentTexts.h"

namespace brimlow {
namespace {

using nlohmann::json;
using Fault = TreeDocumentResult::Fault;

// The nodes as readTreeDocumentNodes hands them over, a restart dropping those before.
TreeDocumentResult readNodes(const std::string& text, std::vector<json>* nodes) {
  nodes->clear();
  return readTreeDocumentNodes(
      reinterpret_cast<const uint8_t*>(text.data()), text.size(), [&] { nodes->clear(); },
      [&](json& node) { nodes->push_back(std::move(node)); });
}

// What is a tree and what is not, decided once for the parent trees, the restore and the
// listing: every document any of them was ever refused or accepted on.
TEST(TreeDocumentReader, DecidesWhatIsATreeForEveryReader) {
  const struct {
    std::string text;
    Fault fault;
    std::vector<std::string> names;  // the nodes handed over, by name
  } cases[] = {
      {R"({"nodes":[]})", Fault::None, {}},
      {R"({"nodes": [{"name": "a"}, {"name": "b"}]})", Fault::None, {"a", "b"}},
      {"\n{ \"nodes\" : [ {\"name\":\"a\"} ] }\n\t", Fault::None, {"a"}},
      {R"({})", Fault::None, {}},
      {R"({"other":1})", Fault::None, {}},
      {R"({"nodes":[],"x":1})", Fault::None, {}},
      {R"({"nodes":null})", Fault::None, {}},
      // Elements that are not objects are passed over, nested lists included.
      {R"({"nodes":[1,"x",{"name":"a"},[{"name":"inner"}],null,true]})", Fault::None, {"a"}},
      // Only the root's "nodes" holds the tree.
      {R"({"extra": {"nodes": [{"name": "not a node"}]}, "nodes": [{"name": "a"}]})", Fault::None,
       {"a"}},
      {R"({"nodes": [{"name": "a", "nodes": [{"name": "b"}]}]})", Fault::None, {"a"}},
      // A member given twice counts as its last.
      {R"({"nodes": [{"name": "a"}], "nodes": null})", Fault::None, {}},
      {R"({"nodes": {}, "nodes": [{"name": "a"}]})", Fault::None, {"a"}},
      {R"({"nodes":[{"name":"a"}],"nodes":[{"name":"b"}]})", Fault::None, {"b"}},
      {R"({"nodes":[{"name":"a"}],"nodes":5})", Fault::NodesInvalid, {}},
      // "nodes" of another type.
      {R"({"nodes":{}})", Fault::NodesInvalid, {}},
      {R"({"nodes":{"a":1}})", Fault::NodesInvalid, {}},
      {R"({"nodes": "a"})", Fault::NodesInvalid, {}},
      {R"({"nodes": false})", Fault::NodesInvalid, {}},
      // A root that is no object.
      {R"([])", Fault::NotAnObject, {}},
      {R"([1,2])", Fault::NotAnObject, {}},
      {R"([{"nodes": []}])", Fault::NotAnObject, {}},
      {R"("nodes")", Fault::NotAnObject, {}},
      {R"(null)", Fault::NotAnObject, {}},
      // Not strict JSON.
      {"", Fault::NotJson, {}},
      {R"({"nodes":[)", Fault::NotJson, {}},
      {R"({"nodes":[{"name":"a"})", Fault::NotJson, {}},
      {R"({"nodes": [{"name": "a")", Fault::NotJson, {}},
      {R"({"nodes":[{"name":"a"}]}x)", Fault::NotJson, {}},
      {R"({"nodes": []} {})", Fault::NotJson, {}},
      {R"({"nodes": [/* note */]})", Fault::NotJson, {}},
      {"{\"nodes\":[{\"name\":\"\xff\"}]}", Fault::NotJson, {}},
      {R"({"nodes":[{"name":"a",}]})", Fault::NotJson, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<json> nodes;
    const TreeDocumentResult read = readNodes(c.text, &nodes);
    EXPECT_EQ(read.fault, c.fault);
    if (c.fault == Fault::NotJson) {
      // The parser's own words, as a parse of the whole document gives them.
      std::string expected;
      try {
        const json parsed = json::parse(c.text);
      } catch (const json::parse_error& e) {
        expected = e.what();
      }
      EXPECT_EQ(read.parseError, expected);
    }
    if (c.fault != Fault::None) continue;
    std::vector<std::string> names;
    for (const json& node : nodes) names.push_back(node.value("name", ""));
    EXPECT_EQ(names, c.names);
  }
}

// Each node handed over is the node of the parsed document, whatever it holds: nested values,
// keys given twice (the later value in the first place), numbers of every kind, escapes.
TEST(TreeDocumentReader, HandsEachNodeOverAsTheParsedDocumentHoldsIt) {
  const std::string text = R"({"nodes": [
    {"name": "a", "type": "file", "name": "b", "size": 18446744073709551615, "delta": -4,
     "ratio": 0.5, "ok": true, "none": null, "content": ["aa", "bb"],
     "generic_attributes": {"x": [1, {"y": []}, {}], "z": {"w": "caf\u00e9\n"}}},
    {},
    {"name": "\\x\"", "deep": [[[[{"a": [[]]}]]]]}
  ]})";
  std::vector<json> nodes;
  ASSERT_TRUE(readNodes(text, &nodes).ok());
  const json document = json::parse(text);
  ASSERT_EQ(nodes.size(), document["nodes"].size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i], document["nodes"][i]) << i;
    EXPECT_EQ(nodes[i].dump(), document["nodes"][i].dump()) << i;
  }
}

// A hand-made tree nested far beyond any real one, inside a node and beside the nodes, is read
// (or skipped) without running out of stack.
TEST(TreeDocumentReader, DeepNestingIsReadWithoutRecursion) {
  const size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::vector<json> nodes;
  EXPECT_TRUE(readNodes(R"({"x":)" + deep + R"(,"nodes":[{"name":"a","v":)" + deep + "}," +
                            deep + "]}",
                        &nodes)
                  .ok());
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["name"], "a");
}

// What the fast path hands over: each node's members as they lie in the text.
struct Member {
  std::string key;
  std::string member;
  std::string value;
};
class RecordingSink final : public CanonicalTreeSink {
 public:
  std::vector<std::vector<Member>> nodes;
  void beginNode() override { nodes.emplace_back(); }
  void member(const std::string& key, std::string_view member, std::string_view value) override {
    nodes.back().push_back({key, std::string(member), std::string(value)});
  }
  void endNode() override {}
};

const uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The fast path held to the full parser over every form of tree: it reads exactly the texts in
// this program's own form, and what it hands over is the parsed document's own text, member by
// member (the key, the value, and the member as the library would write it), so a caller's
// digest of that text is the digest of the parsed node. Every other text it refuses, and
// readTreeDocumentFast then gives the full parser's verdict and nodes.
TEST(TreeDocumentReader, FastPathReadsOnlyItsOwnFormAndAsTheFullParserDoes) {
  for (const test::TreeDocumentText& sample : test::treeDocumentTexts()) {
    const std::string& text = sample.text;
    SCOPED_TRACE(text);
    std::vector<json> parsed;
    TreeDocumentResult full;
    try {
      full = readNodes(text, &parsed);
    } catch (const json::exception& e) {
      FAIL() << e.what();
    }

    RecordingSink fast;
    ASSERT_EQ(readCanonicalTreeDocument(bytesOf(text), text.size(), fast), sample.ownForm);
    if (sample.ownForm) {
      ASSERT_TRUE(full.ok());
      ASSERT_EQ(fast.nodes.size(), parsed.size());
      for (size_t i = 0; i < parsed.size(); ++i) {
        SCOPED_TRACE(i);
        const json& node = parsed[i];
        ASSERT_EQ(fast.nodes[i].size(), node.size());
        std::string joined;
        auto expectedKey = node.begin();
        for (const Member& m : fast.nodes[i]) {
          EXPECT_EQ(m.key, expectedKey.key());
          EXPECT_EQ(json::parse(m.value), expectedKey.value());
          EXPECT_EQ(m.member, json(m.key).dump() + ":" + expectedKey.value().dump());
          std::string decoded;
          EXPECT_EQ(canonicalString(m.value, &decoded), expectedKey.value().is_string());
          if (expectedKey.value().is_string()) EXPECT_EQ(decoded, expectedKey.value());
          std::vector<std::string> strings;
          const json& value = expectedKey.value();
          const bool allStrings = value.is_array() && std::all_of(value.begin(), value.end(),
                                                                   [](const json& v) {
                                                                     return v.is_string();
                                                                   });
          EXPECT_EQ(canonicalStrings(m.value, &strings), allStrings);
          if (allStrings) EXPECT_EQ(json(strings), value);
          joined += (joined.empty() ? "" : ",") + m.member;
          ++expectedKey;
        }
        EXPECT_EQ("{" + joined + "}", node.dump());
      }
    }

    // With the full parser behind it: the full parser's verdict and nodes, whichever path.
    RecordingSink fastNodes;
    std::vector<json> slowNodes;
    const TreeDocumentResult both = readTreeDocumentFast(
        bytesOf(text), text.size(), fastNodes,
        [&] {
          fastNodes.nodes.clear();
          slowNodes.clear();
        },
        [&](json& node) { slowNodes.push_back(std::move(node)); });
    EXPECT_EQ(both.fault, full.fault);
    EXPECT_EQ(both.parseError, full.parseError);
    EXPECT_EQ(fastNodes.nodes.size() + slowNodes.size(), parsed.size());
    EXPECT_TRUE(fastNodes.nodes.empty() || slowNodes.empty());
    if (!sample.ownForm) EXPECT_EQ(slowNodes, parsed);
  }
}

}  // namespace
}  // namespace brimlow
