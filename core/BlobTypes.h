#pragma once
// The two texts that classify stored blobs and choose how they are compressed. Both are plain
// strings because that is how the repository carries them: index files and tree nodes name blob
// types, and the config's "compression" member is copied in unchecked (unknown modes count as
// "auto" where they are used, see normalizeCompressionMode in core/BlobCompression.h).

#include <string>

namespace brimlow {

// "data" (a chunk of file content) or "tree" (a directory listing document).
using BlobType = std::string;
inline constexpr const char* kBlobTypeData = "data";
inline constexpr const char* kBlobTypeTree = "tree";

// "off", "auto" or "max"; compared after ASCII lower-casing.
using CompressionMode = std::string;
inline constexpr const char* kCompressionOff = "off";
inline constexpr const char* kCompressionAuto = "auto";
inline constexpr const char* kCompressionMax = "max";

}  // namespace brimlow
