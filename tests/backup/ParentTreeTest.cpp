#include "backup/ParentTree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/NodeText.h"
#include "core/Bytes.h"
#include "tests/core/TreeDocumentTexts.h"

namespace brimlow {
namespace {

using nlohmann::json;

// A parent tree read from its text must be the tree of the parsed document, whatever form the
// text has: the trees this program writes are read without a parse (the tree reader's fast
// path), and a digest or an id taken differently from the library's would silently stop (or
// wrongly allow) the reuse of content. Texts the library refuses are refused.
TEST(ParentTreeText, ReadsAsTheParsedDocument) {
  for (const test::TreeDocumentText& sample : test::treeDocumentTexts()) {
    const std::string& text = sample.text;
    SCOPED_TRACE(text);
    const std::optional<ParentTree> read = ParentTree::fromText(Bytes(text.begin(), text.end()));
    const json document = json::parse(text, nullptr, false);
    const bool refused = document.is_discarded() || !document.is_object() ||
                         (document.contains("nodes") && !document["nodes"].is_null() &&
                          !document["nodes"].is_array());
    ASSERT_EQ(read.has_value(), !refused);
    if (refused) continue;
    const ParentTree expected = ParentTree::fromDocument(document);
    ASSERT_EQ(read->nodes().size(), expected.nodes().size());
    for (size_t i = 0; i < expected.nodes().size(); ++i) {
      const ParentNode& a = read->nodes()[i];
      const ParentNode& b = expected.nodes()[i];
      EXPECT_EQ(a.name, b.name) << i;
      EXPECT_EQ(a.type, b.type) << i;
      EXPECT_EQ(a.subtree, b.subtree) << i;
      EXPECT_EQ(a.hasContent, b.hasContent) << i;
      EXPECT_EQ(a.content, b.content) << i;
      EXPECT_EQ(a.metadata, b.metadata) << i;
    }
  }
}


// Snapshots written before node times kept nanoseconds carry seven fraction digits. A file whose
// time is the same to 100 ns, and whose node is otherwise the same, is unchanged: the first
// backup after the change must not read every file again. Anything else still differs.
TEST(ParentTreeMetadata, TimesOfSevenDigitsMatchTheSameInstantToTheTick) {
  const std::string now = "2024-05-01T10:00:00.123456789+02:00";
  struct Case {
    const char* label;
    std::string parentTime;
    uint64_t parentSize;
    bool same;
  };
  const Case cases[] = {
      {"nine digits, equal", now, 7, true},
      {"seven digits, same tick", "2024-05-01T10:00:00.1234567+02:00", 7, true},
      {"seven digits, next tick", "2024-05-01T10:00:00.1234568+02:00", 7, false},
      {"seven digits, another size", "2024-05-01T10:00:00.1234567+02:00", 8, false},
      {"seven digits, another offset", "2024-05-01T08:00:00.1234567Z", 7, false},
      {"nine digits, another nanosecond", "2024-05-01T10:00:00.123456780+02:00", 7, false},
      {"whole seconds", "2024-05-01T10:00:00+02:00", 7, false},
  };
  auto fileNode = [](const std::string& time, uint64_t size) {
    NodeText node;
    node.addString("type", "file");
    node.addUnsigned("mode", 420);
    node.addString("mtime", time);
    node.addString("atime", time);
    node.addString("ctime", time);
    node.addUnsigned("size", size);
    return node;
  };
  const NodeText current = fileNode(now, 7);
  for (const Case& c : cases) {
    json parentNode = fileNode(c.parentTime, c.parentSize).parsed();
    parentNode["name"] = "f";
    parentNode["content"] = json::array({"aa"});
    const ParentTree tree = ParentTree::fromDocument(json{{"nodes", json::array({parentNode})}});
    ASSERT_NE(tree.find("f"), nullptr);
    EXPECT_EQ(sameMetadata(current, *tree.find("f")), c.same) << c.label;
    EXPECT_EQ(sameMetadata(current.parsed(), *tree.find("f")), c.same) << c.label;
  }
}

}  // namespace
}  // namespace brimlow
