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
__attribute__((always_inline)) inline uint64_t roll(uint64_t digest, uint8_t leaving,
                                                    uint8_t entering, const uint64_t* outTable,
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

// The four lanes' fingerprints at the start of a block at p0: lane 0 goes on from `digest`, the
// others start from the 64 bytes before each. From an all-zero state, 64 bytes in give exactly
// their fingerprint (the zero bytes that leave contribute nothing, outTable[0] being 0).
struct Lanes {
  uint64_t d0, d1, d2, d3;
};
__attribute__((always_inline)) inline Lanes primeLanes(const uint8_t* p0, uint64_t digest,
                                                       const uint64_t* modTable, uint32_t shift) {
  const uint8_t* p1 = p0 + kLaneBytes;
  const uint8_t* p2 = p1 + kLaneBytes;
  const uint8_t* p3 = p2 + kLaneBytes;
  Lanes lanes{digest, 0, 0, 0};
  for (int k = -64; k < 0; ++k) {
    lanes.d1 = ((lanes.d1 << 8) | p1[k]) ^ modTable[lanes.d1 >> shift];
    lanes.d2 = ((lanes.d2 << 8) | p2[k]) ^ modTable[lanes.d2 >> shift];
    lanes.d3 = ((lanes.d3 << 8) | p3[k]) ^ modTable[lanes.d3 >> shift];
  }
  return lanes;
}

// Byte k of each lane into its fingerprint; true when one of them marks a cut. One
// test-and-branch per lane, each fused into a single never-taken instruction, costs less than
// folding the four tests into one branch (three operations per lane): the loop is bound by how
// many instructions it issues, not by its branches.
__attribute__((always_inline)) inline bool rollLanes(const uint8_t* p0, Lanes& lanes, uint32_t k,
                                                     const uint64_t* outTable,
                                                     const uint64_t* modTable, uint32_t shift) {
  constexpr uint64_t mask = Chunker::kSplitMask;
  const int64_t back = static_cast<int64_t>(k) - 64;
  const uint8_t* p1 = p0 + kLaneBytes;
  const uint8_t* p2 = p1 + kLaneBytes;
  const uint8_t* p3 = p2 + kLaneBytes;
  lanes.d0 = roll(lanes.d0, p0[back], p0[k], outTable, modTable, shift);
  lanes.d1 = roll(lanes.d1, p1[back], p1[k], outTable, modTable, shift);
  lanes.d2 = roll(lanes.d2, p2[back], p2[k], outTable, modTable, shift);
  lanes.d3 = roll(lanes.d3, p3[back], p3[k], outTable, modTable, shift);
  return (lanes.d0 & mask) == 0 || (lanes.d1 & mask) == 0 || (lanes.d2 & mask) == 0 ||
         (lanes.d3 & mask) == 0;
}

// After the lanes scanned the block at `i`: where the block's earliest cut is when they saw one
// (found again byte by byte, which also leaves `digest` after it), else the block's end, with
// `digest` set to the last lane's fingerprint there.
__attribute__((always_inline)) inline uint32_t endLaneBlock(
    const uint8_t* data, uint32_t i, bool cutSeen, uint64_t lastLane, uint64_t& digest,
    const uint64_t* outTable, const uint64_t* modTable, uint32_t shift) {
  if (!cutSeen) {
    digest = lastLane;
    return i + kBlockBytes;
  }
  // The block's end is not reached: the lanes compute the same fingerprints.
  return scanSequential(data, i, i + kBlockBytes, digest, outTable, modTable, shift);
}

// scanSequential's contract, with the block-wise lanes for the bulk of the range.
uint32_t scan(const uint8_t* data, uint32_t from, uint32_t to, uint64_t& digest,
              const uint64_t* outTable, const uint64_t* modTable, uint32_t shift) {
  uint32_t i = from;
  while (to - i >= kBlockBytes) {
    const uint8_t* p0 = data + i;
    Lanes lanes = primeLanes(p0, digest, modTable, shift);
    bool cutSeen = false;
    for (uint32_t k = 0; k < kLaneBytes; ++k) {
      if (rollLanes(p0, lanes, k, outTable, modTable, shift)) {
        cutSeen = true;
        break;
      }
    }
    const uint32_t at = endLaneBlock(data, i, cutSeen, lanes.d3, digest, outTable, modTable, shift);
    if (at < i + kBlockBytes) return at;
    i += kBlockBytes;
  }
  return scanSequential(data, i, to, digest, outTable, modTable, shift);
}

// scan's contract, hashing the chunk on the way: bytes data[*hashed, ...) that are known to
// belong to the chunk go into `hash`, up to where the scan stopped at the most (the caller
// hashes the rest once it knows where the chunk ends). While a block of the lanes is scanned,
// 16 KiB of the bytes before it that are not hashed yet are, one group of rounds per step of
// the lanes: the rounds wait on the SHA unit's latency and the fingerprints on the integer
// units, so side by side the two take little longer than the fingerprints alone. The bytes
// before the block are the chunk's (it had no cut there), so the hash never runs ahead of the
// cut; it lags behind the scan by up to the skipped minimum.
BRIMLOW_SHA_TARGET uint32_t scanHashing(const uint8_t* data, uint32_t from, uint32_t to,
                                        uint64_t& digest, const uint64_t* outTable,
                                        const uint64_t* modTable, uint32_t shift,
                                        Sha256Stream& hash, uint32_t* hashed) {
  constexpr uint32_t kRoundGroups = 16;  // per hashed block
  uint32_t i = from;
  while (to - i >= kBlockBytes) {
    // The rounds need the stream at a block boundary: the bytes that complete its partial
    // block go in first.
    if (const size_t fill = hash.bytesToBlockStart(); fill != 0 && i - *hashed >= fill) {
      hash.update(data + *hashed, fill);
      *hashed += static_cast<uint32_t>(fill);
    }
    if (hash.bytesToBlockStart() != 0 || i - *hashed < kBlockBytes) {
      // Too little behind the scan to hash alongside this block.
      const uint32_t at = scan(data, i, i + kBlockBytes, digest, outTable, modTable, shift);
      if (at < i + kBlockBytes) return at;
      i += kBlockBytes;
      continue;
    }
    const uint8_t* p0 = data + i;
    Lanes lanes = primeLanes(p0, digest, modTable, shift);
    const uint8_t* block = data + *hashed;
    sha256ni::Registers rounds = sha256ni::load(hash.state());
    size_t blocksDone = 0;
    bool cutSeen = false;
    for (uint32_t k = 0; k < kLaneBytes && !cutSeen; k += kRoundGroups) {
      const sha256ni::Registers start = rounds;
      sha256ni::Schedule schedule;
#pragma GCC unroll 16
      for (uint32_t g = 0; g < kRoundGroups; ++g) {
        sha256ni::roundGroup(rounds, schedule, static_cast<int>(g), block);
        if (rollLanes(p0, lanes, k + g, outTable, modTable, shift)) {
          // The block being hashed is left unfinished: it is hashed again later.
          rounds = start;
          cutSeen = true;
          break;
        }
      }
      if (cutSeen) break;
      sha256ni::addBlockStart(rounds, start);
      block += Sha256Stream::kBlockSize;
      ++blocksDone;
    }
    sha256ni::store(rounds, hash.state());
    hash.addBlocks(blocksDone);
    *hashed += static_cast<uint32_t>(blocksDone * Sha256Stream::kBlockSize);
    const uint32_t at = endLaneBlock(data, i, cutSeen, lanes.d3, digest, outTable, modTable, shift);
    if (at < i + kBlockBytes) return at;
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

Chunker::Chunker(uint64_t polynomial, bool hashChunks) : pol_(polynomial) {
  if (hashChunks && Sha256Stream::available()) hash_.emplace();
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
  // The hash needs no reset: a new stream and a finished one both start a new message.
}

int32_t Chunker::cutAt(const uint8_t* data, uint32_t hashed, uint32_t end) {
  if (hash_) {
    hash_->update(data + hashed, end - hashed);
    hash_->finish(chunkDigest_.data());
  }
  reset();
  return static_cast<int32_t>(end);
}

void Chunker::finishInput() {
  if (hash_) hash_->finish(chunkDigest_.data());
  reset();
}

int32_t Chunker::next(const uint8_t* data, int32_t length) {
  if (!valid_ || length <= 0 || data == nullptr) return -1;
  const uint32_t size = static_cast<uint32_t>(length);

  uint32_t pos = 0;
  uint32_t hashed = 0;  // bytes of this call that went into the hash
  if (preSkip_ != 0) {
    if (preSkip_ >= size) {
      preSkip_ -= size;
      count_ += size;
      if (hash_) hash_->update(data, size);
      return -1;
    }
    pos = preSkip_;
    count_ += preSkip_;
    preSkip_ = 0;
    // The skipped bytes are the chunk's whatever comes: hashed now, while the read that brought
    // them has left them in the cache.
    if (hash_) hash_->update(data, pos);
    hashed = pos;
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
      return cutAt(data, hashed, i + 1);
    }
  }
  if (ringEnd == size) {
    windowPos_ = ringPos;
    digest_ = digest;
    count_ = count;
    if (hash_) hash_->update(data + hashed, size - hashed);
    return -1;
  }

  // From here the leaving byte is in this buffer. Fingerprinting began at most 64 bytes before
  // kMinSize (the skip stops there), so after the 64 bytes above count is at least kMinSize
  // and only the maximum still bounds the cut.
  const uint32_t toMax = kMaxSize - count;
  const bool reachesMax = size - ringEnd >= toMax;
  const uint32_t end = reachesMax ? ringEnd + toMax : size;
  const uint32_t at =
      hash_ ? scanHashing(data, ringEnd, end, digest, outTable, modTable, shift, *hash_, &hashed)
            : scan(data, ringEnd, end, digest, outTable, modTable, shift);
  if (at < end) return cutAt(data, hashed, at + 1);
  if (reachesMax) return cutAt(data, hashed, end);
  if (hash_) hash_->update(data + hashed, size - hashed);

  // No cut: the ring takes the buffer's last 64 bytes, oldest first.
  std::memcpy(window_, data + size - kWindowSize, kWindowSize);
  windowPos_ = 0;
  digest_ = digest;
  count_ = count + (size - ringEnd);
  return -1;
}

}  // namespace brimlow
