#include "backup/Chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Encoding.h"

namespace brimlow {
namespace {

constexpr uint64_t kRepositoryPolynomial = 0x3ABFC7BAFE3629;
constexpr size_t kMin = Chunker::kMinSize;
constexpr size_t kMax = Chunker::kMaxSize;

// Pseudo-random bytes, the same on every run (splitmix64).
Bytes randomBytes(size_t size, uint64_t seed) {
  Bytes out(size);
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  return out;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The chunk sizes the file writer forms: `data` is fed in pieces whose sizes `pieceSize` gives,
// each cut ends a chunk, and the bytes left at the end form the last one. With `probeEmptyCalls`
// every piece is preceded by calls that must answer -1 without touching the state. With
// `hashing` the chunker hashes its chunks, and each chunk's digest must be that of its bytes.
std::vector<size_t> chunkSizes(uint64_t polynomial, const Bytes& data,
                               const std::function<size_t()>& pieceSize,
                               bool probeEmptyCalls = false, bool hashing = false) {
  Chunker chunker(polynomial, hashing);
  EXPECT_EQ(chunker.hashesChunks(), hashing);
  std::vector<size_t> sizes;
  size_t chunkStart = 0;
  auto checkDigest = [&](size_t size) {
    if (!hashing) return;
    const Bytes expected = sha256Bytes(data.data() + chunkStart, size);
    EXPECT_EQ(Bytes(chunker.chunkDigest().begin(), chunker.chunkDigest().end()), expected)
        << "chunk at " << chunkStart << " of " << size << " bytes";
    chunkStart += size;
  };
  size_t pending = 0;
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t piece = std::min(pieceSize(), data.size() - offset);
    const uint8_t* p = data.data() + offset;
    if (probeEmptyCalls) {
      EXPECT_EQ(chunker.next(p, 0), -1);
      EXPECT_EQ(chunker.next(nullptr, 0), -1);
      EXPECT_EQ(chunker.next(p, -1), -1);
    }
    int32_t left = static_cast<int32_t>(piece);
    while (left > 0) {
      const int32_t taken = chunker.next(p, left);
      if (taken < 0) {
        pending += static_cast<size_t>(left);
        break;
      }
      if (taken == 0 || taken > left) {
        ADD_FAILURE() << "next returned " << taken << " for a buffer of " << left;
        return {};
      }
      sizes.push_back(pending + static_cast<size_t>(taken));
      checkDigest(sizes.back());
      pending = 0;
      p += taken;
      left -= taken;
    }
    offset += piece;
  }
  if (pending != 0) {
    sizes.push_back(pending);
    chunker.finishInput();
    checkDigest(pending);
  }
  return sizes;
}

std::vector<size_t> chunkSizesWhole(uint64_t polynomial, const Bytes& data) {
  return chunkSizes(polynomial, data, [&] { return data.size(); });
}

TEST(PolynomialMod, RemaindersInGf2) {
  struct Case {
    uint64_t a, b, remainder;
  };
  const Case cases[] = {
      {0b1000, 0b111, 0b1},    // x^3 = (x + 1)(x^2 + x + 1) + 1
      {0b101, 0b11, 0},        // x^2 + 1 = (x + 1)^2
      {0b110, 0b1011, 0b110},  // lower degree than the divisor: unchanged
      {0b1011, 0b1011, 0},
      {0x123456, 0, 0x123456},  // zero divisor leaves the dividend
      {0, kRepositoryPolynomial, 0},
      {1ull << 63, 0b11, 1},  // x^63 = (x + 1)(x^62 + ... + 1) + 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(polynomialMod(c.a, c.b), c.remainder) << std::hex << c.a << " mod " << c.b;
  }
}

// Validity is decided by the degree alone (9 to 53); a valid chunker cuts an all-zero input at
// the earliest point (the fingerprint of zeros is zero), an invalid one never cuts anything.
TEST(Chunker, PolynomialValidity) {
  struct Case {
    uint64_t polynomial;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {kRepositoryPolynomial, true, "the repository polynomial, degree 53, irreducible"},
      {0x20000000000002, true, "x^53 + x, degree 53, reducible"},
      {0x211, true, "degree 9"},
      {0x40000000000001, false, "degree 54"},
      {0x11B, false, "degree 8, irreducible"},
      {1, false, "degree 0"},
      {0, false, "zero"},
      {1ull << 63, false, "degree 63"},
  };
  const Bytes zeros(kMax + 1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chunker chunker(c.polynomial);
    EXPECT_EQ(chunker.isValid(), c.valid);
    const int32_t cut = chunker.next(zeros.data(), static_cast<int32_t>(zeros.size()));
    EXPECT_EQ(cut, c.valid ? static_cast<int32_t>(kMin) : -1);
  }
}

// Whole chunks of random content, a zero run that cuts at the minimum, and a repeated byte whose
// window never cuts, so the maximum forces cuts.
const Bytes& mixedInput() {
  static const Bytes data = [] {
    Bytes d = randomBytes(12u << 20, 1);
    append(d, Bytes(1536u * 1024 + 5, 0));
    append(d, Bytes(kMax + 700000, 0x01));
    append(d, randomBytes(3u << 20, 2));
    return d;
  }();
  return data;
}

TEST(Chunker, CutsDoNotDependOnBufferSizes) {
  const Bytes& data = mixedInput();
  const std::vector<size_t> whole = chunkSizesWhole(kRepositoryPolynomial, data);
  ASSERT_EQ(std::accumulate(whole.begin(), whole.end(), size_t{0}), data.size());
  // The input must show every kind of cut: at the minimum, at the maximum, and by content.
  EXPECT_NE(std::find(whole.begin(), whole.end(), kMin), whole.end());
  EXPECT_NE(std::find(whole.begin(), whole.end(), kMax), whole.end());
  EXPECT_TRUE(
      std::any_of(whole.begin(), whole.end(), [](size_t s) { return s > kMin && s < kMax; }));

  struct Feed {
    const char* what;
    std::vector<size_t> sizes;  // cycled
  };
  const Feed feeds[] = {
      {"1 byte", {1}},
      {"63, 64, 65 bytes", {63, 64, 65}},
      {"4 KiB", {4096}},
      {"16 KiB + 1", {16385}},
      {"1 MiB", {1u << 20}},
      {"3 MiB + 7", {(3u << 20) + 7}},
      {"uneven", {524223, 1, 64, 100000, 70001, 2, 1u << 20, 333333}},
  };
  // The chunker that hashes its chunks cuts at the same places, and each digest is its chunk's
  // whatever the pieces: the hash works behind the scan, across buffers and partial blocks.
  const bool canHash = Sha256Stream::available();
  for (const bool hashing : {false, true}) {
    if (hashing && !canHash) continue;
    SCOPED_TRACE(hashing ? "hashing" : "not hashing");
    for (const Feed& feed : feeds) {
      SCOPED_TRACE(feed.what);
      size_t i = 0;
      auto next = [&] { return feed.sizes[i++ % feed.sizes.size()]; };
      EXPECT_EQ(chunkSizes(kRepositoryPolynomial, data, next, false, hashing), whole);
    }
    SCOPED_TRACE("empty and negative calls between the pieces");
    size_t i = 0;
    auto next = [&] { return size_t{1000} + (i++ * 7919) % 300000; };
    EXPECT_EQ(chunkSizes(kRepositoryPolynomial, data, next, true, hashing), whole);
  }
}

TEST(Chunker, ChunkSizesStayWithinTheBounds) {
  const Bytes data = randomBytes(48u << 20, 3);
  const std::vector<size_t> sizes = chunkSizesWhole(kRepositoryPolynomial, data);
  ASSERT_GT(sizes.size(), 10u);
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), data.size());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], kMin) << "chunk " << i;
    EXPECT_LE(sizes[i], kMax) << "chunk " << i;
  }
  EXPECT_LE(sizes.back(), kMax);
}

TEST(Chunker, CutsAtTheEdgesOfTheBounds) {
  struct Case {
    const char* what;
    Bytes data;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"empty input", Bytes{}, {}},
      {"shorter than the minimum", randomBytes(100000, 4), {100000}},
      {"zeros, one short of the minimum", Bytes(kMin - 1, 0), {kMin - 1}},
      {"zeros, exactly the minimum", Bytes(kMin, 0), {kMin}},
      {"zeros, one past the minimum", Bytes(kMin + 1, 0), {kMin, 1}},
      {"no content cut, exactly the maximum", Bytes(kMax, 0x01), {kMax}},
      {"no content cut, past the maximum", Bytes(2 * kMax + 10, 0x01), {kMax, kMax, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chunkSizesWhole(kRepositoryPolynomial, c.data), c.sizes);
    if (Sha256Stream::available()) {
      EXPECT_EQ(chunkSizes(
                    kRepositoryPolynomial, c.data, [&] { return c.data.size(); }, false, true),
                c.sizes);
    }
  }
}

// Chunkers of different polynomials share a table cache; each must still cut by its own.
TEST(Chunker, EachPolynomialCutsByItsOwnTables) {
  const Bytes data = randomBytes(16u << 20, 5);
  const uint64_t other = 0x2F0B1C8D7E6A55;
  const std::vector<size_t> first = chunkSizesWhole(kRepositoryPolynomial, data);
  const std::vector<size_t> second = chunkSizesWhole(other, data);
  EXPECT_NE(first, second);
  EXPECT_EQ(chunkSizesWhole(kRepositoryPolynomial, data), first);
  EXPECT_EQ(chunkSizesWhole(other, data), second);
}

}  // namespace
}  // namespace brimlow
