#include "maintenance/RestoreBlobReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ResticRepository.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

std::string text(const RestoreBlobView& view) {
  return std::string(reinterpret_cast<const char*>(view.data), view.size);
}

TEST(RestoreBlobReaderTest, ReadsStoredAndCompressedBlobsAsTheRepositoryDoes) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  const std::string plain = repo.addBlob("data", test::toBytes("stored as it is"), false);
  const std::string packed =
      repo.addBlob("data", test::toBytes(std::string(100000, 'z') + "compressed"), true);
  const std::string empty = repo.addBlob("data", {}, false);
  repo.flushPack();
  repo.writeIndex();
  auto repository = test::openTestRepository(repo);
  RestoreBlobReader reader(*repository);

  for (const std::string& id : {plain, packed, empty}) {
    auto loaded = reader.load(id);
    ASSERT_TRUE(loaded.ok) << loaded.error.message;
    auto expected = repository->loadBlob(id);
    ASSERT_TRUE(expected.ok);
    EXPECT_EQ(text(loaded.value), test::toString(expected.value));
  }

  // Unknown blobs and damaged packs fail exactly as the repository's own loading fails.
  auto unknown = reader.load(std::string(64, 'c'));
  auto unknownThere = repository->loadBlob(std::string(64, 'c'));
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error.code, unknownThere.error.code);
  EXPECT_EQ(unknown.error.message, unknownThere.error.message);

  for (const auto& entry : fs::recursive_directory_iterator(fs::path(repo.path()) / "data")) {
    if (entry.is_regular_file()) fs::resize_file(entry.path(), 10);
  }
  auto reopened = test::openTestRepository(repo);  // nothing cached
  RestoreBlobReader fresh(*reopened);
  auto damaged = fresh.load(plain);
  ASSERT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.error.message, reopened->loadBlob(plain).error.message);
}

TEST(RestoreBlobReaderTest, ABlobUsedSeveralTimesIsReadOnce) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  const std::string twice = repo.addBlob("data", test::toBytes("shared chunk"), true);
  const std::string once = repo.addBlob("data", test::toBytes("single"), true);
  repo.flushPack();
  repo.writeIndex();
  auto repository = test::openTestRepository(repo);
  RestoreBlobReader reader(*repository);
  reader.expectUses({{twice, 3}, {once, 1}});

  for (int i = 0; i < 3; ++i) {
    auto loaded = reader.load(twice);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(text(loaded.value), "shared chunk");
  }
  EXPECT_EQ(reader.sharedHits(), 2u);
  // After its last expected use the copy is gone; another load reads it again.
  ASSERT_TRUE(reader.load(twice).ok);
  ASSERT_TRUE(reader.load(once).ok);
  EXPECT_EQ(reader.sharedHits(), 2u);
}

// A restore's reads wait for the pool's buffers instead of allocating: with one buffer of each
// size (and one in reserve, which a worker decoding a compressed blob takes for its plaintext)
// eight threads loading stored and compressed blobs at once all get their bytes, the pool never
// holds more than its limit, and every buffer comes back once the views are dropped.
TEST(RestoreBlobReaderTest, LoadsWaitForTheReadBuffersAndGiveThemBack) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  std::vector<std::pair<std::string, std::string>> blobs;  // id, content
  for (int i = 0; i < 12; ++i) {
    const std::string content = std::string(20000 + 40000 * i, static_cast<char>('a' + i));
    blobs.emplace_back(repo.addBlob("data", test::toBytes(content), i % 2 == 0), content);
  }
  repo.flushPack();
  repo.writeIndex();
  auto repository = test::openTestRepository(repo);
  RestoreBlobReader reader(*repository, RestoreBlobReader::kDefaultSharedBudget,
                           {{65536, 1, 1}, {524288, 1, 1}});

  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const auto& [id, content] = blobs[(t + round * 3) % blobs.size()];
        ResticResult<RestoreBlobView> loaded = reader.load(id);
        if (!loaded.ok || text(loaded.value) != content) ++wrong;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
  const BufferPool::Stats stats = reader.readBuffers().stats();
  EXPECT_EQ(stats.inUse, 0u);
  EXPECT_LE(stats.peakInUse, reader.readBuffers().limit());
  EXPECT_LE(stats.allocations, 4u);
}

}  // namespace
}  // namespace brimlow
