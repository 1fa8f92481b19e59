#include "backup/Chunker.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

namespace brimlow {

// outTable[b]: the fingerprint of byte b followed by 63 zero bytes, XORed in to take the byte
// that leaves the window out of the digest. modTable[b]: ((b * x^k) mod pol) XOR (b * x^k), k
// the degree; indexed by the 8 bits that shifting the digest pushes above the degree, one XOR
// both clears those bits and adds their remainder.
struct Chunker::Tables {
  uint64_t pol = 0;
  uint64_t outTable[256] = {};
  uint64_t modTable[256] = {};
};

namespace {

constexpr uint32_t kLowestDegree = 9;
constexpr uint32_t kHighestDegree = 53;

// A process opens few repositories, so a handful of polynomials covers it; a chunker keeps its
// own reference, so dropping the oldest entry never pulls tables from under one.
constexpr size_t kCachedPolynomials = 8;

uint32_t degreeOf(uint64_t value) { return static_cast<uint32_t>(std::bit_width(value)) - 1; }

// The bulk of the input is scanned in blocks of kLanes stretches of kLaneBytes each. The
// fingerprint at a position depends only on the 64 bytes ending there, so each stretch can start
// its own fingerprint from the 64 bytes before it, and the independent lanes run interleaved:
// one lane alone waits on its table lookup at every byte. A block in which some lane sees a
// cut is scanned again byte by byte from its start, which finds the earliest cut; that happens
// once per chunk and costs at most one block.
constexpr uint32_t kLanes = 4;
constexpr uint32_t kLaneBytes = 4096;
constexpr uint32_t kBlockBytes = kLanes * kLaneBytes;

// One window step: `leaving` drops out of the fingerprint and `entering` comes in. The digest
// is always a remainder, below x^degree (the tables hold remainders too, and modTable's entries
// clear the bits the shift pushed above it), so the bits above `shift` are exactly the top byte
// and index modTable without a mask: one instruction less on every byte's dependent chain.
inline uint64_t roll(uint64_t digest, uint8_t leaving, uint8_t entering, const uint64_t* outTable,
                     const uint64_t* modTable, uint32_t shift) {
  digest ^= outTable[leaving];
  return ((digest << 8) | entering) ^ modTable[digest >> shift];
}

// Scans data[from, to), every byte having its leaving byte 64 places before it in `data`, for
// the first position whose fingerprint marks a cut. Returns that position, or `to` when there is
// none; `digest` comes in as the fingerprint before `from` and leaves as the one after the last
// byte scanned.
uint32_t scanSequential(const uint8_t* data, uint32_t from, uint32_t to, uint64_t& digest,
                        const uint64_t* outTable, const uint64_t* modTable, uint32_t shift) {
  uint64_t d = digest;
  uint32_t i = from;
  for (; i < to; ++i) {
    d = roll(d, data[i - 64], data[i], outTable, modTable, shift);
    if ((d & Chunker::kSplitMask) == 0) break;
  }
  digest = d;
  return i;
}

// scanSequential's contract, with the block-wise lanes for the bulk of the range.
uint32_t scan(const uint8_t* data, uint32_t from, uint32_t to, uint64_t& digest,
              const uint64_t* outTable, const uint64_t* modTable, uint32_t shift) {
  constexpr uint64_t mask = Chunker::kSplitMask;
  uint32_t i = from;
  while (to - i >= kBlockBytes) {
    const uint8_t* p0 = data + i;
    const uint8_t* p1 = p0 + kLaneBytes;
    const uint8_t* p2 = p1 + kLaneBytes;
    const uint8_t* p3 = p2 + kLaneBytes;
    uint64_t d0 = digest;
    uint64_t d1 = 0;
    uint64_t d2 = 0;
    uint64_t d3 = 0;
    // From an all-zero state, 64 bytes in give exactly their fingerprint (the zero bytes that
    // leave contribute nothing, outTable[0] being 0).
    for (int k = -64; k < 0; ++k) {
      d1 = ((d1 << 8) | p1[k]) ^ modTable[d1 >> shift];
      d2 = ((d2 << 8) | p2[k]) ^ modTable[d2 >> shift];
      d3 = ((d3 << 8) | p3[k]) ^ modTable[d3 >> shift];
    }
    bool cutSeen = false;
    for (uint32_t k = 0; k < kLaneBytes; ++k) {
      const int64_t back = static_cast<int64_t>(k) - 64;
      d0 = roll(d0, p0[back], p0[k], outTable, modTable, shift);
      d1 = roll(d1, p1[back], p1[k], outTable, modTable, shift);
      d2 = roll(d2, p2[back], p2[k], outTable, modTable, shift);
      d3 = roll(d3, p3[back], p3[k], outTable, modTable, shift);
      // One test-and-branch per lane, each fused into a single never-taken instruction, costs
      // less than folding the four tests into one branch (three operations per lane): the loop
      // is bound by how many instructions it issues, not by its branches.
      if ((d0 & mask) == 0 || (d1 & mask) == 0 || (d2 & mask) == 0 || (d3 & mask) == 0) {
        cutSeen = true;
        break;
      }
    }
    if (cutSeen) {
      const uint32_t blockEnd = i + kBlockBytes;
      const uint32_t at = scanSequential(data, i, blockEnd, digest, outTable, modTable, shift);
      if (at < blockEnd) return at;
      i = blockEnd;  // not reached: the lanes compute the same fingerprints
      continue;
    }
    digest = d3;
    i += kBlockBytes;
  }
  return scanSequential(data, i, to, digest, outTable, modTable, shift);
}

}  // namespace

uint64_t polynomialMod(uint64_t a, uint64_t b) {
  if (b == 0) return a;
  const uint32_t db = degreeOf(b);
  while (a != 0) {
    const uint32_t da = degreeOf(a);
    if (da < db) break;
    a ^= b << (da - db);
  }
  return a;
}

std::shared_ptr<const Chunker::Tables> Chunker::tablesFor(uint64_t polynomial, uint32_t degree) {
  // Chunkers are made per file, mostly on the same few threads: the thread's last tables spare
  // the lock in the common case.
  thread_local std::shared_ptr<const Tables> lastUsed;
  if (lastUsed && lastUsed->pol == polynomial) return lastUsed;

  try {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const Tables>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& tables : cache) {
      if (tables->pol == polynomial) {
        lastUsed = tables;
        return tables;
      }
    }

    auto tables = std::make_shared<Tables>();
    tables->pol = polynomial;
    for (uint64_t b = 0; b < 256; ++b) {
      uint64_t h = polynomialMod(b, polynomial);
      for (uint32_t i = 0; i < kWindowSize - 1; ++i) h = polynomialMod(h << 8, polynomial);
      tables->outTable[b] = h;
    }
    for (uint64_t b = 0; b < 256; ++b) {
      const uint64_t t = b << degree;
      tables->modTable[b] = polynomialMod(t, polynomial) | t;
    }

    if (cache.size() >= kCachedPolynomials) cache.erase(cache.begin());
    cache.push_back(tables);
    lastUsed = tables;
    return tables;
  } catch (const std::exception&) {
    // Out of memory (or a lock that could not be taken): the chunker stays invalid and its
    // caller reports that, rather than an exception leaving the engine.
    return nullptr;
  }
}

Chunker::Chunker(uint64_t polynomial) : pol_(polynomial) {
  if (pol_ != 0) {
    const uint32_t degree = degreeOf(pol_);
    if (degree >= kLowestDegree && degree <= kHighestDegree) {
      tables_ = tablesFor(pol_, degree);
      if (tables_) {
        polShift_ = degree - 8;
        valid_ = true;
      }
    }
  }
  reset();
}

void Chunker::reset() {
  std::memset(window_, 0, sizeof(window_));
  count_ = 0;
  // Every chunk's window starts as the single byte 1 slid into an empty window. Sliding 1 into
  // an all-zero window with digest 0 always yields digest 1 (the tables map 0 to 0), whatever
  // the polynomial. The byte has left the window again by the time the first cut is tested, but
  // the state until then is kept exactly so.
  window_[0] = 1;
  windowPos_ = 1;
  digest_ = 1;
  // The first cut may come after kMinSize bytes; only the last 64 of those decide it, so the
  // bytes before them are counted but not fingerprinted.
  preSkip_ = kMinSize > kWindowSize ? kMinSize - kWindowSize : 0;
}

int32_t Chunker::next(const uint8_t* data, int32_t length) {
  if (!valid_ || length <= 0 || data == nullptr) return -1;
  const uint32_t size = static_cast<uint32_t>(length);

  uint32_t pos = 0;
  if (preSkip_ != 0) {
    if (preSkip_ >= size) {
      preSkip_ -= size;
      count_ += size;
      return -1;
    }
    pos = preSkip_;
    count_ += preSkip_;
    preSkip_ = 0;
  }

  const uint64_t* outTable = tables_->outTable;
  const uint64_t* modTable = tables_->modTable;
  const uint32_t shift = polShift_;
  uint64_t digest = digest_;
  uint32_t count = count_;

  // The first 64 bytes of this call push out bytes that are still in the ring.
  const uint32_t ringEnd = pos + std::min<uint32_t>(size - pos, kWindowSize);
  uint32_t ringPos = windowPos_;
  for (uint32_t i = pos; i < ringEnd; ++i) {
    const uint8_t b = data[i];
    digest = roll(digest, window_[ringPos], b, outTable, modTable, shift);
    window_[ringPos] = b;
    ringPos = (ringPos + 1) & (kWindowSize - 1);
    ++count;
    if (count >= kMinSize && ((digest & kSplitMask) == 0 || count >= kMaxSize)) {
      reset();
      return static_cast<int32_t>(i + 1);
    }
  }
  if (ringEnd == size) {
    windowPos_ = ringPos;
    digest_ = digest;
    count_ = count;
    return -1;
  }

  // From here the leaving byte is in this buffer. Fingerprinting began at most 64 bytes before
  // kMinSize (the skip stops there), so after the 64 bytes above count is at least kMinSize
  // and only the maximum still bounds the cut.
  const uint32_t toMax = kMaxSize - count;
  const bool reachesMax = size - ringEnd >= toMax;
  const uint32_t end = reachesMax ? ringEnd + toMax : size;
  const uint32_t at = scan(data, ringEnd, end, digest, outTable, modTable, shift);
  if (at < end) {
    reset();
    return static_cast<int32_t>(at + 1);
  }
  if (reachesMax) {
    reset();
    return static_cast<int32_t>(end);
  }

  // No cut: the ring takes the buffer's last 64 bytes, oldest first.
  std::memcpy(window_, data + size - kWindowSize, kWindowSize);
  windowPos_ = 0;
  digest_ = digest;
  count_ = count + (size - ringEnd);
  return -1;
}

}  // namespace brimlow
