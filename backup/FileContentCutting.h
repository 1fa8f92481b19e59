#pragma once
// Reading a source file and cutting it into chunks, as the walk does it on the calling thread
// and on the pipeline's reader threads: the read buffer's size, the cutting loop, the opening
// of a file with its chunker, and the counters of one stored chunk. Stateless; each call works
// on its own file and chunker.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/BackupSourceReader.h"
#include "backup/Chunker.h"
#include "backup/WalkContext.h"
#include "core/BufferPool.h"
#include "core/Bytes.h"
#include "core/ResticResult.h"
#include "platform/FileSystem.h"

namespace brimlow {

class BackupWriter;

// Read buffer sizes, the same as the content saver's: larger files are read in fewer, larger
// reads; the chunk boundaries do not depend on it.
constexpr uint64_t kMinReadBuffer = 131072;
constexpr uint64_t kMaxReadBuffer = 4194304;

uint64_t readBufferSize(uint64_t configured, uint64_t fileSize);

// The calling thread's read buffer, of at least `size` bytes and not zero-filled. Kept for the
// thread's next file: a buffer per file would cost a mapping of its own for every small file.
// Valid until the thread's next call.
uint8_t* threadReadBuffer(size_t size);

// Where a chunk being cut is collected, for cutFile: `Chunk` holds the bytes so far, make()
// starts an empty one for a chunk of at most `bound` bytes (the rest of the file, up to the
// chunker's maximum; it may start smaller), grow() makes room for `needed` bytes in all (it may
// move the bytes to another buffer), and bytes() is the chunk's content. A failure of make or
// grow (the walk stopping) ends the cut with its error.
//
// PlainChunks keeps each chunk in a byte vector of its own (the walk on one thread), which
// grows as the chunk does.
struct PlainChunks {
  using Chunk = Bytes;
  ResticResult<Chunk> make(size_t bound) {
    Bytes chunk;
    chunk.reserve(std::min<size_t>(bound, Chunker::kMinSize));
    return chunk;
  }
  VoidResult grow(Chunk& chunk, size_t needed) {
    if (needed > chunk.capacity()) chunk.reserve(std::max(needed, chunk.capacity() * 2));
    return VoidResult::success();
  }
  static Bytes& bytes(Chunk& chunk) { return chunk; }
};

// Reads `file` (at `path`, `expectedSize` bytes as its listing said) to its end, but never
// past those bytes, and hands each chunk to `onChunk` as soon as it is cut (a chunker that
// hashes its chunks then holds that chunk's digest); the first failure
// (a read, a buffer, or of `onChunk`) ends it. *bytesRead is what was read (and handed on).
// A file that grows while it is read is stored as it was listed: chasing a writer could go on
// for ever, and the bytes past the listing's end are the next backup's. Besides the chunk
// being collected only the thread's read buffer is held.
template <typename Chunks, typename OnChunk>
VoidResult cutFile(platform::ReadableFile& file, const std::string& path, Chunker& chunker,
                   uint64_t bufferSize, uint64_t expectedSize, Chunks& chunks, uint64_t* bytesRead,
                   OnChunk&& onChunk) {
  const size_t size = static_cast<size_t>(bufferSize);
  uint8_t* const buffer = threadReadBuffer(size);
  uint64_t emitted = 0;
  auto start = [&]() {
    // No chunk is longer than the rest of the file as its listing said, nor than the
    // chunker's maximum.
    const uint64_t left = expectedSize > emitted ? expectedSize - emitted : 0;
    const uint64_t bound = std::clamp<uint64_t>(left, 1, Chunker::kMaxSize);
    return chunks.make(static_cast<size_t>(bound));
  };
  auto append = [&](typename Chunks::Chunk& chunk, const uint8_t* data, size_t n) -> VoidResult {
    Bytes& bytes = Chunks::bytes(chunk);
    if (bytes.size() + n > bytes.capacity()) {
      const size_t needed = bytes.size() + n;
      const size_t doubled = std::max(needed, bytes.capacity() * 2);
      const size_t capped = std::max<size_t>(needed, std::min<size_t>(doubled, Chunker::kMaxSize));
      if (VoidResult grown = chunks.grow(chunk, capped); !grown.ok) return grown;
    }
    Bytes& room = Chunks::bytes(chunk);
    room.insert(room.end(), data, data + n);
    return VoidResult::success();
  };
  ResticResult<typename Chunks::Chunk> chunk = start();
  if (!chunk.ok) return chunk.error;
  uint64_t& readSoFar = *bytesRead;
  readSoFar = 0;
  // Once the listed size is read there is no read left to make: asking once more only to be
  // told of the end was a system call for every small file. A file that ends sooner (it shrank)
  // ends the loop with a read that returns nothing.
  while (readSoFar < expectedSize) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, expectedSize - readSoFar));
    size_t got = 0;
    if (int err = file.read(buffer, want, &got); err != 0) {
      return ResticError(IoError, "Failed to read input file",
                         path + ": " + platform::errnoText(err));
    }
    if (got == 0) break;
    readSoFar += got;
    const uint8_t* data = buffer;
    while (got > 0) {
      const int32_t cut = chunker.next(data, static_cast<int32_t>(got));
      const size_t taken = cut < 0 ? got : static_cast<size_t>(cut);
      if (VoidResult added = append(chunk.value, data, taken); !added.ok) return added;
      data += taken;
      got -= taken;
      if (cut < 0 || Chunks::bytes(chunk.value).empty()) continue;
      emitted += Chunks::bytes(chunk.value).size();
      if (VoidResult handed = onChunk(std::move(chunk.value)); !handed.ok) return handed;
      chunk = start();
      if (!chunk.ok) return chunk.error;
    }
  }
  if (Chunks::bytes(chunk.value).empty()) return VoidResult::success();
  chunker.finishInput();  // the last chunk's digest, when the chunker hashes
  return onChunk(std::move(chunk.value));
}

// Opens the file, checks that it is the regular file `listed` (openListedFile), and makes its
// chunker (one that hashes its chunks when asked and able, see Chunker); openListedFile's
// errors, and code 5 "Invalid chunker polynomial".
std::optional<ResticError> openForCutting(platform::FileSystem& files, const std::string& path,
                                          const ListedSourceFile& listed, uint64_t polynomial,
                                          std::unique_ptr<platform::ReadableFile>* file,
                                          std::optional<Chunker>* chunker, bool hashChunks);

// The counters and progress call of one data chunk handed to the writer.
void countChunk(BackupWriter& writer, uint64_t size, bool present);

// The whole file on the calling thread. `outcome` tells a failure to open or read the file
// itself from a failure to store what was read, and how many bytes were stored.
ResticResult<nlohmann::json> storeFileInline(BackupWalkContext& context, const std::string& path,
                                             const ListedSourceFile& listed,
                                             ContentReadOutcome* outcome);

}  // namespace brimlow
