#pragma once
// Content-defined chunking of file contents. A Rabin fingerprint of the last 64 bytes, reduced
// modulo the repository's chunker polynomial, marks a cut wherever its low 20 bits are zero,
// bounded below by kMinSize and above by kMaxSize. With the same polynomial the cuts land
// exactly where every other writer of the repository format puts them, so unchanged content
// deduplicates against snapshots written by any of them, and an insertion in a file only moves
// the cuts near it.
//
// One Chunker per file, fed buffer by buffer; the cut positions do not depend on how the input
// is split into buffers. A Chunker is used by one thread at a time. Its fingerprint tables are
// immutable, built once per polynomial and shared by every Chunker of that polynomial (on any
// thread), so making a Chunker for each small file costs no table building.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/Sha256Stream.h"

namespace brimlow {

// The remainder of `a` divided by `b`, both elements of GF(2)[x] (bit i is the coefficient of
// x^i). A zero divisor leaves `a` as it is.
uint64_t polynomialMod(uint64_t a, uint64_t b);

class Chunker {
 public:
  static constexpr uint32_t kMinSize = 524288;    // 512 KiB
  static constexpr uint32_t kMaxSize = 8388608;   // 8 MiB
  static constexpr uint64_t kSplitMask = 0xFFFFF;  // a cut where these fingerprint bits are 0
  // The mean distance between cuts past the minimum (1 MiB): one in 2^20 fingerprints cuts.
  static constexpr uint64_t kMeanGap = kSplitMask + 1;
  static constexpr uint32_t kWindowSize = 64;

  // Never fails: a polynomial that is zero or whose degree lies outside 9..53 gives a chunker
  // that is not valid and never cuts (see isValid).
  //
  // With `hashChunks`, on a processor with the SHA instructions (Sha256Stream::available), the
  // chunker also hashes each chunk during its scan (the chunk's blob id costs little more than
  // the scan then): after next() returns a cut, chunkDigest() is the SHA-256 of the chunk that
  // cut ended, and after finishInput() that of the bytes since the last cut.
  explicit Chunker(uint64_t polynomial, bool hashChunks = false);

  // False when the polynomial was refused; the caller must then not use the chunker's output.
  bool isValid() const { return valid_; }

  // Feeds the next `length` bytes of the input. Returns the number of leading bytes of this
  // buffer that complete the current chunk (the cut lies after byte value - 1), or -1 when the
  // buffer ends without a cut. After a cut the chunker has started the next chunk: the caller
  // emits the chunk and calls next again with the rest of the same buffer. At the end of the
  // input the bytes kept since the last cut form the last chunk. An invalid chunker, or a
  // length of 0 or less, answers -1 and changes nothing.
  int32_t next(const uint8_t* data, int32_t length);

  // True when the chunker hashes its chunks (see the constructor).
  bool hashesChunks() const { return hash_.has_value(); }
  // The input has ended: chunkDigest() becomes the digest of the bytes since the last cut, and
  // the chunker starts over.
  void finishInput();
  const Sha256Stream::Digest& chunkDigest() const { return chunkDigest_; }

 private:
  struct Tables;

  // The tables of `polynomial` (of degree 9 to 53), from the process-wide cache or built and
  // added to it; null only when memory ran out.
  static std::shared_ptr<const Tables> tablesFor(uint64_t polynomial, uint32_t degree);

  // Starts a new chunk.
  void reset();
  // Ends the chunk after byte end - 1 of this call's `data`, of which the bytes before `hashed`
  // went into the hash already; returns `end`.
  int32_t cutAt(const uint8_t* data, uint32_t hashed, uint32_t end);

  uint64_t pol_ = 0;
  bool valid_ = false;
  uint32_t polShift_ = 0;  // degree of pol_ minus 8: where the fingerprint's top byte sits
  std::shared_ptr<const Tables> tables_;
  uint8_t window_[kWindowSize] = {};  // the last 64 bytes fed, as a ring
  uint32_t windowPos_ = 0;            // ring slot of the next byte (the oldest byte's slot)
  uint64_t digest_ = 0;
  uint32_t preSkip_ = 0;  // bytes of this chunk that still pass without being fingerprinted
  uint32_t count_ = 0;    // bytes of this chunk so far, skipped bytes included
  std::optional<Sha256Stream> hash_;  // the current chunk's bytes so far, when hashing
  Sha256Stream::Digest chunkDigest_{};
};

}  // namespace brimlow
