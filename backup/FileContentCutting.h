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

#include "backup/Chunker.h"
#include "backup/DirectoryWalker.h"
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

// Reads `file` (at `path`, `expectedSize` bytes as its status said) to its end and hands each
// chunk to `onChunk` as soon as it is cut; the first failure (a read, or of `onChunk`) ends it.
template <typename OnChunk>
VoidResult cutFile(SourceFile& file, const std::string& path, Chunker& chunker,
                   uint64_t bufferSize, uint64_t expectedSize, OnChunk&& onChunk) {
  const size_t size = static_cast<size_t>(bufferSize);
  uint8_t* const buffer = threadReadBuffer(size);
  // Every chunk but a file's last is at least the chunker's minimum, so that much room (or the
  // rest of the file) is always used; it spares the chunk most of its growing by copies.
  uint64_t emitted = 0;
  auto reserveNext = [&](Bytes& chunk) {
    if (expectedSize > emitted) {
      const uint64_t room = std::min<uint64_t>(expectedSize - emitted, Chunker::kMinSize);
      chunk.reserve(static_cast<size_t>(room));
    }
  };
  Bytes chunk;
  reserveNext(chunk);
  for (;;) {
    size_t got = 0;
    if (int err = file.read(buffer, size, &got); err != 0) {
      return ResticError(IoError, "Failed to read input file",
                         path + ": " + platform::errnoText(err));
    }
    if (got == 0) break;
    VoidResult fed = feedChunker(chunker, buffer, got, chunk, [&](Bytes& cut) {
      emitted += cut.size();
      VoidResult handed = onChunk(std::move(cut));
      cut.clear();
      reserveNext(cut);
      return handed;
    });
    if (!fed.ok) return fed;
  }
  if (!chunk.empty()) return onChunk(std::move(chunk));
  return VoidResult::success();
}

// Opens the file and makes its chunker; the errors the content saver reports for the same.
std::optional<ResticError> openForCutting(BackupSourceReader& reader, const std::string& path,
                                          uint64_t polynomial, std::unique_ptr<SourceFile>* file,
                                          std::optional<Chunker>* chunker);

// The counters and progress call of one data chunk handed to the writer.
void countChunk(BackupWriter& writer, uint64_t size, bool present);

// The whole file on the calling thread. *unreadable (when given) tells a failure to open or
// read the file itself from a failure to store what was read.
ResticResult<nlohmann::json> storeFileInline(BackupWalkContext& context, BackupSourceReader& reader,
                                             const std::string& path, uint64_t size,
                                             bool* unreadable = nullptr);

}  // namespace brimlow
