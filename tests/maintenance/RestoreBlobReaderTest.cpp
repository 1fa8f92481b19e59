#include "maintenance/RestoreBlobReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Encoding.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "maintenance/RestoreTree.h"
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

// The reader failed as the repository's own reading failed: the same code, message and detail.
template <typename Got, typename Expected>
void expectSameFailure(const ResticResult<Got>& got, const ResticResult<Expected>& expected) {
  ASSERT_FALSE(got.ok);
  ASSERT_FALSE(expected.ok);
  EXPECT_EQ(got.error.code, expected.error.code);
  EXPECT_EQ(got.error.message, expected.error.message);
  EXPECT_EQ(got.error.detail, expected.error.detail);
}

// Every form a writer may leave a blob in is read by the reader itself (a view without a shared
// copy): the one decoder knows them all, so none is left to another path that could hide a
// fault of this one.
TEST(RestoreBlobReaderTest, ReadsEveryStoredFormItself) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  const Bytes content = test::toBytes(std::string(70000, 'q') + "content");
  Bytes prefixed{0x01};
  prefixed.insert(prefixed.end(), content.begin(), content.end());
  const std::string enveloped = sha256Hex(content);
  const std::pair<const char*, std::string> blobs[] = {
      {"stored as it is", repo.addBlob("data", test::toBytes("plain"), false)},
      {"compressed", repo.addBlob("data", content, true)},
      {"compressed without its size", repo.addStreamedBlob("data", test::toBytes("streamed"))},
      {"0x01 and the plaintext", enveloped},
  };
  repo.addBlobAs("data", enveloped, prefixed);
  repo.flushPack();
  repo.writeIndex();
  auto repository = test::openTestRepository(repo);
  RestoreBlobReader reader(*repository);
  for (const auto& [label, id] : blobs) {
    ResticResult<RestoreBlobView> loaded = reader.load(id);
    ASSERT_TRUE(loaded.ok) << label << ": " << loaded.error.message;
    EXPECT_EQ(loaded.value.shared, nullptr) << label;
    EXPECT_EQ(text(loaded.value), test::toString(repository->loadBlob(id).value)) << label;
  }
}

// A blob or tree that cannot be read fails with the error the repository's own load gives,
// whatever is wrong: the pack, the blob's bytes, or the index's word for where it lies.
TEST(RestoreBlobReaderTest, AFaultIsTheResultTheRepositoryGives) {
  // Each damage is done for the data blob and for the tree, both in one pack: to the pack file
  // at the blob's place, or to the index's word for that place.
  using Damage = std::function<void(const fs::path& pack, BlobLocation& location)>;
  auto inPack = [](auto damage) -> Damage {
    return [damage](const fs::path& pack, BlobLocation& location) {
      // The tree's turn finds the pack already removed by the data blob's.
      if (!fs::exists(pack)) return;
      fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
      damage(pack, location);
    };
  };
  struct Case {
    const char* name;
    Damage damage;
    const char* message;
  };
  const Case cases[] = {
      {"pack removed", inPack([](const fs::path& pack, BlobLocation&) { fs::remove(pack); }),
       "Unable to open file"},
      {"pack emptied",
       inPack([](const fs::path& pack, BlobLocation&) { fs::resize_file(pack, 0); }),
       "Blob location exceeds pack size"},
      {"a byte of the blob changed",
       inPack([](const fs::path& pack, BlobLocation& location) {
         std::string bytes = test::readFile(pack);
         bytes[location.offset + 20] = static_cast<char>(bytes[location.offset + 20] ^ 1);
         test::writeFile(pack, bytes);
       }),
       "MAC verification failed for restic blob"},
      {"location past the pack's end",
       [](const fs::path& pack, BlobLocation& l) { l.offset = fs::file_size(pack) + 1; },
       "Blob location exceeds pack size"},
      {"pack reference invalid", [](const fs::path&, BlobLocation& l) { l.packId = "x"; },
       "Invalid pack reference in index"},
      {"length too small", [](const fs::path&, BlobLocation& l) { l.length = 31; },
       "Encrypted blob too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::TestRepository repo(dir.str());
    const std::string blob = repo.addBlob("data", test::toBytes("file content"), true);
    const std::string tree = repo.addTree({{"nodes", nlohmann::json::array()}});
    const std::string packId = repo.flushPack();
    repo.writeIndex();
    auto repository = test::openTestRepository(repo);
    const fs::path pack = fs::path(repo.path()) / "data" / packId.substr(0, 2) / packId;
    for (const std::string& id : {blob, tree}) {
      ASSERT_TRUE(test::editLocations(*repository, id, [&](std::vector<BlobLocation>& list) {
                    c.damage(pack, list[0]);
                  }).ok);
    }
    RestoreBlobReader reader(*repository);

    const ResticResult<RestoreBlobView> loaded = reader.load(blob);
    EXPECT_EQ(loaded.error.message, c.message);
    expectSameFailure(loaded, repository->loadBlob(blob));
    expectSameFailure(reader.loadTree(tree), repository->readTreeObject(tree));
  }
}

// A blob stored twice whose first copy is damaged is read from the second, by the reader
// itself, and the damaged copy is named in the log as the repository's own load names it.
TEST(RestoreBlobReaderTest, ADamagedCopyIsPassedOverForTheNext) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  const Bytes content = test::toBytes("stored twice");
  const std::string id = repo.addBlob("data", content);
  const std::string first = repo.flushPack();
  repo.addBlob("data", content);
  repo.addBlob("data", test::toBytes("padding so the second pack differs"));
  repo.flushPack();
  repo.writeIndex();
  auto repository = test::openTestRepository(repo);
  fs::remove(fs::path(repo.path()) / "data" / first.substr(0, 2) / first);
  RestoreBlobReader reader(*repository);
  testing::internal::CaptureStdout();
  const ResticResult<RestoreBlobView> loaded = reader.load(id);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded.ok) << loaded.error.message;
  EXPECT_EQ(text(loaded.value), "stored twice");
  EXPECT_EQ(loaded.value.shared, nullptr);
  EXPECT_NE(log.find("[WARNING] loadBlob: candidate failed blob='" + id + "' pack='" + first +
                     "'"),
            std::string::npos)
      << log;
}

// Trees: one in the envelope of the other documents is read; a text that is no tree fails as
// the repository's reading of it fails.
TEST(RestoreBlobReaderTest, TreesReadAsTheRepositoryReadsThem) {
  test::TempDir dir;
  test::TestRepository repo(dir.str());
  const std::string json = R"({"nodes":[{"name":"a","type":"file"}]})";
  Bytes envelope = encodeRepositoryJson(test::toBytes(json), 2);
  const std::string enveloped = sha256Hex(envelope);
  repo.addBlobAs("tree", enveloped, envelope);
  std::vector<std::pair<std::string, std::string>> refused;  // label, id
  for (const std::string& text : {std::string("[]"), std::string("{\"nodes\":{}}"),
                                  std::string("not json"), std::string()}) {
    const Bytes bytes = test::toBytes(text);
    refused.emplace_back(text, sha256Hex(bytes));
    repo.addBlobAs("tree", refused.back().second, bytes);
  }
  repo.flushPack();
  repo.writeIndex();
  auto repository = test::openTestRepository(repo);
  RestoreBlobReader reader(*repository);

  const auto tree = reader.loadTree(enveloped);
  ASSERT_TRUE(tree.ok) << tree.error.message;
  ASSERT_EQ(tree.value->nodes.size(), 1u);
  EXPECT_EQ(tree.value->nodes[0].storedName(), "a");
  for (const auto& [label, id] : refused) {
    SCOPED_TRACE(label);
    expectSameFailure(reader.loadTree(id), repository->readTreeObject(id));
  }
}

}  // namespace
}  // namespace brimlow
