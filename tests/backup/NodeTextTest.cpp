#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/NodeText.h"
#include "backup/ParentTree.h"

namespace brimlow {
namespace {

using nlohmann::json;

// A node's text must be exactly the library's dump of the same object: the walk's trees are
// compared by id with the parent snapshot's, and its nodes by digest with parent nodes that
// were parsed and digested through the library. Each case adds the same members to a builder
// and to a document, in the order given (not sorted), and both must write the same bytes.
TEST(NodeTextTest, TextAndDigestAreThoseOfTheDocument) {
  struct Member {
    const char* key;
    std::function<void(NodeText&)> addText;
    json value;
  };
  auto string = [](const char* key, std::string value) {
    return Member{key, [=](NodeText& n) { n.addString(key, value); }, json(value)};
  };
  auto number = [](const char* key, uint64_t value) {
    return Member{key, [=](NodeText& n) { n.addUnsigned(key, value); }, json(value)};
  };
  auto negative = [](const char* key, int64_t value) {
    return Member{key, [=](NodeText& n) { n.addSigned(key, value); }, json(value)};
  };
  auto nested = [](const char* key, json value) {
    return Member{key, [=](NodeText& n) { n.addJson(key, value.dump()); }, value};
  };
  auto strings = [](const char* key, std::vector<std::string> values) {
    return Member{key, [=](NodeText& n) { n.addStrings(key, values); }, json(values)};
  };
  const std::vector<std::vector<Member>> cases = {
      {},
      // A file node in the order the walk adds its members; "links" sorts before "linktarget"
      // and "generic_attributes" before "gid", unlike a comparison by length would have it.
      {string("type", "file"), number("mode", 0644), string("mtime", "2024-01-02T03:04:05.1234567+01:00"),
       number("uid", 1000), number("gid", 100), number("size", 0),
       nested("generic_attributes",
              {{"windows.file_attributes", 32},
               {"windows.creation_time", {{"HighDateTime", -5}, {"LowDateTime", 4294967295u}}}}),
       number("inode", UINT64_MAX), number("device_id", 2049), number("links", 2),
       nested("extended_attributes", json::array({{{"name", "user.ads.x"}, {"value", "AA=="}}})),
       strings("content", {"ab", "cd"}), string("name", "n")},
      // Strings the library escapes, and text it keeps as it is.
      {string("linktarget", "a\"b\\c/d\te\x01\x7f"), string("linktarget_raw", "caf\xc3\xa9 \xe2\x82\xac"),
       string("name", "\xf0\x9f\x98\x80"), negative("mode", -1), strings("content", {}),
       string("subtree", "")},
  };
  for (const std::vector<Member>& members : cases) {
    NodeText node;
    json document = json::object();
    for (const Member& member : members) {
      member.addText(node);
      document[member.key] = member.value;
    }
    EXPECT_EQ(node.text(), document.dump());
    EXPECT_EQ(node.metadataDigest(), nodeMetadataDigest(document)) << document.dump();
    EXPECT_EQ(node.parsed(), document);
  }
}

// Text that is not UTF-8 cannot be written as a JSON string: the library's dump refuses it,
// and so does the node text, rather than store a node no reader accepts.
TEST(NodeTextTest, TextThatIsNotUtf8IsRefusedAsByTheLibrary) {
  const std::string bad = "a\xff";
  EXPECT_THROW(json(bad).dump(), json::type_error);
  NodeText node;
  EXPECT_THROW(node.addString("linktarget", bad), json::type_error);
  std::string out;
  EXPECT_THROW(appendJsonString(out, bad), json::type_error);
}

}  // namespace
}  // namespace brimlow
