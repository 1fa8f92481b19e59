#include "core/Scrypt.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/System.h"

namespace brimlow {
namespace {

// The largest r * p scrypt accepts (RFC 7914 bounds p * r by 2^30 for the PBKDF2 output).
constexpr uint64_t kMaxRTimesP = (uint64_t{1} << 30) - 1;
constexpr size_t kWordsPerSalsaBlock = 16;

// A buffer of 32-bit words that is overwritten before it is freed: the mixing state is derived
// from the password and would let an attacker resume the derivation. Large buffers are mapped
// straight from the system, aligned to and asked to be backed by huge pages: the table is read
// at random, and with small pages most of those reads miss the TLB and its first writes fault
// page by page. Mapped rather than allocated, a table goes back to the system the moment it is
// freed, instead of staying behind in an allocator arena (and teaching the allocator to keep
// every later block of that size) for the rest of the process.
class WipedWords {
 public:
  explicit WipedWords(size_t count) : bytes_(count * sizeof(uint32_t)) {
    if (bytes_ < kHugePage) {
      words_ = static_cast<uint32_t*>(
          std::aligned_alloc(64, static_cast<size_t>(roundUp(bytes_, 64))));
      return;
    }
    // Mapped with a huge page to spare, so that an aligned start lies inside.
    mapped_ = static_cast<size_t>(roundUp(bytes_, kHugePage) + kHugePage);
    void* region = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (region == MAP_FAILED) {
      mapped_ = 0;
      return;
    }
    region_ = region;
    const uintptr_t start = roundUp(reinterpret_cast<uintptr_t>(region), kHugePage);
    words_ = reinterpret_cast<uint32_t*>(start);
#ifdef MADV_HUGEPAGE
    // Only the whole huge pages the table fills: a huge page is resident as a whole once
    // touched, so the table's last, partly used one stays in small pages, and the memory held
    // is the table's own size rather than up to 2 MiB more.
    const size_t whole = bytes_ / kHugePage * kHugePage;
    if (whole != 0) ::madvise(words_, whole, MADV_HUGEPAGE);
#endif
  }
  ~WipedWords() {
    if (words_ == nullptr) return;
    OPENSSL_cleanse(words_, bytes_);
    if (region_ != nullptr) {
      ::munmap(region_, mapped_);
    } else {
      std::free(words_);
    }
  }
  WipedWords(const WipedWords&) = delete;
  WipedWords& operator=(const WipedWords&) = delete;

  bool allocated() const { return words_ != nullptr; }
  uint32_t* data() { return words_; }

  static constexpr size_t kHugePage = size_t{2} << 20;

 private:
  // aligned_alloc wants a multiple of the alignment.
  static uint64_t roundUp(uint64_t bytes, uint64_t alignment) {
    return (bytes + alignment - 1) / alignment * alignment;
  }

  size_t bytes_;
  uint32_t* words_ = nullptr;
  void* region_ = nullptr;  // the mapping of a large buffer
  size_t mapped_ = 0;
};

// A loop over the M lanes of a group, unrolled whatever the optimisation level: each lane's
// state must live in registers, which needs every index known when the code is compiled.
#define EACH_LANE(m) _Pragma("GCC unroll 8") for (int m = 0; m < M; ++m)

#if defined(__SSE2__)

// The vector form keeps each block's sixteen words in the order its Salsa20 rounds work in: the
// four diagonals (0, 5, 10, 15), (4, 9, 14, 3), (8, 13, 2, 7), (12, 1, 6, 11), one register each,
// so that a column round is four vector steps and a row round the same after rotating three of
// the registers. The order is taken on when a lane is loaded and undone when it is stored; in
// between, every step of the mixing works word by word and does not care.
constexpr size_t kWordOrder[kWordsPerSalsaBlock] = {0, 5, 10, 15, 4, 9, 14, 3,
                                                    8, 13, 2, 7, 12, 1, 6, 11};
// Where word 1 of a block lies in that order (word 0 stays first).
constexpr size_t kSecondWordPosition = 13;

// Written as plain vector arithmetic rather than as shift intrinsics, so that a build for a
// processor with a rotate instruction (see mixLanes) uses it: one instruction instead of three
// on the mixing's critical path.
typedef uint32_t WordVector __attribute__((vector_size(16)));

template <int Shift>
__attribute__((always_inline)) inline __m128i rotl(__m128i v) {
  const WordVector w = reinterpret_cast<WordVector>(v);
  return reinterpret_cast<__m128i>((w << Shift) | (w >> (32 - Shift)));
}

// The eight Salsa20 rounds of M blocks at once, block m held in a[m], b[m], c[m], d[m] (in the
// order above); the caller adds the input (Salsa20/8 = input + rounds(input)). The blocks are
// independent, so their steps interleave: a single block's chain of dependent additions,
// rotations and XORs leaves most of the processor idle. The input is not kept in registers
// here, so that three blocks' state fits the sixteen or thirty-two vector registers.
template <int M>
__attribute__((always_inline)) inline void salsa208Rounds(__m128i (&a)[M], __m128i (&b)[M],
                                                         __m128i (&c)[M], __m128i (&d)[M]) {
  _Pragma("GCC unroll 4") for (int round = 0; round < 8; round += 2) {
    EACH_LANE(m) b[m] = _mm_xor_si128(b[m], rotl<7>(_mm_add_epi32(a[m], d[m])));
    EACH_LANE(m) c[m] = _mm_xor_si128(c[m], rotl<9>(_mm_add_epi32(b[m], a[m])));
    EACH_LANE(m) d[m] = _mm_xor_si128(d[m], rotl<13>(_mm_add_epi32(c[m], b[m])));
    EACH_LANE(m) a[m] = _mm_xor_si128(a[m], rotl<18>(_mm_add_epi32(d[m], c[m])));
    // The rows: (1, 6, 11, 12), (2, 7, 8, 13) and (3, 4, 9, 14) line up with the diagonal.
    __m128i rowB[M], rowC[M], rowD[M];
    EACH_LANE(m) {
      rowB[m] = _mm_shuffle_epi32(d[m], 0x39);
      rowC[m] = _mm_shuffle_epi32(c[m], 0x4e);
      rowD[m] = _mm_shuffle_epi32(b[m], 0x93);
    }
    EACH_LANE(m) rowB[m] = _mm_xor_si128(rowB[m], rotl<7>(_mm_add_epi32(a[m], rowD[m])));
    EACH_LANE(m) rowC[m] = _mm_xor_si128(rowC[m], rotl<9>(_mm_add_epi32(rowB[m], a[m])));
    EACH_LANE(m) rowD[m] = _mm_xor_si128(rowD[m], rotl<13>(_mm_add_epi32(rowC[m], rowB[m])));
    EACH_LANE(m) a[m] = _mm_xor_si128(a[m], rotl<18>(_mm_add_epi32(rowD[m], rowC[m])));
    EACH_LANE(m) {
      b[m] = _mm_shuffle_epi32(rowD[m], 0x39);
      c[m] = _mm_shuffle_epi32(rowC[m], 0x4e);
      d[m] = _mm_shuffle_epi32(rowB[m], 0x93);
    }
  }
}

inline __m128i loadWords(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void storeWords(uint32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// BlockMix with Salsa20/8 as its hash, for M lanes at once: the 2r sixteen-word blocks of
// in[m], XORed word by word with mask[m] (all zero where the lane wants no mask), go into
// out[m], which overlaps neither. The outputs of the even blocks come first, then those of the
// odd ones.
template <int M>
__attribute__((always_inline)) inline void blockMixLanes(const uint32_t* const* in,
                                                        const uint32_t* const* mask,
                                                        uint32_t* const* out, uint64_t r) {
  const uint64_t last = (2 * r - 1) * kWordsPerSalsaBlock;
  // A table entry (the mask, or the input when a left-out entry is computed again) was picked
  // at random a moment ago: ask for all of it at once rather than waiting for each of its cache
  // lines in turn, which otherwise costs more than the hashing.
  EACH_LANE(m) {
    for (uint64_t offset = 0; offset < 2 * r * kWordsPerSalsaBlock; offset += 16) {
      _mm_prefetch(reinterpret_cast<const char*>(in[m] + offset), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(mask[m] + offset), _MM_HINT_T0);
    }
  }
  auto input = [&](int m, uint64_t offset) {
    return _mm_xor_si128(loadWords(in[m] + offset), loadWords(mask[m] + offset));
  };
  __m128i a[M], b[M], c[M], d[M];
  EACH_LANE(m) {
    a[m] = input(m, last);
    b[m] = input(m, last + 4);
    c[m] = input(m, last + 8);
    d[m] = input(m, last + 12);
  }
  for (uint64_t i = 0; i < 2 * r; ++i) {
    const uint64_t block = i * kWordsPerSalsaBlock;
    EACH_LANE(m) {
      a[m] = _mm_xor_si128(a[m], input(m, block));
      b[m] = _mm_xor_si128(b[m], input(m, block + 4));
      c[m] = _mm_xor_si128(c[m], input(m, block + 8));
      d[m] = _mm_xor_si128(d[m], input(m, block + 12));
    }
    // The rounds' input waits in the output slot for the final addition.
    const uint64_t slot = ((i / 2) + (i % 2) * r) * kWordsPerSalsaBlock;
    EACH_LANE(m) {
      storeWords(out[m] + slot, a[m]);
      storeWords(out[m] + slot + 4, b[m]);
      storeWords(out[m] + slot + 8, c[m]);
      storeWords(out[m] + slot + 12, d[m]);
    }
    salsa208Rounds<M>(a, b, c, d);
    EACH_LANE(m) {
      a[m] = _mm_add_epi32(a[m], loadWords(out[m] + slot));
      b[m] = _mm_add_epi32(b[m], loadWords(out[m] + slot + 4));
      c[m] = _mm_add_epi32(c[m], loadWords(out[m] + slot + 8));
      d[m] = _mm_add_epi32(d[m], loadWords(out[m] + slot + 12));
      storeWords(out[m] + slot, a[m]);
      storeWords(out[m] + slot + 4, b[m]);
      storeWords(out[m] + slot + 8, c[m]);
      storeWords(out[m] + slot + 12, d[m]);
    }
  }
}

#else

constexpr size_t kWordOrder[kWordsPerSalsaBlock] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                    8, 9, 10, 11, 12, 13, 14, 15};
constexpr size_t kSecondWordPosition = 1;

uint32_t rotl(uint32_t v, int shift) { return (v << shift) | (v >> (32 - shift)); }

// Salsa20/8: B = B + the eight-round Salsa20 permutation of B, on sixteen words.
void salsa208(uint32_t* b) {
  uint32_t x[kWordsPerSalsaBlock];
  std::memcpy(x, b, sizeof(x));
  for (int round = 0; round < 8; round += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);
    x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);
    x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);
    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);
    x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);
    x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);
    x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);
    x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);
    x[15] ^= rotl(x[11] + x[7], 18);

    x[1] ^= rotl(x[0] + x[3], 7);
    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);
    x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);
    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);
    x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);
    x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);
    x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7);
    x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13);
    x[15] ^= rotl(x[14] + x[13], 18);
  }
  for (size_t i = 0; i < kWordsPerSalsaBlock; ++i) b[i] += x[i];
  OPENSSL_cleanse(x, sizeof(x));
}

// BlockMix with Salsa20/8 as its hash of the 2r sixteen-word blocks of `in` (XORed word by word
// with `mask` first, when given) into `out`, which must not overlap either. The outputs of the
// even blocks come first, then those of the odd ones. Writing straight into the destination
// spares copying every block twice per step, which otherwise costs as much as the hashing.
void blockMix(const uint32_t* in, const uint32_t* mask, uint32_t* out, uint64_t r) {
  uint32_t x[kWordsPerSalsaBlock];
  const uint64_t last = (2 * r - 1) * kWordsPerSalsaBlock;
  for (size_t k = 0; k < kWordsPerSalsaBlock; ++k) {
    x[k] = mask ? in[last + k] ^ mask[last + k] : in[last + k];
  }
  for (uint64_t i = 0; i < 2 * r; ++i) {
    const uint32_t* block = in + i * kWordsPerSalsaBlock;
    if (mask) {
      const uint32_t* maskBlock = mask + i * kWordsPerSalsaBlock;
      for (size_t k = 0; k < kWordsPerSalsaBlock; ++k) x[k] ^= block[k] ^ maskBlock[k];
    } else {
      for (size_t k = 0; k < kWordsPerSalsaBlock; ++k) x[k] ^= block[k];
    }
    salsa208(x);
    const uint64_t slot = (i / 2) + (i % 2) * r;
    std::memcpy(out + slot * kWordsPerSalsaBlock, x, sizeof(x));
  }
  OPENSSL_cleanse(x, sizeof(x));
}


template <int M>
void blockMixLanes(const uint32_t* const* in, const uint32_t* const* mask, uint32_t* const* out,
                   uint64_t r) {
  EACH_LANE(m) blockMix(in[m], mask[m], out[m], r);
}

#endif

// The lane's little-endian words, each block's in kWordOrder.
void loadLane(const uint8_t* lane, uint64_t words, uint32_t* x) {
  for (uint64_t k = 0; k < words; ++k) {
    const uint64_t block = k - k % kWordsPerSalsaBlock;
    const uint8_t* p = lane + 4 * (block + kWordOrder[k % kWordsPerSalsaBlock]);
    x[k] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
}

void storeLane(const uint32_t* x, uint64_t words, uint8_t* lane) {
  for (uint64_t k = 0; k < words; ++k) {
    const uint64_t block = k - k % kWordsPerSalsaBlock;
    uint8_t* p = lane + 4 * (block + kWordOrder[k % kWordsPerSalsaBlock]);
    p[0] = static_cast<uint8_t>(x[k]);
    p[1] = static_cast<uint8_t>(x[k] >> 8);
    p[2] = static_cast<uint8_t>(x[k] >> 16);
    p[3] = static_cast<uint8_t>(x[k] >> 24);
  }
}

// Integerify: the first eight bytes of the last block, little-endian; n is a power of two.
uint64_t integerify(const uint32_t* x, uint64_t r, uint64_t n) {
  const uint64_t last = (2 * r - 1) * kWordsPerSalsaBlock;
  return ((uint64_t{x[last + kSecondWordPosition]} << 32) | x[last]) & (n - 1);
}

// ROMix of one lane, one BlockMix at a time, so that several lanes can share each call of
// blockMixLanes. `lane` is 128r bytes of the PBKDF2 output, mixed in place. The table keeps
// every `stride`-th of its n entries, ceil(n / stride) * 32r words in `v`; an entry left out is
// computed again from the kept one before it when the second loop reads it (on average
// (stride - 1) / 2 extra mixes per read), which gives exactly the value a full table holds.
// `work` holds 128r words; `zero` 32r zero words, the mask of a BlockMix that wants none.
class LaneMix {
 public:
  void start(uint8_t* lane, uint64_t n, uint64_t r, uint64_t stride, uint32_t* v, uint32_t* work,
             const uint32_t* zero) {
    lane_ = lane;
    n_ = n;
    r_ = r;
    stride_ = stride;
    words_ = 32 * r;
    v_ = v;
    zero_ = zero;
    x_ = work;
    y_ = work + words_;
    a_ = work + 2 * words_;
    b_ = work + 3 * words_;
    phase_ = Phase::Fill;
    i_ = 0;
    haveEntry_ = false;
    if (stride_ == 1) {
      // Each table entry is the mix of the one before; the last mix goes to x.
      loadLane(lane_, words_, v_);
    } else {
      loadLane(lane_, words_, x_);
      std::memcpy(v_, x_, words_ * sizeof(uint32_t));
    }
  }

  bool done() const { return phase_ == Phase::Done; }

  // The BlockMix this lane takes next. A finished lane mixes its own state into scratch space,
  // so that the lanes still at work need not wait for a narrower call.
  void next(const uint32_t** in, const uint32_t** mask, uint32_t** out) {
    *in = x_;
    *mask = zero_;
    *out = a_;
    switch (phase_) {
      case Phase::Fill:
        if (stride_ == 1) {
          *in = v_ + i_ * words_;
          *out = i_ + 1 < n_ ? v_ + (i_ + 1) * words_ : x_;
        } else {
          *in = x_;
          *out = y_;
        }
        return;
      case Phase::Read:
        if (!haveEntry_) {
          const uint64_t j = integerify(x_, r_, n_);
          entry_ = v_ + (j / stride_) * words_;
          steps_ = j % stride_;
          haveEntry_ = true;
        }
        if (steps_ > 0) {
          *in = entry_;
          *out = a_;
        } else {
          *in = x_;
          *mask = entry_;
          *out = y_;
        }
        return;
      case Phase::Done:
        return;
    }
  }

  // After the BlockMix `next` named has run.
  void advance() {
    switch (phase_) {
      case Phase::Fill:
        if (stride_ != 1) std::swap(x_, y_);
        if (++i_ == n_) {
          phase_ = Phase::Read;
          i_ = 0;
        } else if (stride_ != 1 && i_ % stride_ == 0) {
          std::memcpy(v_ + (i_ / stride_) * words_, x_, words_ * sizeof(uint32_t));
        }
        return;
      case Phase::Read:
        if (steps_ > 0) {
          entry_ = a_;
          std::swap(a_, b_);
          --steps_;
          return;
        }
        std::swap(x_, y_);
        haveEntry_ = false;
        if (++i_ == n_) {
          phase_ = Phase::Done;
          storeLane(x_, words_, lane_);
        }
        return;
      case Phase::Done:
        return;
    }
  }

 private:
  enum class Phase { Fill, Read, Done };
  uint8_t* lane_ = nullptr;
  uint64_t n_ = 0, r_ = 0, stride_ = 1, words_ = 0;
  uint32_t* v_ = nullptr;
  const uint32_t* zero_ = nullptr;
  uint32_t *x_ = nullptr, *y_ = nullptr, *a_ = nullptr, *b_ = nullptr;
  Phase phase_ = Phase::Fill;
  uint64_t i_ = 0;
  bool haveEntry_ = false;
  const uint32_t* entry_ = nullptr;
  uint64_t steps_ = 0;
};

// Runs M lanes to their end, one shared BlockMix call per step.
template <int M>
__attribute__((always_inline)) inline void mixLanesBody(LaneMix* lanes, uint64_t r) {
  for (;;) {
    bool finished = true;
    EACH_LANE(m) finished = finished && lanes[m].done();
    if (finished) return;
    const uint32_t* in[M];
    const uint32_t* mask[M];
    uint32_t* out[M];
    EACH_LANE(m) lanes[m].next(&in[m], &mask[m], &out[m]);
    blockMixLanes<M>(in, mask, out, r);
    EACH_LANE(m) lanes[m].advance();
  }
}

// The same built twice: for any x86-64 and for processors with AVX-512, whose rotate
// instruction shortens every Salsa20 step, chosen by what this processor has. (Chosen here
// rather than by the loader, whose resolver would run before a sanitizer's runtime is ready.)
template <int M>
void mixLanesPortable(LaneMix* lanes, uint64_t r) {
  mixLanesBody<M>(lanes, r);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <int M>
__attribute__((target("avx512f,avx512vl"))) void mixLanesWide(LaneMix* lanes, uint64_t r) {
  mixLanesBody<M>(lanes, r);
}

bool hasWideVectors() {
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return wide;
}
#endif

template <int M>
void mixLanes(LaneMix* lanes, uint64_t r) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (hasWideVectors()) {
    mixLanesWide<M>(lanes, r);
    return;
  }
#endif
  mixLanesPortable<M>(lanes, r);
}

// The parameter checks OpenSSL makes, so that both derivations accept exactly the same inputs.
// `laneMemory` receives the bytes one lane at work needs, `outputMemory` those of the PBKDF2
// output; false when they are too large for the arithmetic or one lane exceeds `maxMemory`.
bool parametersAcceptable(uint64_t n, uint64_t r, uint64_t p, uint64_t maxMemory,
                          uint64_t* laneMemory, uint64_t* outputMemory) {
  if (r == 0 || p == 0 || n < 2 || (n & (n - 1)) != 0) return false;
  if (p > kMaxRTimesP / r) return false;
  // n must be below 2^(128r/8); for r >= 4 every 64-bit n is.
  if (16 * r < 64 && n >= (uint64_t{1} << (16 * r))) return false;
  const uint64_t blen = p * 128 * r;
  if (blen > INT_MAX) return false;
  if (n + 2 > UINT64_MAX / (128 * sizeof(uint32_t)) / r) return false;
  const uint64_t vlen = 128 * r * (n + 2);
  if (blen > UINT64_MAX - vlen) return false;
  const uint64_t limit = std::min<uint64_t>(maxMemory, SIZE_MAX);
  if (blen + vlen > limit) return false;
  *laneMemory = vlen;
  *outputMemory = blen;
  return true;
}

// The most lanes one thread mixes together: with more, their state no longer fits the
// processor's vector registers.
constexpr uint64_t kMaxGroup = 3;

// Works lanes off a shared counter until none is left, up to `group` at a time on each worker.
// A worker that cannot get its memory takes no lane; the others finish the lanes it would have
// taken.
class LaneWork {
 public:
  LaneWork(uint8_t* lanes, uint64_t n, uint64_t r, uint64_t p, uint64_t stride, uint64_t group)
      : lanes_(lanes), n_(n), r_(r), p_(p), stride_(stride), group_(group) {}

  void run() noexcept {
    const uint64_t tableWords = (n_ + stride_ - 1) / stride_ * 32 * r_;
    WipedWords v(static_cast<size_t>(group_ * tableWords));
    WipedWords work(static_cast<size_t>(group_ * 128 * r_ + 32 * r_));
    if (!v.allocated() || !work.allocated()) return;
    uint32_t* zero = work.data() + group_ * 128 * r_;
    std::memset(zero, 0, 32 * r_ * sizeof(uint32_t));
    LaneMix mixes[kMaxGroup];
    for (;;) {
      const uint64_t first = next_.fetch_add(group_);
      if (first >= p_) return;
      const uint64_t count = std::min(group_, p_ - first);
      for (uint64_t m = 0; m < count; ++m) {
        mixes[m].start(lanes_ + (first + m) * 128 * r_, n_, r_, stride_,
                       v.data() + m * tableWords, work.data() + m * 128 * r_, zero);
      }
      if (count == 1) mixLanes<1>(mixes, r_);
      if (count == 2) mixLanes<2>(mixes, r_);
      if (count == 3) mixLanes<3>(mixes, r_);
      done_.fetch_add(count);
    }
  }

  bool complete() const { return done_.load() == p_; }

 private:
  uint8_t* lanes_;
  uint64_t n_, r_, p_, stride_, group_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> done_{0};
};

// How the lanes are worked: `workers` threads run at once, each mixing up to `group` lanes
// together, every lane with its own table keeping every `stride`-th entry.
struct LanePlan {
  uint64_t stride = 1;
  uint64_t workers = 1;
  uint64_t group = 1;
};

// The bytes one worker holds: its group's tables at `stride` (one block, allocated as
// WipedWords allocates it), four blocks of working state per lane and the zero mask.
uint64_t workerMemory(uint64_t n, uint64_t r, uint64_t stride, uint64_t group) {
  uint64_t tables = group * ((n + stride - 1) / stride) * 128 * r;
  if (tables >= WipedWords::kHugePage) {
    tables = (tables + WipedWords::kHugePage - 1) / WipedWords::kHugePage * WipedWords::kHugePage;
  }
  return tables + group * 512 * r + 128 * r;
}

// The time one step of a group of lanes takes, in twentieths of one lane's step alone: a second
// and a third lane cost about a tenth each, as they fill the pauses of the first's chain of
// dependent instructions (measured with and without AVX-512; a fourth no longer fits the
// registers of plain x86-64).
constexpr uint64_t kGroupStepCost[kMaxGroup + 1] = {0, 20, 22, 23};

// The plan that finishes soonest within `budget` bytes on `threads` threads. A lane at stride k
// takes (k + 3) / 4 as many steps as with its full table (n mixes to fill the table, n more to
// read it, and (k - 1) / 2 mixes to recompute each of the n entries read); p lanes on w workers
// of groups of g take ceil(p / (w * g)) rounds. No more threads are used than full groups of
// three need: three lanes on one thread cost a little more time than on three, but a third of
// the processors, which the work after the unlock or another program may want. On a tie the
// smaller stride, then the smaller group wins. When not even one worker fits, one lane runs at
// the largest stride tried.
LanePlan planLanes(uint64_t n, uint64_t r, uint64_t p, uint64_t budget, uint64_t threads) {
  constexpr uint64_t kMaxStride = 64;
  const uint64_t fullGroup = std::min(p, kMaxGroup);
  const uint64_t maxWorkers = std::min(threads, (p + fullGroup - 1) / fullGroup);
  LanePlan best;
  uint64_t bestCost = UINT64_MAX;
  bool fits = false;
  for (uint64_t stride = 1; stride <= std::min(n, kMaxStride); ++stride) {
    for (uint64_t group = 1; group <= fullGroup; ++group) {
      const uint64_t fitting = budget / workerMemory(n, r, stride, group);
      const uint64_t workers = std::min({maxWorkers, fitting, (p + group - 1) / group});
      if (workers == 0) continue;
      const uint64_t rounds = (p + workers * group - 1) / (workers * group);
      const uint64_t cost = rounds * (stride + 3) * kGroupStepCost[group];
      if (cost < bestCost) {
        bestCost = cost;
        // As few workers as finish in the same number of rounds.
        best = LanePlan{stride, (p + rounds * group - 1) / (rounds * group), group};
        fits = true;
      }
    }
  }
  if (!fits) best = LanePlan{std::min(n, kMaxStride), 1, 1};
  return best;
}

}  // namespace

bool deriveScryptKey(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint64_t n, uint64_t r, uint64_t p, uint64_t maxMemory,
                     uint8_t* out, size_t outLength, uint64_t workingMemory) {
  uint64_t laneMemory = 0, outputMemory = 0;
  if (!parametersAcceptable(n, r, p, maxMemory, &laneMemory, &outputMemory)) return false;
  if (passwordLength > INT_MAX || saltLength > INT_MAX || outLength > INT_MAX) return false;

  const uint64_t limit = std::min<uint64_t>(workingMemory == 0 ? maxMemory : workingMemory,
                                            std::min<uint64_t>(maxMemory, SIZE_MAX));
  const uint64_t budget = limit > outputMemory ? limit - outputMemory : 0;
  const LanePlan plan = planLanes(n, r, p, budget, platform::availableProcessors());

  std::vector<uint8_t> lanes;
  struct LanesWipe {
    std::vector<uint8_t>& bytes;
    ~LanesWipe() {
      if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
  } wipeLanes{lanes};
  try {
    lanes.resize(static_cast<size_t>(outputMemory));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const char* pass = reinterpret_cast<const char*>(password);
  const int passLength = static_cast<int>(passwordLength);
  if (PKCS5_PBKDF2_HMAC(pass, passLength, salt, static_cast<int>(saltLength), 1, EVP_sha256(),
                        static_cast<int>(lanes.size()), lanes.data()) != 1) {
    return false;
  }

  LaneWork work(lanes.data(), n, r, p, plan.stride, plan.group);
  std::vector<std::thread> threads;
  try {
    threads.reserve(static_cast<size_t>(plan.workers - 1));
    for (uint64_t i = 1; i < plan.workers; ++i) threads.emplace_back([&work] { work.run(); });
  } catch (const std::exception&) {
    // Fewer threads only make it slower: the lanes left are worked off here.
  }
  work.run();
  for (std::thread& t : threads) t.join();
  if (!work.complete()) return false;

  return PKCS5_PBKDF2_HMAC(pass, passLength, lanes.data(), static_cast<int>(lanes.size()), 1,
                           EVP_sha256(), static_cast<int>(outLength), out) == 1;
}

}  // namespace brimlow
