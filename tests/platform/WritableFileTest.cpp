#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/support/TestSupport.h"

namespace brimlow::platform {
namespace {

// The size the writes past the cache are gathered in, around whose edges the cases lie.
constexpr size_t kBlock = 524288;

std::vector<uint8_t> patterned(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

enum class Ending { SyncThenClose, CloseOnly, Destroyed };

// Whatever the file system does with the request to bypass its cache, the file holds exactly
// the bytes appended, in order: pieces smaller than, equal to and larger than the blocks the
// writes are gathered in, ending at or off a block's edge, however the file is left.
TEST(WritableFile, HoldsWhatWasAppendedWithOrWithoutTheCache) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one byte", {1}},
      {"nonce, body, tag", {16, 4064, 16}},
      {"one block exactly", {kBlock}},
      {"one block and a byte", {kBlock, 1}},
      {"one block and two pages", {kBlock + 8192}},
      {"across block edges", {700 * 1024, 700 * 1024, 700 * 1024, 17}},
      {"one piece of several blocks", {5 * kBlock + 3}},
      {"a block short, then over", {kBlock - 1, 2, kBlock}},
  };
  FileSystem& files = FileSystem::real();
  for (bool bypass : {false, true}) {
    for (const Case& c : cases) {
      for (Ending ending : {Ending::SyncThenClose, Ending::CloseOnly, Ending::Destroyed}) {
        SCOPED_TRACE(std::string(c.name) + (bypass ? ", past the cache" : ", through the cache") +
                     ", ending " + std::to_string(static_cast<int>(ending)));
        test::TempDir dir;
        const std::string path = (dir.path() / "file").string();
        std::unique_ptr<WritableFile> file;
        ASSERT_EQ(files.createNewFile(path, &file), 0);
        // Where the file system refuses, the same bytes go through the cache.
        const bool direct = bypass && file->bypassCache();
        SCOPED_TRACE(direct ? "bypassing" : "cached");
        std::vector<uint8_t> expected;
        uint32_t seed = 0;
        for (size_t size : c.pieces) {
          const std::vector<uint8_t> piece = patterned(size, ++seed);
          ASSERT_EQ(file->append(piece.data(), piece.size()), 0);
          expected.insert(expected.end(), piece.begin(), piece.end());
        }
        if (ending == Ending::SyncThenClose) ASSERT_EQ(file->sync(), 0);
        if (ending != Ending::Destroyed) ASSERT_EQ(file->close(), 0);
        file.reset();
        const std::string content = test::readFile(path);
        ASSERT_EQ(content.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                               reinterpret_cast<const uint8_t*>(content.data())));
      }
    }
  }
}

// Files written at once on several threads, more of them than the blocks kept between files,
// each get blocks of their own: every file holds its own bytes only.
TEST(WritableFile, FilesWrittenAtOnceKeepTheirOwnBytes) {
  test::TempDir dir;
  constexpr int kFiles = 8;
  constexpr size_t kSize = 2 * kBlock + 12345;
  std::vector<std::string> failures(kFiles);
  std::vector<std::thread> writers;
  for (int i = 0; i < kFiles; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        const std::string path = (dir.path() / ("file" + std::to_string(i) + "-" +
                                                std::to_string(round))).string();
        std::unique_ptr<WritableFile> file;
        if (FileSystem::real().createNewFile(path, &file) != 0) {
          failures[i] = "create";
          return;
        }
        file->bypassCache();
        const std::vector<uint8_t> bytes = patterned(kSize, static_cast<uint32_t>(i * 10 + round));
        for (size_t at = 0; at < bytes.size(); at += 300000) {
          const size_t n = std::min<size_t>(300000, bytes.size() - at);
          if (file->append(bytes.data() + at, n) != 0) failures[i] = "append";
        }
        if (file->sync() != 0 || file->close() != 0) failures[i] = "sync or close";
        const std::string content = test::readFile(path);
        if (content.size() != bytes.size() ||
            !std::equal(bytes.begin(), bytes.end(),
                        reinterpret_cast<const uint8_t*>(content.data()))) {
          failures[i] = "content of " + path;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(failures[i], "") << "writer " << i;
}

// Only a file with nothing written yet may change how it writes; one already written stays as
// it is and loses nothing.
TEST(WritableFile, BypassingTheCacheIsRefusedOnceBytesWereAppended) {
  test::TempDir dir;
  const std::string path = (dir.path() / "file").string();
  std::unique_ptr<WritableFile> file;
  ASSERT_EQ(FileSystem::real().createNewFile(path, &file), 0);
  const std::vector<uint8_t> head = patterned(100, 1);
  const std::vector<uint8_t> tail = patterned(kBlock, 2);
  ASSERT_EQ(file->append(head.data(), head.size()), 0);
  EXPECT_FALSE(file->bypassCache());
  ASSERT_EQ(file->append(tail.data(), tail.size()), 0);
  ASSERT_EQ(file->close(), 0);
  std::vector<uint8_t> expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  const std::string content = test::readFile(path);
  ASSERT_EQ(content.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                         reinterpret_cast<const uint8_t*>(content.data())));
}

}  // namespace
}  // namespace brimlow::platform
