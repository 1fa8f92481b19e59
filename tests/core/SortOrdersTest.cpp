#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/SortOrders.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesOf(const std::vector<fs::directory_entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.path().filename().string());
  return names;
}

std::vector<fs::directory_entry> entriesOf(const fs::path& dir) {
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  // Start from a scrambled order so the result cannot come from the listing's own order.
  std::mt19937 rng(7);
  std::shuffle(entries.begin(), entries.end(), rng);
  return entries;
}

TEST(SortOrders, ByNameIsOrdinalUtf16) {
  test::TempDir dir;
  // U+FF21 (a BMP letter) sorts after U+1F600 in UTF-8 bytes but before it in UTF-16 units.
  // A byte that is no UTF-8 counts as U+FFFD, after every ASCII letter.
  for (const char* name :
       {"b", "B", "a", "\xef\xbc\xa1", "\xf0\x9f\x98\x80", "aa", "a\xff"}) {
    test::writeFile(dir / name, "");
  }
  auto entries = entriesOf(dir.path());
  sortDirectoryEntriesByName(entries);
  EXPECT_EQ(namesOf(entries), (std::vector<std::string>{"B", "a", "aa", "a\xff", "b",
                                                        "\xf0\x9f\x98\x80", "\xef\xbc\xa1"}));
}

TEST(SortOrders, SnapshotsByTimeTextBytes) {
  std::vector<SnapshotInfo> snaps(3);
  snaps[0].id = "later-instant";
  snaps[0].time = "2024-03-01T09:00:00Z";
  snaps[1].id = "earlier-instant";
  snaps[1].time = "2024-03-01T10:00:00+02:00";
  snaps[2].id = "first";
  snaps[2].time = "2023-12-31T23:59:59Z";
  sortSnapshotsByTime(snaps);
  EXPECT_EQ(snaps[0].id, "first");
  EXPECT_EQ(snaps[1].id, "later-instant");
  EXPECT_EQ(snaps[2].id, "earlier-instant");
}

TEST(SortOrders, PacksByUnusedBytesDescending) {
  std::vector<std::string> ids = {"p0", "missing", "p5", "p9", "p1"};
  std::unordered_map<std::string, uint64_t> unused = {{"p0", 0}, {"p5", 5}, {"p9", 9}, {"p1", 1}};
  sortPackIdsByMappedValueDesc(ids, unused);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "p9");
  EXPECT_EQ(ids[1], "p5");
  EXPECT_EQ(ids[2], "p1");
  // The two zero counts (one recorded, one absent) come last in either order.
  EXPECT_TRUE((ids[3] == "p0" && ids[4] == "missing") || (ids[3] == "missing" && ids[4] == "p0"));
}

}  // namespace
}  // namespace brimlow
