/*
 * Hashes a message handed over in pieces of any size. Whole blocks are hashed straight from the
 * caller's memory; only an incomplete end is copied to partial_, so between update() calls
 * buffered_ stays below 64. finish() pads that remainder, writes the digest and resets the stream
 * for the next message.
 */
#include "core/Sha256Stream.h"

#include <algorithm>
#include <cstring>

namespace brimlow {
namespace {

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

BRIMLOW_SHA_TARGET void hashBlocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  sha256ni::Registers r = sha256ni::load(state);
  for (; blocks != 0; --blocks, data += Sha256Stream::kBlockSize) {
    const sha256ni::Registers start = r;
    sha256ni::Schedule schedule;
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) sha256ni::roundGroup(r, schedule, g, data);
    sha256ni::addBlockStart(r, start);
  }
  sha256ni::store(r, state);
}

}  // namespace

bool Sha256Stream::available() {
  static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("ssse3") &&
                          __builtin_cpu_supports("sse4.1");
  return has;
}

void Sha256Stream::reset() {
  std::memcpy(state_, kInitialState, sizeof(state_));
  buffered_ = 0;
  length_ = 0;
}

void Sha256Stream::update(const uint8_t* data, size_t size) {
  if (size == 0) return;
  length_ += size;
  // With 10 bytes buffered and 200 arriving, 54 complete the block, the other 146 give two whole
  // blocks, and 18 are kept.
  if (buffered_ != 0) {
    const size_t take = std::min(size, kBlockSize - buffered_);
    std::memcpy(partial_ + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    // The block is still incomplete; going on would hash stale bytes behind the new ones.
    if (buffered_ < kBlockSize) return;
    hashBlocks(state_, partial_, 1);
    buffered_ = 0;
  }
  const size_t blocks = size / kBlockSize;
  if (blocks != 0) hashBlocks(state_, data, blocks);
  const size_t rest = size - blocks * kBlockSize;
  std::memcpy(partial_, data + blocks * kBlockSize, rest);
  buffered_ = rest;
}

void Sha256Stream::finish(uint8_t* digest) {
  const uint64_t bits = length_ * 8;
  uint8_t tail[2 * kBlockSize] = {};
  std::memcpy(tail, partial_, buffered_);
  // The marker fits, as at most 63 bytes are buffered. With 55, one block is enough (55 + 1 + 8 =
  // 64); with 56, two are needed.
  tail[buffered_] = 0x80;
  // The length goes into the last 8 bytes of the block that still has room for them.
  const size_t blocks = buffered_ + 1 + 8 <= kBlockSize ? 1 : 2;
  for (int i = 0; i < 8; ++i) {
    tail[blocks * kBlockSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  hashBlocks(state_, tail, blocks);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  reset();
}

}  // namespace brimlow
