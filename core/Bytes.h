#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace brimlow {
// Raw bytes: file contents, keys, ciphertexts, blobs.
using Bytes = std::vector<uint8_t>;
// A read-only view of bytes held elsewhere.
using ByteSpan = std::span<const uint8_t>;
}  // namespace brimlow
