#pragma once
// The one decoder every stored zstd payload goes through (blobs, JSON documents, pack headers).
// Its output is bounded so that a hostile or corrupt frame can never make the engine allocate
// more than the limit: a frame that declares a larger size is refused before anything is
// allocated, and a frame without a declared size is decoded in pieces and stopped at the limit.
// Each thread keeps one decoder context for the frames it decodes at once; otherwise stateless.
// Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/Bytes.h"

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

// Where zstdDecompressInto writes: asked once, with the length the output is expected to have
// (the frame's declared size, else the caller's expected size, else 0). The vector it gives is
// written from its first byte and grown when it is shorter than the output needs, never shrunk:
// a buffer kept for reuse is not cleared again for every payload.
using DecodeRoom = std::function<Bytes&(size_t expectedLength)>;

// The same decoding (the same bytes, the same refusals) into the caller's room, for the blob
// decoder: the output is the first `*produced` bytes of the room; the decoder may use the room
// beyond them as its own scratch space, so what lies there afterwards is undefined.
// `expectedSize`, when not 0, is the length the caller expects
// (a blob's uncompressed length from the index): a frame that does not declare its size and is
// the whole input is then decoded straight into room of that length, without the streaming
// decoder's pieces. On false the room's bytes are undefined.
bool zstdDecompressInto(const uint8_t* input, size_t inputSize, const DecodeRoom& room,
                        size_t* produced, std::string* error, uint64_t expectedSize = 0,
                        uint64_t maxOutputBytes = kMaxDecompressedBytes);

}  // namespace brimlow
