#pragma once
// SHA-256 fed as the bytes go by, on the processor's SHA instructions, for the places that hash
// bytes while other work passes over them: the chunker computes each chunk's blob id during its
// scan, with the rounds of one block spread between the fingerprint steps of the same bytes. The
// SHA unit and the integer units then work side by side, and the hash costs little more than the
// scan did alone. Elsewhere the library's digest (Encoding.h) is the one to use.
//
// Usable only where available() is true. Not thread-safe; one stream per thread at a time.

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#define BRIMLOW_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace brimlow {

class Sha256Stream {
 public:
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, 32>;

  // True when this processor has the SHA, SSSE3 and SSE4.1 instructions.
  static bool available();

  Sha256Stream() { reset(); }
  // Starts a new message.
  void reset();
  void update(const uint8_t* data, size_t size);
  // The digest of everything since the last reset; the stream then starts a new message.
  void finish(uint8_t* digest);

  // For a loop that runs the rounds itself (the functions below): how many bytes update() must
  // still take before the next byte begins a block (0 when it does). The loop then works on state()
  // and reports the blocks it hashed with addBlocks.
  size_t bytesToBlockStart() const { return buffered_ == 0 ? 0 : kBlockSize - buffered_; }
  uint32_t* state() { return state_; }
  void addBlocks(size_t blocks) { length_ += blocks * kBlockSize; }

 private:
  uint32_t state_[8];
  uint8_t partial_[kBlockSize];
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

namespace sha256ni {

alignas(16) inline constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The eight state words as the rounds instruction wants them: A, B, E, F in one register and C, D,
// G, H in the other.
struct Registers {
  __m128i abef;
  __m128i cdgh;
};

// One block in progress: its message words, four per register, the last four groups' worth.
struct Schedule {
  __m128i words[4];
};

BRIMLOW_SHA_TARGET __attribute__((always_inline)) inline Registers load(const uint32_t* state) {
  // Lanes named from the highest down: C D A B and E F G H.
  const __m128i cdab =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  const __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  return Registers{_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

BRIMLOW_SHA_TARGET __attribute__((always_inline)) inline void store(const Registers& r,
                                                                    uint32_t* state) {
  const __m128i feba = _mm_shuffle_epi32(r.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(r.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Rounds 4g to 4g+3 of the block at `block` (g from 0 to 15, in order, a constant once the caller's
// loop is unrolled). After group 15 the caller adds the state from before the block.
BRIMLOW_SHA_TARGET __attribute__((always_inline)) inline void roundGroup(Registers& r, Schedule& s,
                                                                         int g,
                                                                         const uint8_t* block) {
  __m128i w;
  if (g < 4) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)),
                         byteSwap);
  } else {
    // w[t] = s1(w[t-2]) + w[t-7] + s0(w[t-15]) + w[t-16], four words at a time.
    const __m128i back16 = s.words[g & 3];
    const __m128i back12 = s.words[(g + 1) & 3];
    const __m128i back8 = s.words[(g + 2) & 3];
    const __m128i back4 = s.words[(g + 3) & 3];
    w = _mm_sha256msg2_epu32(
        _mm_add_epi32(_mm_sha256msg1_epu32(back16, back12), _mm_alignr_epi8(back4, back8, 4)),
        back4);
  }
  s.words[g & 3] = w;
  __m128i k =
      _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g)));
  r.cdgh = _mm_sha256rnds2_epu32(r.cdgh, r.abef, k);
  k = _mm_shuffle_epi32(k, 0x0E);
  r.abef = _mm_sha256rnds2_epu32(r.abef, r.cdgh, k);
}

BRIMLOW_SHA_TARGET __attribute__((always_inline)) inline void addBlockStart(
    Registers& r, const Registers& start) {
  r.abef = _mm_add_epi32(r.abef, start.abef);
  r.cdgh = _mm_add_epi32(r.cdgh, start.cdgh);
}

}  // namespace sha256ni
}  // namespace brimlow
