/*
 * Stages two data blobs and a tree, flushes them into one pack, then reads the file from disk and
 * compares the parsed header with the staged entries.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/FileIO.h"
#include "core/PackFile.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

// The hand-built packs that the read-path tests rely on must parse back to what was staged.
TEST(TestRepositoryFixture, PacksParseBackToTheirEntries) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  repo.addBlob("data", test::toBytes("plain"));
  repo.addBlob("data", Bytes(5000, 'z'), true);
  repo.addTree(nlohmann::json{{"nodes", nlohmann::json::array()}});
  const std::string packId = repo.flushPack();
  // The entries of the pack just flushed; at() throws if none was recorded.
  const auto expected = repo.unindexedPacks().at(0).second;

  // Packs lie in a subfolder named after the first two characters of their id.
  auto bytes = readFileBytes((dir.path() / "data" / packId.substr(0, 2) / packId).string());
  ASSERT_TRUE(bytes.ok);
  auto parsed = parsePackHeader(bytes.value, repo.key(), packId);
  ASSERT_TRUE(parsed.ok) << parsed.error.message << " " << parsed.error.detail;
  EXPECT_EQ(parsed.value, expected);
  // Index 1 is the second blob staged, whose 5000 bytes are its length before compression.
  EXPECT_EQ(parsed.value[1].uncompressedLength, 5000u);
}

}  // namespace
}  // namespace brimlow
