#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <zstd.h>

#include "core/BlobCompression.h"
#include "core/BlobDecoding.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/ZstdDecompression.h"
#include "tests/core/ZstdTestFrames.h"

namespace brimlow {
namespace {

using test::randomBytes;
using test::wordText;
using test::zstdFrame;

const char kUnavailableWarning[] =
    "Blob compression requested (mode=auto) but zstd runtime is unavailable; writing plaintext "
    "blobs";

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

MasterKey testKey() {
  MasterKey key;
  for (uint8_t i = 0; i < 32; ++i) {
    key.encryptionKey.push_back(i);
    key.macKey.push_back(static_cast<uint8_t>(0x80 + i));
  }
  return key;
}

void expectPlain(const CompressedBlob& blob, const Bytes& plaintext, const std::string& label) {
  EXPECT_FALSE(blob.compressed) << label;
  EXPECT_EQ(blob.uncompressedLength, 0u) << label;
  EXPECT_EQ(blob.bytes, plaintext) << label;
}

void expectCompressed(const CompressedBlob& blob, const Bytes& plaintext, const std::string& label) {
  EXPECT_TRUE(blob.compressed) << label;
  EXPECT_EQ(blob.uncompressedLength, plaintext.size()) << label;
  ASSERT_TRUE(isZstdFrame(blob.bytes)) << label;
  Bytes back;
  std::string error;
  ASSERT_TRUE(zstdDecompressBounded(blob.bytes, &back, &error)) << label << ": " << error;
  EXPECT_EQ(back, plaintext) << label;
}

// `rest` behind the byte `first`: the envelope forms of a stored blob.
Bytes with(uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Every test leaves the run-time library as the program finds it.
class BlobCompression : public testing::Test {
 protected:
  void TearDown() override { setZstdRuntimeLibraryNames(defaultZstdRuntimeLibraryNames()); }
};

TEST_F(BlobCompression, NormalisesTheMode) {
  const std::pair<const char*, const char*> cases[] = {
      {"off", "off"}, {"OFF", "off"}, {"Auto", "auto"}, {"MAX", "max"},
      {"", "auto"},   {"fast", "auto"}, {" max", "auto"},
  };
  for (const auto& [mode, expected] : cases) EXPECT_EQ(normalizeCompressionMode(mode), expected) << mode;
}

TEST_F(BlobCompression, ModeAndTypeDecideWhetherToCompress) {
  const Bytes text = wordText(64 * 1024);
  struct Case {
    const char* type;
    const char* mode;
    int version;
    bool compressed;
  };
  const Case cases[] = {
      {"tree", "off", 2, true},   {"tree", "OFF", 2, true},   {"tree", "auto", 2, true},
      {"tree", "max", 2, true},   {"data", "off", 2, false},  {"data", "Off", 2, false},
      {"data", "auto", 2, true},  {"data", "max", 2, true},   {"data", "", 2, true},
      {"data", "fast", 2, true},  {"snapshot", "max", 2, false}, {"Data", "max", 2, false},
      {"tree", "max", 1, false},  {"data", "auto", 1, false}, {"data", "max", 3, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.type) + "/" + c.mode + "/v" + std::to_string(c.version);
    const CompressedBlob blob = compressBlob(text, c.type, c.version, c.mode, 0);
    if (c.compressed) {
      expectCompressed(blob, text, label);
    } else {
      expectPlain(blob, text, label);
    }
  }
}

TEST_F(BlobCompression, EmptyPlaintextIsNeverCompressed) {
  for (const char* type : {"data", "tree"}) {
    expectPlain(compressBlob(Bytes{}, type, 2, "max", 0), Bytes{}, type);
  }
}

TEST_F(BlobCompression, AutoDropsAFrameThatDidNotShrinkOtherModesKeepIt) {
  const Bytes noise = randomBytes(1024);
  expectPlain(compressBlob(noise, "data", 2, "auto", 0), noise, "data/auto");
  expectPlain(compressBlob(noise, "tree", 2, "auto", 0), noise, "tree/auto");

  for (const auto& [type, mode] : {std::pair{"data", "max"}, std::pair{"tree", "off"}}) {
    const CompressedBlob blob = compressBlob(noise, type, 2, mode, 0);
    expectCompressed(blob, noise, std::string(type) + "/" + mode);
    EXPECT_GT(blob.bytes.size(), noise.size()) << type << "/" << mode;
  }
}

TEST_F(BlobCompression, LevelDefaultsAndClamping) {
  const Bytes text = wordText(256 * 1024);
  auto frameAt = [&](int level) {
    Bytes out(ZSTD_compressBound(text.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level));
    return out;
  };
  const int maxLevel = ZSTD_maxCLevel();
  ASSERT_LT(maxLevel, 30);
  // The sample must tell the levels apart, or the table below proves nothing.
  ASSERT_NE(frameAt(3), frameAt(5));
  ASSERT_NE(frameAt(3), frameAt(9));
  ASSERT_NE(frameAt(9), frameAt(maxLevel));
  ASSERT_NE(frameAt(5), frameAt(9));

  struct Case {
    const char* mode;
    int level;
    int effective;
  };
  const Case cases[] = {
      {"max", 0, 9}, {"max", -4, 9}, {"auto", 0, 3}, {"off", 0, 3},  // off: a tree blob
      {"auto", 5, 5}, {"max", 5, 5}, {"max", 30, maxLevel},
  };
  for (const Case& c : cases) {
    const CompressedBlob blob = compressBlob(text, "tree", 2, c.mode, c.level);
    EXPECT_EQ(blob.bytes, frameAt(c.effective))
        << c.mode << " level " << c.level << " should compress at " << c.effective;
  }
}

// The calling thread keeps its compression context and its caller's frame buffer from blob to
// blob: whatever came before (a larger blob, another level, a context let go for its size), each
// frame must be the one a fresh one-shot compression writes, and the buffer is only room.
TEST_F(BlobCompression, KeptContextAndFrameWriteWhatAFreshCompressionWrites) {
  struct Case {
    size_t size;
    bool noise;
    int level;
  };
  const Case cases[] = {
      {1 << 20, false, 3}, {300, false, 3},    {64 * 1024, false, 9}, {2 << 20, false, 3},
      {1024, true, 3},     {200 * 1024, false, 19}, {5000, false, 3},  {1 << 20, false, 3},
  };
  FrameBytes frame;
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.size) + (c.noise ? " noise" : " text") +
                              " level " + std::to_string(c.level);
    const Bytes input = c.noise ? randomBytes(c.size) : wordText(c.size);
    Bytes fresh(ZSTD_compressBound(input.size()));
    fresh.resize(ZSTD_compress(fresh.data(), fresh.size(), input.data(), input.size(), c.level));
    const size_t before = frame.size();
    const size_t length = compressBlobInto(input, "data", 2, "max", c.level, frame);
    ASSERT_EQ(length, fresh.size()) << label;
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), frame.begin())) << label;
    EXPECT_GE(frame.size(), before) << label << ": the room shrank";
    // Under "auto" the noise stores as it is, and says so with length 0.
    if (c.noise) {
      EXPECT_EQ(compressBlobInto(input, "data", 2, "auto", c.level, frame), 0u) << label;
    }
  }
}

// A large data blob under "auto" is looked at in three windows (start, middle, end) before the
// full pass: noise is stored as it is without the pass, and compressible bytes under any window,
// or a blob too small to be looked at this way, still get the full pass and the same frame as
// before. "max" and trees always get it.
TEST_F(BlobCompression, AutoSkipsTheFullPassOnlyForBlobsWhoseWindowsDoNotShrink) {
  constexpr size_t kBlob = 1 << 20;
  constexpr size_t kStretch = 32 * 1024;
  struct Case {
    const char* label;
    size_t size;
    std::optional<size_t> textAt;  // where a stretch of text replaces the noise
    const char* type;
    const char* mode;
    bool compressed;
  };
  const Case cases[] = {
      {"noise", kBlob, std::nullopt, "data", "auto", false},
      {"text at the start", kBlob, 0, "data", "auto", true},
      {"text in the middle", kBlob, kBlob / 2 - kStretch / 2, "data", "auto", true},
      {"text at the end", kBlob, kBlob - kStretch, "data", "auto", true},
      {"small noise with text", 40 * 1024, 20 * 1024, "data", "auto", true},
      {"noise under max", kBlob, std::nullopt, "data", "max", true},
      {"noise as a tree", kBlob, std::nullopt, "tree", "off", true},
  };
  FrameBytes frame;
  for (const Case& c : cases) {
    Bytes input = randomBytes(c.size);
    if (c.textAt) {
      const Bytes text = wordText(std::min(kStretch, c.size - *c.textAt));
      std::copy(text.begin(), text.end(), input.begin() + static_cast<std::ptrdiff_t>(*c.textAt));
    }
    const size_t length = compressBlobInto(input, c.type, 2, c.mode, 0, frame);
    if (!c.compressed) {
      EXPECT_EQ(length, 0u) << c.label;
      continue;
    }
    Bytes fresh(ZSTD_compressBound(input.size()));
    fresh.resize(ZSTD_compress(fresh.data(), fresh.size(), input.data(), input.size(), 3));
    ASSERT_EQ(length, fresh.size()) << c.label;
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), frame.begin())) << c.label;
  }
}

TEST_F(BlobCompression, MissingRuntimeStoresPlaintextAfterOneWarning) {
  setZstdRuntimeLibraryNames({"libbrimlow-test-no-such-zstd.so.1", "libbrimlow-test-no-such-zstd.so"});
  const Bytes text = wordText(8192);

  testing::internal::CaptureStdout();
  // "fast" is not a mode: the warning names the mode it counts as.
  expectPlain(compressBlob(text, "data", 2, "fast", 0), text, "first blob");
  expectPlain(compressBlob(text, "tree", 2, "max", 0), text, "tree");
  expectPlain(compressBlob(text, "data", 2, "max", 9), text, "data");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(log, "zstd runtime is unavailable"), 1u) << log;
  EXPECT_EQ(countOf(log, kUnavailableWarning), 1u) << log;
  EXPECT_EQ(countOf(log, "[ResticRepository] [WARNING]"), 1u) << log;

  // The library comes back with its names; the outcome of a load is not fixed for good.
  setZstdRuntimeLibraryNames(defaultZstdRuntimeLibraryNames());
  expectCompressed(compressBlob(text, "data", 2, "auto", 0), text, "after restoring the names");
}

TEST_F(BlobCompression, LaterLibraryNamesAreTriedWhenEarlierOnesAreMissing) {
  setZstdRuntimeLibraryNames({"libbrimlow-test-no-such-zstd.so.1", "libzstd.so.1"});
  const Bytes text = wordText(8192);
  testing::internal::CaptureStdout();
  expectCompressed(compressBlob(text, "data", 2, "auto", 0), text, "second name");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(BlobCompression, DecodeBlobLetsTheIdDecideTheFraming) {
  const MasterKey key = testKey();
  const Bytes text = wordText(5000);
  const Bytes frame = zstdFrame(text);
  struct Case {
    const char* name;
    Bytes stored;    // what was encrypted
    Bytes expected;  // the blob's plaintext (its id is the hash of this)
  };
  const std::vector<Case> cases = {
      {"bare frame", frame, text},
      {"0x01 prefix", with(0x01, text), text},
      {"0x02 prefix and frame", with(0x02, frame), text},
      {"plaintext", text, text},
      // Plaintexts that only look framed come back as themselves.
      {"plaintext starting with the magic", with(0x28, Bytes{0xB5, 0x2F, 0xFD, 1, 2}),
       with(0x28, Bytes{0xB5, 0x2F, 0xFD, 1, 2})},
      {"plaintext that is 0x01 + text", with(0x01, text), with(0x01, text)},
      {"plaintext that is 0x02 + frame", with(0x02, frame), with(0x02, frame)},
      {"plaintext that is a frame", frame, frame},
      {"single byte 0x01", Bytes{0x01}, Bytes{0x01}},
      {"empty", Bytes{}, Bytes{}},
  };
  for (const Case& c : cases) {
    ResticResult<Bytes> stored = encryptResticBlob(c.stored, key);
    ASSERT_TRUE(stored.ok) << c.name;
    ResticResult<Bytes> decoded = decodeBlob(key, stored.value, sha256Hex(c.expected));
    ASSERT_TRUE(decoded.ok) << c.name << ": " << decoded.error.message;
    EXPECT_EQ(decoded.value, c.expected) << c.name;
  }

  // Ids are compared in lower case.
  ResticResult<Bytes> stored = encryptResticBlob(frame, key);
  ASSERT_TRUE(stored.ok);
  std::string upper = sha256Hex(text);
  for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 32 : ch);
  ResticResult<Bytes> decoded = decodeBlob(key, stored.value, upper);
  ASSERT_TRUE(decoded.ok) << decoded.error.message;
  EXPECT_EQ(decoded.value, text);
}

TEST_F(BlobCompression, DecodeBlobFailures) {
  const MasterKey key = testKey();
  const Bytes text = wordText(100);
  ResticResult<Bytes> stored = encryptResticBlob(text, key);
  ASSERT_TRUE(stored.ok);

  const std::string wrongId = "ABC" + sha256Hex(wordText(101)).substr(3);
  ResticResult<Bytes> mismatch = decodeBlob(key, stored.value, wrongId);
  ASSERT_FALSE(mismatch.ok);
  EXPECT_EQ(mismatch.error.code, CorruptData);
  EXPECT_EQ(mismatch.error.message, "Decoded blob hash mismatch");
  EXPECT_EQ(mismatch.error.detail, wrongId) << "the id as passed, not lower-cased";

  // Decryption failures come back as decryption reported them.
  ResticResult<Bytes> tooSmall = decodeBlob(key, Bytes(10, 0), sha256Hex(text));
  ASSERT_FALSE(tooSmall.ok);
  EXPECT_EQ(tooSmall.error.code, CorruptData);
  EXPECT_EQ(tooSmall.error.message, "Encrypted blob too small");
}

// The one decoder over a caller's buffer: a plaintext the stored bytes hold stays where the
// decryption left it (no copy), a frame is decompressed into the caller's room, asked for once
// with the length it should have; a frame without a declared size is decoded into room of the
// index's length, and one that is longer than the index says still comes back whole (the hash,
// not the index, proves it). The room is the caller's buffer: never shrunk.
TEST_F(BlobCompression, DecodeBlobInPlaceLeavesThePlaintextWhereItLiesOrInTheRoom) {
  const MasterKey key = testKey();
  const Bytes text = wordText(70000);
  struct Case {
    const char* name;
    Bytes stored;                  // what was encrypted
    uint64_t uncompressedLength;   // the index's
    std::optional<size_t> offset;  // where the plaintext lies in the stored bytes; none: room
    std::vector<size_t> roomAsked;
  };
  const std::vector<Case> cases = {
      {"plaintext", text, 0, kBlobNonceSize, {}},
      {"0x01 prefix", with(0x01, text), 0, kBlobNonceSize + 1, {}},
      {"frame declaring its size", zstdFrame(text), text.size(), std::nullopt, {text.size()}},
      {"frame of unknown size", zstdFrame(text, false), text.size(), std::nullopt, {text.size()}},
      {"frame of unknown size, not in the index", zstdFrame(text, false), 0, std::nullopt, {0}},
      {"frame longer than the index says", zstdFrame(text, false), 100, std::nullopt, {100}},
      {"0x02 prefix and frame", with(0x02, zstdFrame(text)), 0, std::nullopt, {text.size()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResticResult<Bytes> stored = encryptResticBlob(c.stored, key);
    ASSERT_TRUE(stored.ok);
    Bytes room(text.size() + 100, 0xee);
    std::vector<size_t> asked;
    const std::string id = sha256Hex(text);
    ResticResult<BlobPlaintext> decoded = decodeBlobInPlace(
        key, stored.value.data(), stored.value.size(), {id, c.uncompressedLength, std::nullopt},
        [&](size_t length) -> Bytes& {
          asked.push_back(length);
          return room;
        });
    ASSERT_TRUE(decoded.ok) << decoded.error.message;
    EXPECT_EQ(Bytes(decoded.value.data, decoded.value.data + decoded.value.size), text);
    EXPECT_EQ(asked, c.roomAsked);
    EXPECT_EQ(decoded.value.inRoom, !c.offset.has_value());
    if (c.offset) {
      EXPECT_EQ(decoded.value.data, stored.value.data() + *c.offset);
    } else {
      EXPECT_EQ(decoded.value.data, room.data());
      EXPECT_EQ(room.size(), text.size() + 100) << "the room is never shrunk";
    }
  }
}

// A length the caller knows is proved after the id; every failure is the result, with the
// texts of the repository's loads.
TEST_F(BlobCompression, DecodeBlobInPlaceFailures) {
  const MasterKey key = testKey();
  const Bytes text = wordText(5000);
  const std::string id = sha256Hex(text);
  Bytes room;
  const BlobRoom toRoom = [&](size_t) -> Bytes& { return room; };
  Bytes damaged = zstdFrame(text);
  damaged.resize(damaged.size() - 3);
  struct Case {
    const char* name;
    Bytes plaintext;
    std::string id;
    std::optional<uint64_t> length;
    bool tamper;
    const char* message;  // nullptr: decodes
  };
  const Case cases[] = {
      {"the length asked for", zstdFrame(text), id, text.size(), false, nullptr},
      {"another length", zstdFrame(text), id, text.size() - 1, false,
       "Blob length differs from the index"},
      {"another id and length", text, sha256Hex(wordText(10)), 10, false,
       "Decoded blob hash mismatch"},
      {"not a hex id", text, "zz" + id.substr(2), std::nullopt, false,
       "Decoded blob hash mismatch"},
      {"a damaged frame", damaged, id, std::nullopt, false, "Decoded blob hash mismatch"},
      {"a flipped bit", text, id, text.size(), true, "MAC verification failed for restic blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResticResult<Bytes> stored = encryptResticBlob(c.plaintext, key);
    ASSERT_TRUE(stored.ok);
    if (c.tamper) stored.value[20] ^= 1;
    const ResticResult<BlobPlaintext> decoded = decodeBlobInPlace(
        key, stored.value.data(), stored.value.size(), {c.id, 0, c.length}, toRoom);
    if (c.message == nullptr) {
      ASSERT_TRUE(decoded.ok) << decoded.error.message;
      continue;
    }
    ASSERT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.error.code, CorruptData);
    EXPECT_EQ(decoded.error.message, c.message);
    EXPECT_EQ(decoded.error.detail, c.tamper ? "" : c.id);
    EXPECT_EQ(decoded.error.unauthentic(), c.tamper);
  }
}

}  // namespace
}  // namespace brimlow
