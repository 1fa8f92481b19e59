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
    ::madvise(words_, static_cast<size_t>(roundUp(bytes_, kHugePage)), MADV_HUGEPAGE);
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

template <int Shift>
__m128i rotl(__m128i v) {
  return _mm_or_si128(_mm_slli_epi32(v, Shift), _mm_srli_epi32(v, 32 - Shift));
}

// Salsa20/8 of the block held in a, b, c, d (in the order above), added to its input.
inline void salsa208(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i a0 = a, b0 = b, c0 = c, d0 = d;
  for (int round = 0; round < 8; round += 2) {
    b = _mm_xor_si128(b, rotl<7>(_mm_add_epi32(a, d)));
    c = _mm_xor_si128(c, rotl<9>(_mm_add_epi32(b, a)));
    d = _mm_xor_si128(d, rotl<13>(_mm_add_epi32(c, b)));
    a = _mm_xor_si128(a, rotl<18>(_mm_add_epi32(d, c)));
    // The rows: (1, 6, 11, 12), (2, 7, 8, 13) and (3, 4, 9, 14) line up with the diagonal.
    __m128i rowB = _mm_shuffle_epi32(d, 0x39);
    __m128i rowC = _mm_shuffle_epi32(c, 0x4e);
    __m128i rowD = _mm_shuffle_epi32(b, 0x93);
    rowB = _mm_xor_si128(rowB, rotl<7>(_mm_add_epi32(a, rowD)));
    rowC = _mm_xor_si128(rowC, rotl<9>(_mm_add_epi32(rowB, a)));
    rowD = _mm_xor_si128(rowD, rotl<13>(_mm_add_epi32(rowC, rowB)));
    a = _mm_xor_si128(a, rotl<18>(_mm_add_epi32(rowD, rowC)));
    b = _mm_shuffle_epi32(rowD, 0x39);
    c = _mm_shuffle_epi32(rowC, 0x4e);
    d = _mm_shuffle_epi32(rowB, 0x93);
  }
  a = _mm_add_epi32(a, a0);
  b = _mm_add_epi32(b, b0);
  c = _mm_add_epi32(c, c0);
  d = _mm_add_epi32(d, d0);
}

inline __m128i loadWords(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void storeWords(uint32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// BlockMix with Salsa20/8 as its hash of the 2r sixteen-word blocks of `in` (XORed word by word
// with `mask` first, when given) into `out`, which must not overlap either. The outputs of the
// even blocks come first, then those of the odd ones.
void blockMix(const uint32_t* in, const uint32_t* mask, uint32_t* out, uint64_t r) {
  const uint64_t last = (2 * r - 1) * kWordsPerSalsaBlock;
  auto input = [&](uint64_t offset) {
    const __m128i word = loadWords(in + offset);
    return mask ? _mm_xor_si128(word, loadWords(mask + offset)) : word;
  };
  // A table entry (the mask, or the input when a left-out entry is computed again) was picked
  // at random a moment ago: ask for all of it at once rather than waiting for each of its cache
  // lines in turn, which otherwise costs more than the hashing.
  for (uint64_t offset = 0; offset < 2 * r * kWordsPerSalsaBlock; offset += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(in + offset), _MM_HINT_T0);
    if (mask) _mm_prefetch(reinterpret_cast<const char*>(mask + offset), _MM_HINT_T0);
  }
  __m128i a = input(last), b = input(last + 4), c = input(last + 8), d = input(last + 12);
  for (uint64_t i = 0; i < 2 * r; ++i) {
    const uint64_t block = i * kWordsPerSalsaBlock;
    a = _mm_xor_si128(a, input(block));
    b = _mm_xor_si128(b, input(block + 4));
    c = _mm_xor_si128(c, input(block + 8));
    d = _mm_xor_si128(d, input(block + 12));
    salsa208(a, b, c, d);
    uint32_t* slot = out + ((i / 2) + (i % 2) * r) * kWordsPerSalsaBlock;
    storeWords(slot, a);
    storeWords(slot + 4, b);
    storeWords(slot + 8, c);
    storeWords(slot + 12, d);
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

// ROMix of one lane: `lane` is 128r bytes of the PBKDF2 output, mixed in place. The table keeps
// every `stride`-th of its n entries, ceil(n / stride) * 32r words in `v`; an entry left out is
// computed again from the kept one before it when the second loop reads it (on average
// (stride - 1) / 2 extra mixes per read), which gives exactly the value a full table holds.
// `work` holds 128r words.
void roMix(uint8_t* lane, uint64_t n, uint64_t r, uint64_t stride, uint32_t* v, uint32_t* work) {
  const uint64_t words = 32 * r;
  uint32_t* x = work;
  uint32_t* y = work + words;
  if (stride == 1) {
    // Each table entry is the mix of the one before; the last mix goes to x.
    loadLane(lane, words, v);
    for (uint64_t i = 0; i + 1 < n; ++i) blockMix(v + i * words, nullptr, v + (i + 1) * words, r);
    blockMix(v + (n - 1) * words, nullptr, x, r);
  } else {
    loadLane(lane, words, x);
    for (uint64_t i = 0; i < n; ++i) {
      if (i % stride == 0) std::memcpy(v + (i / stride) * words, x, words * sizeof(uint32_t));
      blockMix(x, nullptr, y, r);
      std::swap(x, y);
    }
  }
  uint32_t* a = work + 2 * words;
  uint32_t* b = work + 3 * words;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t j = integerify(x, r, n);
    const uint32_t* entry = v + (j / stride) * words;
    for (uint64_t step = 0; step < j % stride; ++step) {
      blockMix(entry, nullptr, a, r);
      entry = a;
      std::swap(a, b);
    }
    blockMix(x, entry, y, r);
    std::swap(x, y);
  }
  storeLane(x, words, lane);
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

// Works lanes off a shared counter until none is left. A worker that cannot get its memory
// takes no lane; the others finish the lanes it would have taken.
class LaneWork {
 public:
  LaneWork(uint8_t* lanes, uint64_t n, uint64_t r, uint64_t p, uint64_t stride)
      : lanes_(lanes), n_(n), r_(r), p_(p), stride_(stride) {}

  void run() noexcept {
    WipedWords v(static_cast<size_t>((n_ + stride_ - 1) / stride_ * 32 * r_));
    WipedWords work(static_cast<size_t>(128 * r_));
    if (!v.allocated() || !work.allocated()) return;
    for (uint64_t lane = next_.fetch_add(1); lane < p_; lane = next_.fetch_add(1)) {
      roMix(lanes_ + lane * 128 * r_, n_, r_, stride_, v.data(), work.data());
      done_.fetch_add(1);
    }
  }

  bool complete() const { return done_.load() == p_; }

 private:
  uint8_t* lanes_;
  uint64_t n_, r_, p_, stride_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> done_{0};
};

// How the lanes are worked: each worker's table keeps every `stride`-th entry, and `workers`
// threads (each with its own table) run at once.
struct LanePlan {
  uint64_t stride = 1;
  uint64_t workers = 1;
};

// The bytes one worker holds at `stride`: its table, allocated as WipedWords allocates it, and
// its four blocks of working state.
uint64_t workerMemory(uint64_t n, uint64_t r, uint64_t stride) {
  uint64_t table = (n + stride - 1) / stride * 128 * r;
  if (table >= WipedWords::kHugePage) {
    table = (table + WipedWords::kHugePage - 1) / WipedWords::kHugePage * WipedWords::kHugePage;
  }
  return table + 512 * r;
}

// The plan that finishes soonest within `budget` bytes on `threads` threads. A lane at stride k
// costs 1 + (k - 1) / 4 full-table lanes (n mixes to fill the table, n more to read it, and
// (k - 1) / 2 mixes to recompute each of the n entries read), and p lanes on w workers take
// ceil(p / w) rounds; on a tie the smaller stride wins. Several workers share a budget only at
// strides 1 and 2: the table is read at random, so lanes at once compete for memory bandwidth
// as well as for cores another program may be using, and measured on a busy machine wider
// strides bought no time for their extra mixing. Larger strides serve a budget smaller than
// one table; when not even one worker fits, one worker runs at the largest stride tried.
LanePlan planLanes(uint64_t n, uint64_t r, uint64_t p, uint64_t budget, uint64_t threads) {
  constexpr uint64_t kMaxStride = 64;
  constexpr uint64_t kMaxSharedStride = 2;
  LanePlan best;
  uint64_t bestCost = UINT64_MAX;
  bool fits = false;
  for (uint64_t stride = 1; stride <= std::min(n, kMaxStride); ++stride) {
    const uint64_t fitting = budget / workerMemory(n, r, stride);
    const uint64_t parallel = stride <= kMaxSharedStride ? std::min(p, threads) : 1;
    const uint64_t workers = std::min(parallel, fitting);
    if (workers == 0) continue;
    const uint64_t rounds = (p + workers - 1) / workers;
    const uint64_t cost = rounds * (stride + 3);  // in quarters of a full-table lane
    if (cost < bestCost) {
      bestCost = cost;
      // As few workers as finish in the same number of rounds.
      best = LanePlan{stride, (p + rounds - 1) / rounds};
      fits = true;
    }
  }
  if (!fits) best = LanePlan{std::min(n, kMaxStride), 1};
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

  LaneWork work(lanes.data(), n, r, p, plan.stride);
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
