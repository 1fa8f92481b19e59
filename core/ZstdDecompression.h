#pragma once
// The one decoder every stored zstd payload goes through (blobs, JSON documents, pack headers).
// Its output is bounded so that a hostile or corrupt frame can never make the engine allocate
// more than the limit: a frame that declares a larger size is refused before anything is
// allocated, and a frame without a declared size is decoded in pieces and stopped at the limit.
// Stateless apart from per-call decoder state; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Bytes.h"
#include "core/RecycledBuffers.h"

namespace brimlow {

// 256 MiB: no payload the engine writes comes near it.
inline constexpr uint64_t kMaxDecompressedBytes = 268435456;

// True for at least 4 bytes beginning with the zstd frame magic 28 B5 2F FD.
bool isZstdFrame(const Bytes& data);
bool isZstdFrame(const uint8_t* data, size_t size);

// Decodes the first zstd frame of `input` into `output`. On false, `error` (when given) says why
// and `output` holds nothing usable. Empty input is success with empty output. Input after the
// first frame is ignored on the streaming path (frames without a declared size). On success the
// output's capacity is its size: nothing spare is kept behind the decoded bytes.
bool zstdDecompressBounded(const uint8_t* input, size_t inputSize, Bytes* output,
                           std::string* error, uint64_t maxOutputBytes = kMaxDecompressedBytes);
bool zstdDecompressBounded(const Bytes& input, Bytes* output, std::string* error,
                           uint64_t maxOutputBytes = kMaxDecompressedBytes);
// The same, decoding a frame that declares its size into a vector taken from `buffers` (its
// capacity then may exceed its size, within what RecycledBuffers allows).
bool zstdDecompressRecycled(const Bytes& input, Bytes* output, std::string* error,
                            RecycledBuffers* buffers);

}  // namespace brimlow
