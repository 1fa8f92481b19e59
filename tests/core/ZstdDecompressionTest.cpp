#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ZstdDecompression.h"
#include "tests/core/ZstdTestFrames.h"

namespace brimlow {
namespace {

using test::wordText;
using test::zstdFrame;

TEST(ZstdDecompression, RecognisesTheFrameMagic) {
  EXPECT_TRUE(isZstdFrame(Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  EXPECT_TRUE(isZstdFrame(zstdFrame(wordText(100))));
  EXPECT_FALSE(isZstdFrame(Bytes{0x28, 0xB5, 0x2F})) << "needs all four bytes";
  EXPECT_FALSE(isZstdFrame(Bytes{0xFD, 0x2F, 0xB5, 0x28})) << "byte order matters";
  EXPECT_FALSE(isZstdFrame(Bytes{}));
}

TEST(ZstdDecompression, DecodesFramesWithAndWithoutDeclaredSize) {
  struct Case {
    size_t size;
    bool declared;
  };
  // 1 MiB spans several 256 KiB output pieces on the streaming path; a few bytes fit in the
  // first piece, and one byte past a piece starts another.
  const Case cases[] = {{0, true},     {0, false},      {5, false},      {1000, true},
                        {1000, false}, {262145, false}, {1 << 20, true}, {1 << 20, false}};
  for (const Case& c : cases) {
    const Bytes plain = wordText(c.size);
    Bytes out{1, 2, 3};
    std::string error = "stale";
    ASSERT_TRUE(zstdDecompressBounded(zstdFrame(plain, c.declared), &out, &error))
        << c.size << " declared=" << c.declared << ": " << error;
    EXPECT_EQ(out, plain) << c.size << " declared=" << c.declared;
    EXPECT_EQ(error, "");
    // Decoded blobs are cached by their size: no spare room may hide behind the bytes.
    EXPECT_EQ(out.capacity(), out.size()) << c.size << " declared=" << c.declared;
  }
}

TEST(ZstdDecompression, EnforcesTheOutputLimit) {
  const uint64_t limit = 100000;
  struct Case {
    const char* name;
    size_t contentSize;
    bool declared;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {"declared at the limit", limit, true, nullptr},
      {"declared above the limit", limit + 1, true, "Zstd frame exceeds safety limit"},
      {"undeclared at the limit", limit, false, nullptr},
      {"undeclared above the limit", limit + 1, false, "Zstd output exceeds safety limit"},
      // A small frame of zeros that would expand to 8 MiB: stopped at the limit.
      {"undeclared bomb", 8 << 20, false, "Zstd output exceeds safety limit"},
  };
  for (const Case& c : cases) {
    const Bytes plain = c.contentSize > 1000000 ? Bytes(c.contentSize, 0) : wordText(c.contentSize);
    const Bytes frame = zstdFrame(plain, c.declared);
    Bytes out;
    std::string error;
    const bool ok = zstdDecompressBounded(frame, &out, &error, limit);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << c.name << ": " << error;
      EXPECT_EQ(out, plain) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

TEST(ZstdDecompression, RefusesADeclaredSizeAboveTheDefaultLimitBeforeDecoding) {
  // Only the header and 64 KiB of content exist: the refusal comes from the declared size.
  const Bytes frame = test::zstdFrameDeclaring(kMaxDecompressedBytes + 1);
  Bytes out;
  std::string error;
  EXPECT_FALSE(zstdDecompressBounded(frame, &out, &error));
  EXPECT_EQ(error, "Zstd frame exceeds safety limit");
  EXPECT_TRUE(out.empty());
}

TEST(ZstdDecompression, TruncatedFramesFail) {
  const Bytes plain = wordText(300000);
  {
    Bytes frame = zstdFrame(plain, /*declareSize=*/false);
    frame.resize(frame.size() / 2);
    Bytes out;
    std::string error;
    EXPECT_FALSE(zstdDecompressBounded(frame, &out, &error));
    EXPECT_EQ(error, "Zstd streaming decode made no progress");
    EXPECT_TRUE(out.empty());
  }
  {
    Bytes frame = zstdFrame(plain, /*declareSize=*/true);
    frame.resize(frame.size() - 1);
    Bytes out;
    std::string error;
    EXPECT_FALSE(zstdDecompressBounded(frame, &out, &error));
    EXPECT_FALSE(error.empty()) << "the decoder's own reason";
    EXPECT_TRUE(out.empty());
  }
}

TEST(ZstdDecompression, ArgumentsAndOddInputs) {
  std::string error;
  EXPECT_FALSE(zstdDecompressBounded(zstdFrame(wordText(10)), nullptr, &error));
  EXPECT_EQ(error, "Output buffer is null");

  Bytes out{9};
  EXPECT_TRUE(zstdDecompressBounded(Bytes{}, &out, &error));
  EXPECT_TRUE(out.empty());

  EXPECT_FALSE(zstdDecompressBounded(zstdFrame(wordText(10)), &out, &error, 0));
  EXPECT_EQ(error, "maxOutputBytes must be > 0");

  // Not a frame at all: the streaming decoder rejects the magic.
  EXPECT_FALSE(zstdDecompressBounded(Bytes{'{', '}', 0, 0, 0, 0}, &out, &error));
  EXPECT_FALSE(error.empty());

  // The streaming path stops at the end of the first frame.
  const Bytes plain = wordText(5000);
  Bytes frame = zstdFrame(plain, /*declareSize=*/false);
  frame.insert(frame.end(), {0xde, 0xad, 0xbe, 0xef});
  ASSERT_TRUE(zstdDecompressBounded(frame, &out, &error)) << error;
  EXPECT_EQ(out, plain);
}

// The blob decoder's way in: the same bytes as zstdDecompressBounded, written into the caller's
// room, which is asked for once with the length the output should have, grown when short and
// never shrunk (a reused buffer keeps its length). A lone frame without a
// declared size decodes at once into room of the expected length; one whose content is longer
// than expected, or that is followed by more input, still decodes as the streaming decoder
// decodes it (its first frame).
TEST(ZstdDecompression, DecodesIntoTheCallersRoom) {
  const Bytes plain = wordText(300000);
  const Bytes tail{0xde, 0xad, 0xbe, 0xef};
  struct Case {
    const char* name;
    bool declared;
    uint64_t expected;
    bool trailing;          // input after the frame
    size_t roomAskedFor;    // the length the room is asked for
  };
  const Case cases[] = {
      {"declared", true, 0, false, plain.size()},
      {"declared, another length expected", true, 10, false, plain.size()},
      {"undeclared, nothing expected", false, 0, false, 0},
      {"undeclared, its length expected", false, plain.size(), false, plain.size()},
      {"undeclared, less expected", false, 1000, false, 1000},
      {"undeclared, more expected", false, plain.size() + 5000, false, plain.size() + 5000},
      {"undeclared, more input after it", false, plain.size(), true, plain.size()},
      {"undeclared, more than the limit expected", false, kMaxDecompressedBytes + 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = zstdFrame(plain, c.declared);
    if (c.trailing) frame.insert(frame.end(), tail.begin(), tail.end());
    Bytes bounded;
    std::string error;
    ASSERT_TRUE(zstdDecompressBounded(frame, &bounded, &error)) << error;

    // A room that held a larger output before.
    const size_t before = plain.size() + 10000;
    Bytes room(before, 0xee);
    std::vector<size_t> asked;
    size_t produced = 0;
    ASSERT_TRUE(zstdDecompressInto(
        frame.data(), frame.size(),
        [&](size_t length) -> Bytes& {
          asked.push_back(length);
          return room;
        },
        &produced, &error, c.expected))
        << error;
    EXPECT_EQ(asked, std::vector<size_t>{c.roomAskedFor});
    ASSERT_EQ(produced, bounded.size());
    EXPECT_TRUE(std::equal(bounded.begin(), bounded.end(), room.begin()));
    EXPECT_EQ(room.size(), before) << "the room is neither shrunk nor grown past its size";
  }

  // A room shorter than the output is grown; a damaged frame is refused as the bounded
  // decoder refuses it.
  Bytes small(3, 0);
  size_t produced = 0;
  std::string error;
  const Bytes frame = zstdFrame(plain, false);
  ASSERT_TRUE(zstdDecompressInto(
      frame.data(), frame.size(), [&](size_t) -> Bytes& { return small; }, &produced, &error,
      plain.size()));
  EXPECT_EQ(Bytes(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(produced)), plain);
  Bytes truncated = zstdFrame(plain, false);
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(zstdDecompressInto(
      truncated.data(), truncated.size(), [&](size_t) -> Bytes& { return small; }, &produced,
      &error, plain.size()));
  EXPECT_EQ(error, "Zstd streaming decode made no progress");
}

}  // namespace
}  // namespace brimlow
