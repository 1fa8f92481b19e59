/*
 * Checks how a snapshot's listing becomes the node map that a mount shows. Byte paths are turned
 * into wide keys and normalised, node times become 100 ns counts with a remainder, and
 * indexSnapshotFiles joins both into nodes with sorted children. The tests follow that path from
 * the text helpers to the finished index, and check that original paths and content ids can be had
 * back from a node. Times are also compared with the restore code, so that both sides agree on an
 * instant.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance/RestoreMetadata.h"
#include "mount/MountText.h"
#include "mount/SnapshotNodeIndex.h"
#include "platform/Time.h"

namespace brimlow::mount {
namespace {

TEST(MountText, ConvertsEveryByteStringLosslessly) {
  struct Case {
    std::string bytes;
    std::u16string wide;
  };
  // Each row is checked in both directions, so no two of these names can fall together. The
  // literals around \xFF are split because a hex escape would take the following b as another
  // digit.
  const std::vector<Case> cases = {
      {"plain", u"plain"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      // Bytes that are not UTF-8 each become U+DC00 + byte.
      {"a\xFF" "b", u"a\xDCFF" u"b"},
      {"\xC3", u"\xDCC3"},                   // a sequence cut short
      {"\xC0\xAF", u"\xDCC0\xDCAF"},         // an overlong "/" is not a separator
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8ToWide(c.bytes), c.wide) << c.bytes;
    EXPECT_EQ(wideToUtf8(c.wide), c.bytes) << c.bytes;
  }
  // Surrogates no byte string produces cannot be written as bytes.
  EXPECT_EQ(wideToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
  // CR and LF become one space each, so a CRLF leaves two and the length stays the same.
  EXPECT_EQ(replaceLineBreaks("a\r\nb\n"), "a  b ");
}

TEST(SnapshotNodeIndex, NormalisesPathsWithoutFoldingCaseOrBackslashes) {
  // Repeated and trailing slashes go and a leading one is added: "//docs///x/" becomes "/docs/x".
  // A backslash is an ordinary character of a name, and "." and ".." are kept as they stand.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"", u"/"},           {u"/", u"/"},          {u"//docs///x/", u"/docs/x"},
      {u"docs/", u"/docs"},  {u"/Docs/A.TXT", u"/Docs/A.TXT"},
      {u"\\Docs\\A.TXT", u"/\\Docs\\A.TXT"},        {u"/a/./..", u"/a/./.."},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(normalizeMountPath(text), key);
  EXPECT_EQ(mountParentPath(u"/docs/a.txt"), u"/docs");
  EXPECT_EQ(mountParentPath(u"/docs"), u"/");
  // The root is its own parent, so code that climbs upwards has to stop at "/".
  EXPECT_EQ(mountParentPath(u"/"), u"/");
  EXPECT_EQ(mountLeafName(u"/docs/a\\b"), u"a\\b");
  EXPECT_EQ(mountLeafName(u"/"), u"/");
  // Takes text that is not normalised yet and passes over trailing slashes; empty text stays
  // empty, while mountLeafName gives "/" for the root.
  EXPECT_EQ(rawLeafName(u"/x/Name//"), u"Name");
  EXPECT_EQ(rawLeafName(u""), u"");
}

TEST(SnapshotNodeIndex, ReadsNodeTimesWithTheirOffsetAndFullFraction) {
  // 2024-03-05T10:20:30 UTC.
  constexpr uint64_t base = 133541076300000000ULL;
  // fileTime counts 100 ns steps since 1601 and ns holds the 0 to 99 left over: .123456789 s gives
  // 1234567 steps and 89. Offsets are subtracted, so +02:00 takes off 7200 s, or 72000000000
  // steps. Before 1970 the count is still rounded down, which puts the last nanosecond of 1969 at
  // the epoch minus one step, with 99 left.
  const std::vector<std::pair<std::string, NodeInstant>> cases = {
      {"2024-03-05T10:20:30Z", {base, 0}},
      {"2024-03-05T10:20:30", {base, 0}},
      {"2024-03-05T10:20:30.1234567Z", {base + 1234567, 0}},
      {"2024-03-05T11:20:30.1234567+01:00", {base + 1234567, 0}},
      {"2024-03-05T05:50:30-04:30", {base, 0}},
      {"2024-03-05T10:20:30.5Z", {base + 5000000, 0}},
      {"2024-03-05T10:20:30.123456789Z", {base + 1234567, 89}},
      {"2024-03-05T10:20:30.000000001+02:00", {base - 72000000000ULL, 1}},
      {"1969-12-31T23:59:59.999999999Z", {kUnixEpochFileTime - 1, 99}},
      {"1601-01-01T00:00:00Z", {0, 0}},
      // Unknown or unreadable: shown as 1970.
      {"", {kUnixEpochFileTime, 0}},
      {"1600-12-31T23:59:59Z", {kUnixEpochFileTime, 0}},
      {"2024-02-30T10:20:30Z", {kUnixEpochFileTime, 0}},
      {"2024-03-05 10:20:30", {kUnixEpochFileTime, 0}},
      {"2024-03-05T10:20:30+1", {kUnixEpochFileTime, 0}},
      {"t-x", {kUnixEpochFileTime, 0}},
  };
  for (const auto& [text, expected] : cases) {
    const NodeInstant read = parseNodeTime(text);
    EXPECT_EQ(read.fileTime, expected.fileTime) << text;
    EXPECT_EQ(read.ns, expected.ns) << text;
  }
}

// What the mount shows is what a restore sets, to the nanosecond.
TEST(SnapshotNodeIndex, ShowsNodeTimesAtTheInstantsARestoreSets) {
  for (const char* text : {"1969-07-20T20:17:40.25Z", "1960-06-15T12:00:00-03:00",
                           "1601-01-01T00:00:00.0000001Z", "2016-12-31T23:59:60Z",
                           "2024-03-05T11:20:30.123456789+01:00", "2024-03-05T10:20:30",
                           "1969-12-31T23:59:59.000000007Z"}) {
    struct timespec restored {};
    // The qualified name picks the restore code's parser; the plain name below finds the one in
    // the mount namespace.
    ASSERT_TRUE(brimlow::parseNodeTime(text, &restored)) << text;
    const NodeInstant shown = parseNodeTime(text);
    EXPECT_EQ(shown.fileTime, static_cast<uint64_t>(platform::fileTimeFromTimespec(restored)))
        << text;
    // The last two digits of the nanoseconds are what the 100 ns count cannot hold, such as 89 of
    // 123456789.
    EXPECT_EQ(shown.ns, restored.tv_nsec % 100) << text;
  }
}

// Makes a listed entry. They all carry the same time in 2024, so a node that shows 1970 cannot
// have come from the listing.
SnapshotFileInfo entry(std::string path, std::string type, uint64_t size,
                       std::string target = {}) {
  SnapshotFileInfo info;
  info.path = std::move(path);
  info.type = std::move(type);
  info.size = size;
  info.mtime = "2024-03-05T10:20:30Z";
  info.linkTarget = std::move(target);
  return info;
}

TEST(SnapshotNodeIndex, IndexesListedAndInferredEntries) {
  SnapshotNodeMap nodes;
  uint64_t used = 0;
  indexSnapshotFiles({entry("/Docs", "dir", 0), entry("/Docs/A.txt", "file", 10),
                      entry("/A", "file", 1), entry("/a", "file", 2),
                      entry("/a\\b", "file", 3), entry("/x/y/z.txt", "file", 4),
                      entry("/link", "symlink", 0, "Docs/A.txt"), entry("/A", "file", 5),
                      entry("/bad\xFF", "file", 6)},
                     &nodes, &used);
  // A later duplicate replaces the earlier node (both count as listed bytes); case pairs are
  // two names.
  EXPECT_EQ(used, 10u + 1 + 2 + 3 + 4 + 10 + 5 + 6);
  // The root, eight distinct listed paths, and /x and /x/y, which come from z.txt alone. The count
  // is taken before the lookups below, since [] on a standard map would add a missing key.
  EXPECT_EQ(nodes.size(), 11u);
  // The order is by code unit, with capitals before small letters, and the twice listed A appears
  // once.
  EXPECT_EQ(nodes[u"/"].children,
            (std::vector<std::u16string>{u"A", u"Docs", u"a", u"a\\b", utf8ToWide("bad\xFF"),
                                         u"link", u"x"}));
  EXPECT_EQ(nodes[u"/Docs"].children, std::vector<std::u16string>{u"A.txt"});
  EXPECT_EQ(snapshotNodeName(u"/Docs/A.txt", nodes[u"/Docs/A.txt"]), u"A.txt");
  EXPECT_EQ(nodes[u"/A"].size, 5u);
  EXPECT_EQ(snapshotNodePath(utf8ToWide("/bad\xFF"), nodes[utf8ToWide("/bad\xFF")]), "/bad\xFF");

  const SnapshotNode& inferred = nodes[u"/x/y"];
  EXPECT_TRUE(inferred.isDir);
  EXPECT_EQ(snapshotNodeName(u"/x/y", inferred), u"y");
  EXPECT_EQ(snapshotNodePath(u"/x/y", inferred), "/x/y");
  EXPECT_EQ(inferred.mtime, kUnixEpochFileTime);
  EXPECT_EQ(inferred.children, std::vector<std::u16string>{u"z.txt"});

  const SnapshotNode& link = nodes[u"/link"];
  EXPECT_TRUE(link.isLink);
  EXPECT_FALSE(link.isDir);
  EXPECT_EQ(link.linkTarget, "Docs/A.txt");
  // A link's size is the length of its target: the listing says 0, and "Docs/A.txt" has 10 bytes.
  // The same 10 is part of the byte total above.
  EXPECT_EQ(link.size, 10u);

  // Indexing into maps already in use replaces their contents and leaves just the root. The
  // references inferred and link must not be read after this call.
  indexSnapshotFiles({}, &nodes, &used);
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[u"/"].isDir);
  EXPECT_EQ(used, 0u);
}

// The index keeps only what a node's key does not give back: a listed path that normalising
// changed, and content ids as bytes unless they are not lowercase hex.
TEST(SnapshotNodeIndex, KeepsTheListedPathAndContentIdsExactly) {
  const std::string hexA(64, 'a');
  const std::string hexB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string upper(64, 'A');
  struct Row {
    std::string path;
    std::u16string key;
    std::vector<std::string> content;
  };
  // The repeated hexA shows that order and duplicates are kept. Packed into bytes, the capital
  // letters would come back in lowercase and "abc" has no whole number of bytes, so such ids have
  // to be kept as text.
  const std::vector<Row> rows = {
      {"/x//odd", u"/x/odd", {hexA, hexB, hexA}},
      {"/plain", u"/plain", {hexB}},
      {"/upper", u"/upper", {hexA, upper}},
      {"/short", u"/short", {"abc"}},
      {"/none", u"/none", {}},
  };
  std::vector<SnapshotFileInfo> files;
  for (const Row& row : rows) {
    files.push_back(entry(row.path, "file", 1));
    files.back().content = row.content;
  }
  SnapshotNodeMap nodes;
  uint64_t used = 0;
  indexSnapshotFiles(files, &nodes, &used);
  for (const Row& row : rows) {
    const SnapshotNode& node = nodes.at(row.key);
    EXPECT_EQ(snapshotNodePath(row.key, node), row.path);
    EXPECT_EQ(snapshotNodeName(row.key, node), mountLeafName(row.key));
    EXPECT_EQ(node.content.ids(), row.content) << row.path;
  }
  // The parent is keyed by the normalised path, so the doubled slash leaves no nameless child.
  EXPECT_EQ(nodes.at(u"/x").children, std::vector<std::u16string>{u"odd"});
}

}  // namespace
}  // namespace brimlow::mount
