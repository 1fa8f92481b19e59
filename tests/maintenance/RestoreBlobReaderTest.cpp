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

// Small blobs are served from a window read ahead in their pack: whatever order they are taken
// in (pack order, backwards, alternating between packs, blobs that straddle a window's end, the
// last blob of a pack), each load gives that blob's own bytes, read by the reader itself (a view
// without a shared copy: not left to the repository's loading, which would hide a wrong window).
TEST(RestoreBlobReaderTest, SmallBlobsReadAheadGiveEachBlobItsOwnBytes) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  std::vector<std::vector<std::string>> packs(2);
  for (size_t pack = 0; pack < packs.size(); ++pack) {
    for (size_t i = 0; i < 150; ++i) {
      // Sizes from 300 to ~15,000 bytes, so that blobs cross every 128 KiB window boundary.
      const size_t size = 300 + (i * 7919 + pack * 104729) % 14700;
      std::string content(size, static_cast<char>('a' + (i + pack) % 26));
      content += "#" + std::to_string(pack) + "/" + std::to_string(i);
      packs[pack].push_back(repo.addBlob("data", test::toBytes(content), i % 3 == 0));
    }
    repo.flushPack();
  }
  repo.writeIndex();
  auto repository = test::openTestRepository(repo);

  std::vector<std::string> forward = packs[0];
  forward.insert(forward.end(), packs[1].begin(), packs[1].end());
  std::vector<std::string> backward(forward.rbegin(), forward.rend());
  std::vector<std::string> alternating;
  for (size_t i = 0; i < packs[0].size(); ++i) {
    alternating.push_back(packs[0][i]);
    alternating.push_back(packs[1][packs[1].size() - 1 - i]);
  }
  const std::pair<const char*, std::vector<std::string>*> orders[] = {
      {"pack order", &forward}, {"backwards", &backward}, {"alternating packs", &alternating}};
  for (const auto& [label, ids] : orders) {
    RestoreBlobReader reader(*repository);
    for (const std::string& id : *ids) {
      auto loaded = reader.load(id);
      ASSERT_TRUE(loaded.ok) << label << ": " << loaded.error.message;
      auto expected = repository->loadBlob(id);
      ASSERT_TRUE(expected.ok);
      ASSERT_EQ(text(loaded.value), test::toString(expected.value)) << label << ": " << id;
      ASSERT_EQ(loaded.value.shared, nullptr) << label << ": " << id << " was not read directly";
    }
  }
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
