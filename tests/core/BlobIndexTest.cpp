#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/BlobIndex.h"
#include "core/Encoding.h"

namespace brimlow {
namespace {

// Ids that look like real ones (hashes), so that the table sees the spread it sees in use.
std::string idOf(uint64_t n) {
  const std::string text = "blob " + std::to_string(n);
  return sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

BlobLocation at(const std::string& pack, uint64_t offset, uint64_t length,
                const std::string& type = "data", uint64_t uncompressed = 0) {
  return BlobLocation{pack, offset, length, type, uncompressed};
}

const std::string kPackA(64, 'a');
const std::string kPackB(64, 'b');

// Enough ids to grow the table many times; erasing every third leaves probe runs with holes,
// which lookups must see past.
TEST(BlobIndexTest, FindsEveryIdThroughGrowthAndErasure) {
  constexpr uint64_t kIds = 20000;
  BlobIndex index;
  for (uint64_t n = 0; n < kIds; ++n) {
    ASSERT_TRUE(index.add(idOf(n), at(n % 2 == 0 ? kPackA : kPackB, n, n + 1)).ok);
  }
  EXPECT_EQ(index.size(), kIds);
  for (uint64_t n = 0; n < kIds; n += 3) EXPECT_EQ(index.erase(idOf(n)), 1u);
  EXPECT_EQ(index.erase(idOf(0)), 0u);
  for (uint64_t n = 0; n < kIds; ++n) {
    SCOPED_TRACE(n);
    auto found = index.find(idOf(n));
    if (n % 3 == 0) {
      ASSERT_EQ(found, index.end());
      continue;
    }
    ASSERT_NE(found, index.end());
    const std::string& pack = n % 2 == 0 ? kPackA : kPackB;
    EXPECT_EQ(found->second, (std::vector<BlobLocation>{at(pack, n, n + 1)}));
  }
  const size_t left = kIds - (kIds + 2) / 3;
  EXPECT_EQ(index.size(), left);
  EXPECT_EQ(index.locationCount(), left);

  // Iteration names each remaining id once, in the order they were added.
  std::vector<std::string> seen;
  for (const auto& [id, locations] : index) {
    seen.push_back(id);
    EXPECT_EQ(locations.size(), 1u);
  }
  std::vector<std::string> expected;
  for (uint64_t n = 0; n < kIds; ++n) {
    if (n % 3 != 0) expected.push_back(idOf(n));
  }
  EXPECT_EQ(seen, expected);

  ASSERT_TRUE(index.add(idOf(3), at(kPackA, 7, 8)).ok);
  EXPECT_EQ(index.at(idOf(3)), std::vector<BlobLocation>{at(kPackA, 7, 8)});
}

// A blob is (id, type): one id may have a data and a tree location, and several places; an
// equal location is kept once. Ids that are not lowercase hex stay texts of their own.
TEST(BlobIndexTest, KeepsEachIdsLocationsInOrderWithoutRepeats) {
  BlobIndex index;
  const std::string id = idOf(1);
  const std::string upper = std::string(64, 'A');
  const std::string lower = std::string(64, 'a');
  ASSERT_TRUE(index.add(id, at(kPackA, 0, 10)).ok);
  ASSERT_TRUE(index.add(id, at(kPackA, 0, 10, "tree")).ok);
  ASSERT_TRUE(index.add(id, at(kPackA, 0, 10)).ok);
  ASSERT_TRUE(index.add(id, at(kPackB, 5, 10, "data", 30)).ok);
  ASSERT_TRUE(index.add(upper, at(kPackB, 1, 2, "weird")).ok);
  ASSERT_TRUE(index.add(lower, at(kPackB, 3, 4, "")).ok);
  ASSERT_TRUE(index.add("short", at("", 5, 6)).ok);

  EXPECT_EQ(index.at(id), (std::vector<BlobLocation>{at(kPackA, 0, 10), at(kPackA, 0, 10, "tree"),
                                                     at(kPackB, 5, 10, "data", 30)}));
  EXPECT_EQ(index.at(upper), std::vector<BlobLocation>{at(kPackB, 1, 2, "weird")});
  EXPECT_EQ(index.at(lower), std::vector<BlobLocation>{at(kPackB, 3, 4, "")});
  EXPECT_EQ(index.at("short"), std::vector<BlobLocation>{at("", 5, 6)});
  EXPECT_EQ(index.count(std::string(64, 'B')), 0u);
  EXPECT_THROW(index.at("missing"), std::out_of_range);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.locationCount(), 6u);

  // A copy is an index of its own; a moved-from index is empty.
  BlobIndex copy = index;
  EXPECT_EQ(copy, index);
  ASSERT_EQ(copy.erase(upper), 1u);
  EXPECT_FALSE(copy == index);
  EXPECT_EQ(index.count(upper), 1u);
  BlobIndex moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT: what a move leaves is part of the contract
  EXPECT_EQ(moved.size(), 3u);

  // By pack: the packs in id order, each location once.
  std::vector<std::pair<std::string, size_t>> packs;
  for (const BlobIndex::PackLocations& pack : index.locationsByPack()) {
    packs.emplace_back(pack.packId, pack.locations.size());
  }
  EXPECT_EQ(packs, (std::vector<std::pair<std::string, size_t>>{
                       {"", 1}, {kPackA, 2}, {kPackB, 3}}));
}

// The compact form holds offsets and lengths as 32-bit numbers: what does not fit is refused,
// never cut down, and the largest value that fits comes back as it went in.
TEST(BlobIndexTest, RefusesLocationsBeyondThirtyTwoBits) {
  constexpr uint64_t kMax = UINT32_MAX;
  struct Case {
    const char* what;
    BlobLocation location;
  };
  const std::vector<Case> refused = {
      {"offset", at(kPackA, kMax + 1, 10)},
      {"length", at(kPackA, 0, kMax + 1)},
      {"uncompressed length", at(kPackA, 0, 10, "data", kMax + 1)},
      {"far beyond", at(kPackA, uint64_t{1} << 63, 10)},
  };
  BlobIndex index;
  const std::string id = idOf(2);
  ASSERT_TRUE(index.add(id, at(kPackA, kMax, kMax, "tree", kMax)).ok);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    VoidResult added = index.add(id, c.location);
    ASSERT_FALSE(added.ok);
    EXPECT_EQ(added.error.code, InvalidArgument);
    EXPECT_EQ(added.error.message, "Blob location does not fit the index");
    EXPECT_EQ(added.error.detail.rfind("blob " + id + " in pack " + kPackA + ": ", 0), 0u)
        << added.error.detail;
    VoidResult assigned = index.assign(id, {at(kPackB, 1, 1), c.location});
    EXPECT_FALSE(assigned.ok);
  }
  EXPECT_EQ(index.at(id), std::vector<BlobLocation>{at(kPackA, kMax, kMax, "tree", kMax)});
  EXPECT_EQ(index.locationCount(), 1u);
}

// Index files record the ids they named: a load adds a file's entries at once, the backup adds
// ids batch by batch to the same file; ids without a location are not recorded.
TEST(BlobIndexTest, RecordsTheIdsOfEachIndexFile) {
  BlobIndex index;
  const std::string a = idOf(10), b = idOf(11), c = idOf(12);
  const uint32_t loaded = index.beginIndexFile("first");
  ASSERT_TRUE(index.add(a, at(kPackA, 0, 1), loaded).ok);
  ASSERT_TRUE(index.add(a, at(kPackA, 1, 1, "tree"), loaded).ok);
  ASSERT_TRUE(index.add("x", at(kPackA, 2, 1), loaded).ok);
  EXPECT_EQ(index.endIndexFile(loaded), 2u);
  ASSERT_TRUE(index.add(b, at(kPackB, 0, 1)).ok);
  ASSERT_TRUE(index.add(c, at(kPackB, 1, 1)).ok);
  index.addIndexFile("second", {c, a});
  index.addIndexFile("second", {b, c, idOf(99)});

  EXPECT_EQ(index.indexFileNames(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(index.idsOfIndexFile("first"), (std::set<std::string>{a, "x"}));
  EXPECT_EQ(index.idsOfIndexFile("second"), (std::set<std::string>{a, b, c}));
  EXPECT_THROW(index.idsOfIndexFile("third"), std::out_of_range);
  // What a file named stays what it named when the location goes from the index.
  index.erase("x");
  EXPECT_EQ(index.idsOfIndexFile("first"), (std::set<std::string>{a, "x"}));
  index.clear();
  EXPECT_EQ(index.indexFileCount(), 0u);
  EXPECT_TRUE(index.empty());
}

}  // namespace
}  // namespace brimlow
