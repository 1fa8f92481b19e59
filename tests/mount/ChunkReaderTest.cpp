// The mount's reader of file contents on a hand-made repository: a file of many chunks of
// uneven sizes (one of them empty, some stored compressed), read from many threads at once
// through shared and separate windows, with a budget far smaller than the file.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ResticRepository.h"
#include "mount/ChunkReader.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow::mount {
namespace {

namespace fs = std::filesystem;

class ChunkReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
      const size_t size = i == 5 ? 0 : static_cast<size_t>(i * 2654435761u % 7000 + 1);
      Bytes chunk = i % 3 == 0 ? test::toBytes(std::string(size, static_cast<char>('a' + i)))
                               : test::noiseBytes(size, 40 + i);
      ids.push_back(repo.addBlob("data", chunk, i % 3 == 0));
      whole.insert(whole.end(), chunk.begin(), chunk.end());
    }
    pack = repo.flushPack();
    repo.writeIndex();
    ASSERT_TRUE(repository.open(dir.str(), "secret").ok);
    ResticResult<std::vector<FileChunk>> map = repository.chunkMapOfContent(ids, "/file");
    ASSERT_TRUE(map.ok) << map.error.message;
    chunks = map.value;
  }

  // The bytes of a read, joined.
  static Bytes joined(const RangeSlices& range) {
    Bytes out;
    for (const fsp::FSP_READ_SLICE& slice : range.slices) {
      const auto* data = static_cast<const uint8_t*>(slice.Data);
      out.insert(out.end(), data, data + slice.Length);
    }
    return out;
  }

  Bytes expected(uint64_t offset, uint64_t length) const {
    if (offset >= whole.size()) return {};
    const uint64_t end = std::min<uint64_t>(whole.size(), offset + length);
    return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                 whole.begin() + static_cast<std::ptrdiff_t>(end));
  }

  test::TempDir dir;
  test::TestRepository repo{dir.str()};
  ResticRepository repository;
  std::string pack;
  std::vector<FileChunk> chunks;
  Bytes whole;
};

TEST_F(ChunkReaderTest, ServesEveryRangeExactlyToManyReadersAtOnce) {
  ChunkReader reader(&repository, 3, 9000);
  ReadWindow shared;
  std::vector<std::string> failures;
  std::mutex failuresMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads go through the file in order in steps of their own size, two of them
      // sharing one window as the kernel's read-ahead requests for one open file do; the rest
      // read scattered ranges, each through its own window.
      ReadWindow own;
      ReadWindow* window = t < 2 ? &shared : &own;
      uint64_t seed = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(t + 1);
      uint64_t position = 0;
      for (int i = 0; i < 400; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        uint64_t offset = 0;
        uint64_t length = 0;
        if (t < 4) {
          length = 1 + static_cast<uint64_t>(t) * 1777;
          offset = position;
          position = position + length >= whole.size() ? 0 : position + length;
        } else {
          offset = (seed >> 20) % (whole.size() + 50);
          length = (seed >> 40) % 15000;
        }
        ResticResult<RangeSlices> read = reader.read(chunks, offset, length, window);
        std::lock_guard<std::mutex> lock(failuresMutex);
        if (!read.ok) {
          failures.push_back(read.error.message);
        } else if (joined(read.value) != expected(offset, length) ||
                   read.value.size != expected(offset, length).size()) {
          failures.push_back(std::to_string(length) + " bytes at " + std::to_string(offset));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

TEST_F(ChunkReaderTest, LetsGoOfWhatAWindowHeldWhenItIsDropped) {
  ChunkReader reader(&repository, 2, 1 << 20);
  {
    ReadWindow window;
    for (uint64_t offset = 0; offset < 4000; offset += 100) {
      ASSERT_TRUE(reader.read(chunks, offset, 100, &window).ok);
    }
    // Reading in order keeps the current chunk and decodes the next ones ahead.
    EXPECT_GT(reader.heldBytes(), chunks[0].length);
  }
  EXPECT_EQ(reader.heldBytes(), 0u);

  // A window that stays (one per recently read file) keeps nothing once a read reached the end,
  // whether it read on in order up to there or jumped to it, nor for reads behind the end that
  // arrive after it (read-ahead requests answered out of order); a read from the start keeps
  // its chunks again.
  for (const uint64_t start : {uint64_t{0}, whole.size() - 50}) {
    ReadWindow kept;
    for (uint64_t offset = start; offset < whole.size(); offset += 1000) {
      ResticResult<RangeSlices> read = reader.read(chunks, offset, 1000, &kept);
      ASSERT_TRUE(read.ok) << read.error.message;
      EXPECT_EQ(joined(read.value), expected(offset, 1000));
    }
    EXPECT_EQ(reader.heldBytes(), 0u) << "from " << start;
    ASSERT_TRUE(reader.read(chunks, whole.size() / 2, 1000, &kept).ok);
    EXPECT_EQ(reader.heldBytes(), 0u) << "a late read behind the end, from " << start;
    ASSERT_TRUE(reader.read(chunks, 0, 1000, &kept).ok);
    EXPECT_GT(reader.heldBytes(), 0u) << "a new pass, from " << start;
  }
}

TEST_F(ChunkReaderTest, AFailedChunkFailsTheWholeReadAndIsTriedAgainNextTime) {
  ChunkReader reader(&repository, 2, 1 << 20);
  ReadWindow window;
  const fs::path packPath = fs::path(dir.str()) / "data" / pack.substr(0, 2) / pack;
  const fs::path aside = fs::path(dir.str()) / "aside";
  fs::rename(packPath, aside);
  ResticResult<RangeSlices> failed = reader.read(chunks, 10, 20000, &window);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value.slices.empty());
  fs::rename(aside, packPath);
  ResticResult<RangeSlices> read = reader.read(chunks, 10, 20000, &window);
  ASSERT_TRUE(read.ok) << read.error.message;
  EXPECT_EQ(joined(read.value), expected(10, 20000));
}

TEST_F(ChunkReaderTest, AChunkWhoseSizeNoLongerMatchesItsMapIsCorrupt) {
  ChunkReader reader(&repository, 1, 1 << 20);
  ReadWindow window;
  std::vector<FileChunk> wrong = chunks;
  wrong[1].length += 1;
  for (size_t i = 2; i < wrong.size(); ++i) wrong[i].offset += 1;
  ResticResult<RangeSlices> read = reader.read(wrong, wrong[1].offset, 10, &window);
  ASSERT_FALSE(read.ok);
  EXPECT_EQ(read.error.code, CorruptData);
  EXPECT_EQ(read.error.message, "File chunk size changed");
}

}  // namespace
}  // namespace brimlow::mount
