#include "service/StatusSink.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brimlow {
namespace {

TEST(StatusSinkTest, CutsAtCodePointBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Case> cases = {
      {"abc", 255, 3},
      {"abc", 2, 2},
      {"a" + euro, 3, 1},             // the euro sign would be cut: drop it whole
      {"a" + euro, 4, 4},
      {"\xF0\x9F\x98\x80x", 3, 0},    // a four-byte emoji does not fit at all
      {"a\xFF" "b", 2, 2},            // an invalid byte counts as one character
      {"a\xE2\x82", 3, 3},            // a truncated sequence is kept byte by byte
  };
  for (const Case& c : cases) EXPECT_EQ(utf8CutLength(c.text, c.max), c.expected) << c.text;
}

TEST(StatusSinkTest, LongMultiByteLineIsCutWhole) {
  std::mutex lock;
  StatusSink::Buffer buffer{};
  StatusSink sink(lock, buffer);
  std::string line;
  while (line.size() < 300) line += "\xC3\xA9\xE2\x80\x94";  // é and an em dash
  sink.write(line);
  const std::string stored = sink.text();
  EXPECT_LE(stored.size(), kStatusMessageBytes);
  EXPECT_EQ(stored, line.substr(0, stored.size()));
  EXPECT_EQ(utf8CutLength(stored, stored.size()), stored.size());  // ends on a boundary
  EXPECT_GT(stored.size(), kStatusMessageBytes - 3);

  sink.write("");
  EXPECT_EQ(sink.text(), "");
}

TEST(StatusSinkTest, ConcurrentWritersNeverTearALine) {
  std::mutex lock;
  StatusSink::Buffer buffer{};
  StatusSink sink(lock, buffer);
  const std::string a(200, 'a'), b(120, 'b');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) sink.write(t % 2 ? a : b);
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string seen = sink.text();
    ASSERT_TRUE(seen.empty() || seen == a || seen == b) << seen;
  }
  for (auto& w : writers) w.join();
}

}  // namespace
}  // namespace brimlow
