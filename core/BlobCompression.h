#pragma once
// How blobs are compressed before they are encrypted into packs (their decoding is
// core/BlobDecoding.h).
//
// Blob compression goes through a zstd library loaded at run time, once per process, on the
// first blob that wants compressing; when it cannot be loaded, blobs are stored uncompressed
// after one warning and the backup goes on. Every function is safe from any thread; the run-time
// library handle and the one-time warning flag are the only shared state (and each thread's kept
// compression context, which carries nothing from one blob to the next).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/BlobTypes.h"
#include "core/Bytes.h"

namespace brimlow {

// What compressBlob hands to encryption.
struct CompressedBlob {
  Bytes bytes;                      // a bare zstd frame, or the plaintext itself
  bool compressed = false;          // true only when `bytes` is a zstd frame
  uint32_t uncompressedLength = 0;  // the plaintext length when compressed, else 0
};

// The mode lower-cased (ASCII); "" and unknown texts become "auto".
CompressionMode normalizeCompressionMode(std::string_view mode);

// Trees are always compressed, data blobs unless the mode is "off", other types never; nothing
// is compressed in repositories below version 2, nor an empty plaintext. `level` below 1 means
// the mode's default (9 for "max", else 3); a level above the library's maximum is lowered to it.
// Under "auto" a frame that is not smaller than the plaintext is dropped in favour of the
// plaintext; "max" (and a tree under "off") keep it. Never fails: every failure yields the
// plaintext, with a warning in the log.
CompressedBlob compressBlob(const Bytes& plaintext, std::string_view blobType,
                            int repositoryVersion, std::string_view mode, int level);
// The same decision into a caller's buffer: the length of the zstd frame to store, which
// fills the first bytes of `frame`, or 0 when the plaintext itself is to be stored. `frame` is
// room, not the frame: it is grown when it is too small and never shrunk, so a worker passing
// the same one for every blob allocates a frame buffer only for a larger blob than before.
size_t compressBlobInto(const Bytes& plaintext, std::string_view blobType, int repositoryVersion,
                        std::string_view mode, int level, FrameBytes& frame);

// The file names tried, in order, when the run-time compressor is first needed.
std::vector<std::string> defaultZstdRuntimeLibraryNames();
// Replaces the names tried, forgets the outcome of an earlier load and re-arms the one-time
// warning, so that the next blob loads the library afresh (tests use it to run without one).
// A library loaded before stays loaded: a compression already running may still be using it.
void setZstdRuntimeLibraryNames(std::vector<std::string> names);

}  // namespace brimlow
