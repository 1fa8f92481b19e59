#pragma once
#include <cstdint>
#include <vector>

namespace brimlow {
// Raw bytes: file contents, keys, ciphertexts, blobs.
using Bytes = std::vector<uint8_t>;
}  // namespace brimlow
