/*
 * Turns one source file into a JSON array of blob ids, in file order. The file is opened and
 * checked against its listing, then cut through the thread's read buffer, and each chunk goes to
 * the writer before the next one is read on. Counters live in the writer's result and rise chunk
 * by chunk, so a file that fails midway has already counted the chunks it stored.
 */
#include "backup/FileContentCutting.h"

#include <algorithm>

#include "backup/BackupWriter.h"
#include "core/FileIO.h"
#include "core/ResticRepository.h"

namespace brimlow {

using nlohmann::json;

uint64_t readBufferSize(uint64_t configured, uint64_t fileSize) {
  // A configured size is clamped, so 1000 becomes 131072; 0 selects by file size, so a
  // 20000000-byte file gets 524288.
  if (configured != 0) return std::clamp(configured, kMinReadBuffer, kMaxReadBuffer);
  if (fileSize < 16777216) return 262144;
  if (fileSize < 134217728) return 524288;
  if (fileSize < 1073741824) return 1048576;
  return 2097152;
}

uint8_t* threadReadBuffer(size_t size) {
  // Not zero-filled: every file would pay for clearing a buffer most of which it never uses.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local size_t capacity = 0;
  // Growing replaces the buffer without copying, so earlier pointers and contents are lost. The
  // capacity is set after the allocation, so a throwing allocation leaves both matching.
  if (size > capacity) {
    buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    capacity = size;
  }
  return buffer.get();
}

std::optional<ResticError> openForCutting(platform::FileSystem& files, const std::string& path,
                                          const ListedSourceFile& listed, uint64_t polynomial,
                                          std::unique_ptr<platform::ReadableFile>* file,
                                          std::optional<Chunker>* chunker, bool hashChunks) {
  if (std::optional<ResticError> failed = openListedFile(files, path, listed, file)) return failed;
  chunker->emplace(polynomial, hashChunks);
  if (!(*chunker)->isValid()) {
    return makeCorruptError("Invalid chunker polynomial", std::to_string(polynomial));
  }
  return std::nullopt;
}

// The counters and progress call of one data chunk handed to the writer.
void countChunk(BackupWriter& writer, uint64_t size, bool present) {
  DirectBackupResult& result = writer.result();
  result.dataBlobs += 1;
  // Counts chunks already present too: a present 1000-byte chunk adds 1000 here and nothing to
  // dataAdded.
  result.totalBytesProcessed += size;
  if (!present) {
    result.newDataBlobs += 1;
    result.dataAdded += size;
  }
  const DirectBackupOptions& options = writer.options();
  if (options.progress) options.progress(result.totalBytesProcessed, result.totalFilesProcessed);
}

// The whole file on the calling thread.
ResticResult<json> storeFileInline(BackupWalkContext& context, const std::string& path,
                                   const ListedSourceFile& listed, ContentReadOutcome* outcome) {
  BackupWriter& writer = context.writer;
  // cutFile returns read errors and the callback's errors alike; this flag tells them apart
  // afterwards.
  bool storeFailed = false;
  *outcome = ContentReadOutcome();
  std::unique_ptr<platform::ReadableFile> file;
  std::optional<Chunker> chunker;
  std::optional<ResticError> opened = openForCutting(
      sourceFilesOf(context), path, listed, writer.repository().chunkerPolynomial, &file, &chunker,
      false);
  if (opened) {
    outcome->unreadable = true;
    return *opened;
  }
  // An empty file yields no chunk, so its content stays an empty array.
  json content = json::array();
  PlainChunks chunks;
  const uint64_t size = listed.size;
  VoidResult cut = cutFile(*file, path, *chunker,
                           readBufferSize(writer.options().readBufferSize, size), size, chunks,
                           &outcome->bytes, [&](Bytes&& chunk) -> VoidResult {
                             bool present = false;
                             ResticResult<std::string> saved =
                                 writer.saveBlob(chunk, kBlobTypeData, &present);
                             if (!saved.ok) {
                               storeFailed = true;
                               return saved.error;
                             }
                             countChunk(writer, chunk.size(), present);
                             content.push_back(std::move(saved.value));
                             return VoidResult::success();
                           });
  if (!cut.ok) {
    // PlainChunks never fails, so without a store failure the error came from reading the file.
    outcome->unreadable = !storeFailed;
    return cut.error;
  }
  // Must follow the cut, since it needs the final byte count and the still open file.
  outcome->changedWhileRead = changedWhileRead(*file, listed, outcome->bytes);
  return content;
}

}  // namespace brimlow
