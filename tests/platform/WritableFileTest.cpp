/*
 * Writes a file through appendParts between two plain appends, then reads it back and compares it
 * byte by byte with a copy built in memory. Every list of sizes runs twice: once on the file that
 * FileSystem creates, and once through PartByPartFile, which forwards append, sync and close but
 * not appendParts and so gets the base class version. Both runs must give the same bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/support/TestSupport.h"

namespace brimlow::platform {
namespace {

// Gives the same bytes for the same size and seed, and an empty vector for size 0. The top byte of
// each state is used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> patterned(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// A file that has only the one-by-one appending of parts every file starts with.
class PartByPartFile final : public WritableFile {
 public:
  explicit PartByPartFile(std::unique_ptr<WritableFile> inner) : inner_(std::move(inner)) {}
  int append(const uint8_t* data, size_t size) override { return inner_->append(data, size); }
  int sync() override { return inner_->sync(); }
  int close() override { return inner_->close(); }

 private:
  std::unique_ptr<WritableFile> inner_;
};

// Parts appended in one call land in the file as their concatenation, whatever their number
// and sizes (empty ones included), in the system file's single write and in the default.
TEST(WritableFile, AppendedPartsLandInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"no parts", {}},
      {"empty parts around one byte", {0, 1, 0}},
      {"nonce, ciphertext, tag", {16, 1048576 + 5, 16}},
      {"more parts than one call takes", {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}},
  };
  for (bool systemFile : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (systemFile ? ", system file" : ", part by part"));
      test::TempDir dir;
      const std::string path = (dir.path() / "file").string();
      std::unique_ptr<WritableFile> file;
      ASSERT_EQ(FileSystem::real().createNewFile(path, &file, Sharing::Owner), 0);
      // The wrapper takes over the open file, so the bytes still reach the same path.
      if (!systemFile) file = std::make_unique<PartByPartFile>(std::move(file));
      const std::vector<uint8_t> head = patterned(100, 99);
      ASSERT_EQ(file->append(head.data(), head.size()), 0);
      std::vector<std::vector<uint8_t>> pieces;
      std::vector<WritePart> parts;
      std::vector<uint8_t> expected = head;
      for (size_t size : c.sizes) {
        // Seeds run 1, 2, 3 and so on, giving the pieces different patterns, so that swapped parts
        // show up in the comparison.
        pieces.push_back(patterned(size, static_cast<uint32_t>(pieces.size() + 1)));
        expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
      }
      for (const std::vector<uint8_t>& piece : pieces) parts.push_back({piece.data(), piece.size()});
      ASSERT_EQ(file->appendParts(parts.data(), parts.size()), 0);
      ASSERT_EQ(file->append(head.data(), head.size()), 0);
      expected.insert(expected.end(), head.begin(), head.end());
      ASSERT_EQ(file->close(), 0);
      const std::string content = test::readFile(path);
      // The sizes must match first, since std::equal reads expected.size() bytes from content. The
      // eleven-part case gives 100 + 195 + 100 = 395.
      ASSERT_EQ(content.size(), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                             reinterpret_cast<const uint8_t*>(content.data())));
    }
  }
}

}  // namespace
}  // namespace brimlow::platform
