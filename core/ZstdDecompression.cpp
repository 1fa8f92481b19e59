#include "core/ZstdDecompression.h"

#include <algorithm>
#include <memory>

#include <zstd.h>

namespace brimlow {

namespace {

// The streaming decoder's output grows by pieces of at most this size, never past the limit.
constexpr size_t kStreamPieceBytes = 262144;
// The first piece: a frame without a declared size is usually one small blob, which should not
// cost a full piece of zero-filled memory to decode.
constexpr size_t kFirstStreamPieceBytes = 4096;

struct DStreamDeleter {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

bool fail(std::string* error, Bytes* output, const char* text) {
  if (error != nullptr) *error = text;
  if (output != nullptr) output->clear();
  return false;
}

bool decodeDeclared(const uint8_t* input, size_t inputSize, uint64_t declared, Bytes* output,
                    std::string* error, RecycledBuffers* buffers) {
  if (buffers != nullptr) {
    *output = buffers->take(static_cast<size_t>(declared));
  } else {
    output->resize(static_cast<size_t>(declared));  // keeps the room the caller's vector has
  }
  // An empty frame still needs a valid destination pointer.
  uint8_t none = 0;
  uint8_t* destination = output->empty() ? &none : output->data();
  const size_t n = ZSTD_decompress(destination, output->size(), input, inputSize);
  if (ZSTD_isError(n)) return fail(error, output, ZSTD_getErrorName(n));
  output->resize(n);
  return true;
}

bool decodeStreaming(const uint8_t* input, size_t inputSize, Bytes* output, std::string* error,
                     uint64_t maxOutputBytes) {
  std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
  if (!stream) return fail(error, output, "Failed to create ZSTD_DStream");
  const size_t init = ZSTD_initDStream(stream.get());
  if (ZSTD_isError(init)) return fail(error, output, ZSTD_getErrorName(init));

  ZSTD_inBuffer in{input, inputSize, 0};
  size_t nextPiece = kFirstStreamPieceBytes;
  for (;;) {
    const uint64_t room = maxOutputBytes - output->size();
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(room, nextPiece));
    nextPiece = std::min(nextPiece * 2, kStreamPieceBytes);
    const size_t before = output->size();
    output->resize(before + piece);
    // With no room left the step is still taken, with an empty output window: a frame whose
    // content ends exactly at the limit may need it to consume its last block header or
    // checksum and report completion.
    uint8_t none = 0;
    ZSTD_outBuffer out{piece > 0 ? output->data() + before : &none, piece, 0};
    const size_t consumedBefore = in.pos;
    const size_t ret = ZSTD_decompressStream(stream.get(), &out, &in);
    output->resize(before + out.pos);
    if (ZSTD_isError(ret)) return fail(error, output, ZSTD_getErrorName(ret));
    if (ret == 0) return true;  // frame complete; anything after it is ignored
    if (output->size() >= maxOutputBytes) {
      if (piece == 0) return fail(error, output, "Zstd output exceeds safety limit");
      continue;  // one last step with an empty window decides
    }
    const bool inputUsedUp = in.pos == in.size;
    const bool producedNothing = out.pos == 0;
    // The second condition only guards against a decoder that neither reads nor writes, which
    // would otherwise loop for ever.
    if (producedNothing && (inputUsedUp || in.pos == consumedBefore)) {
      return fail(error, output, "Zstd streaming decode made no progress");
    }
  }
}

}  // namespace

bool isZstdFrame(const uint8_t* data, size_t size) {
  return data != nullptr && size >= 4 && data[0] == 0x28 && data[1] == 0xB5 && data[2] == 0x2F &&
         data[3] == 0xFD;
}

bool isZstdFrame(const Bytes& data) { return isZstdFrame(data.data(), data.size()); }

namespace {

bool decompressBounded(const uint8_t* input, size_t inputSize, Bytes* output, std::string* error,
                       uint64_t maxOutputBytes, RecycledBuffers* buffers) {
  if (output == nullptr) return fail(error, nullptr, "Output buffer is null");
  output->clear();
  if (error != nullptr) error->clear();
  if (inputSize == 0) {
    output->shrink_to_fit();
    return true;
  }
  if (maxOutputBytes == 0) return fail(error, output, "maxOutputBytes must be > 0");

  const unsigned long long declared = ZSTD_getFrameContentSize(input, inputSize);
  bool decoded;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > maxOutputBytes) return fail(error, output, "Zstd frame exceeds safety limit");
    decoded = decodeDeclared(input, inputSize, declared, output, error, buffers);
  } else {
    decoded = decodeStreaming(input, inputSize, output, error, maxOutputBytes);
  }
  // The output holds exactly its bytes: decoded blobs are kept in caches that count their size,
  // and the room a growing buffer keeps spare would otherwise be held unseen, for every one of
  // them (a streamed frame of a few bytes would keep a whole piece).
  if (decoded && buffers == nullptr && output->capacity() != output->size()) {
    output->shrink_to_fit();
  }
  return decoded;
}

}  // namespace

bool zstdDecompressBounded(const uint8_t* input, size_t inputSize, Bytes* output,
                           std::string* error, uint64_t maxOutputBytes) {
  return decompressBounded(input, inputSize, output, error, maxOutputBytes, nullptr);
}

bool zstdDecompressRecycled(const Bytes& input, Bytes* output, std::string* error,
                            RecycledBuffers* buffers) {
  return decompressBounded(input.data(), input.size(), output, error, kMaxDecompressedBytes,
                           buffers);
}

bool zstdDecompressBounded(const Bytes& input, Bytes* output, std::string* error,
                           uint64_t maxOutputBytes) {
  return zstdDecompressBounded(input.data(), input.size(), output, error, maxOutputBytes);
}

}  // namespace brimlow
