#pragma once
// Sample data and hand-made zstd frames for the compression tests, built with the linked zstd
// so that they do not depend on the code under test.

#include <cstdint>
#include <random>
#include <string>

#include <zstd.h>

#include "core/Bytes.h"

namespace brimlow::test {

// Text of random words: compressible, but not so regular that every level gives the same frame.
inline Bytes wordText(size_t size, uint32_t seed = 7) {
  static const char* const kWords[] = {"backup", "restore", "pack",   "index", "snapshot",
                                       "tree",   "blob",    "chunk",  "lock",  "repository",
                                       "data",   "key",     "config", "prune", "check"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    for (const char* c = kWords[pick(rng)]; *c != '\0'; ++c) out.push_back(static_cast<uint8_t>(*c));
    out.push_back((rng() % 9 == 0) ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

inline Bytes randomBytes(size_t size, uint32_t seed = 11) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One complete frame; without `declareSize` the header leaves the content size out, as a
// streaming writer does.
inline Bytes zstdFrame(const Bytes& data, bool declareSize = true, int level = 3) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  Bytes out(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// The start of a frame whose header declares `declared` bytes of content: header and the blocks
// of the first 64 KiB of zeros, no more. Enough for a decoder to read the declared size.
inline Bytes zstdFrameDeclaring(uint64_t declared) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(cctx, declared);
  Bytes zeros(65536, 0);
  Bytes out(ZSTD_compressBound(zeros.size()) + 64);
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_flush);
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

}  // namespace brimlow::test
