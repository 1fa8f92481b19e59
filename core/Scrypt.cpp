#include "core/Scrypt.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace brimlow {
namespace {

// The largest r * p scrypt accepts (RFC 7914 bounds p * r by 2^30 for the PBKDF2 output).
constexpr uint64_t kMaxRTimesP = (uint64_t{1} << 30) - 1;
constexpr size_t kWordsPerSalsaBlock = 16;

// A buffer of 32-bit words that is overwritten before it is freed: the mixing state is derived
// from the password and would let an attacker resume the derivation. Large buffers are aligned
// to, and asked to be backed by, huge pages: the table is read at random, and with small pages
// most of those reads miss the TLB and its first writes fault page by page.
class WipedWords {
 public:
  explicit WipedWords(size_t count) : bytes_(count * sizeof(uint32_t)) {
    const bool huge = bytes_ >= kHugePage;
    const size_t alignment = huge ? kHugePage : 64;
    const size_t allocated = roundUp(bytes_, alignment);
    words_ = static_cast<uint32_t*>(std::aligned_alloc(alignment, allocated));
#ifdef MADV_HUGEPAGE
    if (words_ != nullptr && huge) ::madvise(words_, allocated, MADV_HUGEPAGE);
#endif
  }
  ~WipedWords() {
    if (words_ == nullptr) return;
    OPENSSL_cleanse(words_, bytes_);
    std::free(words_);
  }
  WipedWords(const WipedWords&) = delete;
  WipedWords& operator=(const WipedWords&) = delete;

  bool allocated() const { return words_ != nullptr; }
  uint32_t* data() { return words_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  // aligned_alloc wants a multiple of the alignment.
  static size_t roundUp(size_t bytes, size_t alignment) {
    return (bytes + alignment - 1) / alignment * alignment;
  }

  size_t bytes_;
  uint32_t* words_ = nullptr;
};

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

// ROMix of one lane: `lane` is 128r bytes of the PBKDF2 output, mixed in place. `v` holds
// n * 32r words, `xy` 64r words.
void roMix(uint8_t* lane, uint64_t n, uint64_t r, uint32_t* v, uint32_t* xy) {
  const uint64_t words = 32 * r;
  uint32_t* x = xy;
  uint32_t* y = xy + words;
  for (uint64_t k = 0; k < words; ++k) {
    const uint8_t* p = lane + 4 * k;
    v[k] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  // Each table entry is the mix of the one before; the last mix goes to x.
  for (uint64_t i = 0; i + 1 < n; ++i) blockMix(v + i * words, nullptr, v + (i + 1) * words, r);
  blockMix(v + (n - 1) * words, nullptr, x, r);
  const uint64_t last = (2 * r - 1) * kWordsPerSalsaBlock;
  for (uint64_t i = 0; i < n; ++i) {
    // Integerify: the first eight bytes of the last block, little-endian; n is a power of two.
    const uint64_t j = ((uint64_t{x[last + 1]} << 32) | x[last]) & (n - 1);
    blockMix(x, v + j * words, y, r);
    std::swap(x, y);
  }
  for (uint64_t k = 0; k < words; ++k) {
    uint8_t* p = lane + 4 * k;
    p[0] = static_cast<uint8_t>(x[k]);
    p[1] = static_cast<uint8_t>(x[k] >> 8);
    p[2] = static_cast<uint8_t>(x[k] >> 16);
    p[3] = static_cast<uint8_t>(x[k] >> 24);
  }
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
  LaneWork(uint8_t* lanes, uint64_t n, uint64_t r, uint64_t p)
      : lanes_(lanes), n_(n), r_(r), p_(p) {}

  void run() noexcept {
    WipedWords v(static_cast<size_t>(n_ * 32 * r_));
    WipedWords xy(static_cast<size_t>(64 * r_));
    if (!v.allocated() || !xy.allocated()) return;
    for (uint64_t lane = next_.fetch_add(1); lane < p_; lane = next_.fetch_add(1)) {
      roMix(lanes_ + lane * 128 * r_, n_, r_, v.data(), xy.data());
      done_.fetch_add(1);
    }
  }

  bool complete() const { return done_.load() == p_; }

 private:
  uint8_t* lanes_;
  uint64_t n_, r_, p_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> done_{0};
};

}  // namespace

bool deriveScryptKey(const uint8_t* password, size_t passwordLength, const uint8_t* salt,
                     size_t saltLength, uint64_t n, uint64_t r, uint64_t p, uint64_t maxMemory,
                     uint8_t* out, size_t outLength) {
  uint64_t laneMemory = 0, outputMemory = 0;
  if (!parametersAcceptable(n, r, p, maxMemory, &laneMemory, &outputMemory)) return false;
  if (passwordLength > INT_MAX || saltLength > INT_MAX || outLength > INT_MAX) return false;

  const uint64_t fitting = (std::min<uint64_t>(maxMemory, SIZE_MAX) - outputMemory) / laneMemory;
  const uint64_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t most = std::min({p, hardware, fitting});
  // As few threads (each with its own table) as finish in the same number of rounds.
  const uint64_t rounds = (p + most - 1) / most;
  const uint64_t workers = (p + rounds - 1) / rounds;
  if (workers <= 1) {
    // One lane at a time is what OpenSSL does anyway.
    return EVP_PBE_scrypt(reinterpret_cast<const char*>(password), passwordLength, salt,
                          saltLength, n, r, p, maxMemory, out, outLength) == 1;
  }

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

  LaneWork work(lanes.data(), n, r, p);
  std::vector<std::thread> threads;
  try {
    threads.reserve(static_cast<size_t>(workers - 1));
    for (uint64_t i = 1; i < workers; ++i) threads.emplace_back([&work] { work.run(); });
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
