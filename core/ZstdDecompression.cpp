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
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

bool fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

// The room grows, never shrinks: a reused buffer keeps what it holds beyond the output.
void ensureSize(Bytes& room, size_t size) {
  if (room.size() < size) room.resize(size);
}

// One call for the whole frame, with a decoder context kept by the thread: a context of its own
// for every call is a large allocation, faulted in afresh and given back, for every blob. The
// context carries nothing from one frame to the next (each call starts the frame anew).
size_t decodeAtOnce(uint8_t* out, size_t capacity, const uint8_t* input, size_t inputSize) {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> kept(ZSTD_createDCtx());
  // An empty output still needs a valid destination pointer.
  uint8_t none = 0;
  uint8_t* destination = capacity == 0 ? &none : out;
  if (!kept) return ZSTD_decompress(destination, capacity, input, inputSize);
  return ZSTD_decompressDCtx(kept.get(), destination, capacity, input, inputSize);
}

bool decodeSized(const uint8_t* input, size_t inputSize, size_t size, Bytes& room,
                 size_t* produced, std::string* error) {
  ensureSize(room, size);
  const size_t n = decodeAtOnce(room.data(), size, input, inputSize);
  if (ZSTD_isError(n)) return fail(error, ZSTD_getErrorName(n));
  *produced = n;
  return true;
}

bool decodeStreaming(const uint8_t* input, size_t inputSize, Bytes& room, size_t* produced,
                     std::string* error, uint64_t maxOutputBytes) {
  std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
  if (!stream) return fail(error, "Failed to create ZSTD_DStream");
  const size_t init = ZSTD_initDStream(stream.get());
  if (ZSTD_isError(init)) return fail(error, ZSTD_getErrorName(init));

  ZSTD_inBuffer in{input, inputSize, 0};
  size_t done = 0;
  size_t nextPiece = kFirstStreamPieceBytes;
  for (;;) {
    const uint64_t left = maxOutputBytes - done;
    // Room the caller's buffer has already is used as it is: growing it by a piece it does not
    // need would fault in and zero memory that a reused buffer holds for nothing.
    const size_t spare = room.size() > done ? room.size() - done : 0;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, std::max(nextPiece, spare)));
    nextPiece = std::min(nextPiece * 2, kStreamPieceBytes);
    ensureSize(room, done + piece);
    // With no room left the step is still taken, with an empty output window: a frame whose
    // content ends exactly at the limit may need it to consume its last block header or
    // checksum and report completion.
    uint8_t none = 0;
    ZSTD_outBuffer out{piece > 0 ? room.data() + done : &none, piece, 0};
    const size_t consumedBefore = in.pos;
    const size_t ret = ZSTD_decompressStream(stream.get(), &out, &in);
    done += out.pos;
    if (ZSTD_isError(ret)) return fail(error, ZSTD_getErrorName(ret));
    if (ret == 0) {  // frame complete; anything after it is ignored
      *produced = done;
      return true;
    }
    if (done >= maxOutputBytes) {
      if (piece == 0) return fail(error, "Zstd output exceeds safety limit");
      continue;  // one last step with an empty window decides
    }
    const bool inputUsedUp = in.pos == in.size;
    const bool producedNothing = out.pos == 0;
    // The second condition only guards against a decoder that neither reads nor writes, which
    // would otherwise loop for ever.
    if (producedNothing && (inputUsedUp || in.pos == consumedBefore)) {
      return fail(error, "Zstd streaming decode made no progress");
    }
  }
}

}  // namespace

bool isZstdFrame(const uint8_t* data, size_t size) {
  return data != nullptr && size >= 4 && data[0] == 0x28 && data[1] == 0xB5 && data[2] == 0x2F &&
         data[3] == 0xFD;
}

bool isZstdFrame(const Bytes& data) { return isZstdFrame(data.data(), data.size()); }

bool zstdDecompressInto(const uint8_t* input, size_t inputSize, const DecodeRoom& room,
                        size_t* produced, std::string* error, uint64_t expectedSize,
                        uint64_t maxOutputBytes) {
  if (error != nullptr) error->clear();
  *produced = 0;
  if (inputSize == 0) {
    room(0);
    return true;
  }
  if (maxOutputBytes == 0) return fail(error, "maxOutputBytes must be > 0");

  const unsigned long long declared = ZSTD_getFrameContentSize(input, inputSize);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > maxOutputBytes) return fail(error, "Zstd frame exceeds safety limit");
    const auto size = static_cast<size_t>(declared);
    return decodeSized(input, inputSize, size, room(size), produced, error);
  }
  const size_t expected = expectedSize <= maxOutputBytes ? static_cast<size_t>(expectedSize) : 0;
  Bytes& out = room(expected);
  // A lone frame decodes at once into the room the caller expects it to fill, which is what the
  // streaming decoder makes of it too. One that turns out larger, or fails, is left to the
  // streaming decoder, whose verdict and limit hold for every frame of unknown size.
  if (expected != 0 && ZSTD_findFrameCompressedSize(input, inputSize) == inputSize &&
      decodeSized(input, inputSize, expected, out, produced, nullptr)) {
    return true;
  }
  return decodeStreaming(input, inputSize, out, produced, error, maxOutputBytes);
}

bool zstdDecompressBounded(const uint8_t* input, size_t inputSize, Bytes* output,
                           std::string* error, uint64_t maxOutputBytes) {
  if (output == nullptr) return fail(error, "Output buffer is null");
  output->clear();
  size_t produced = 0;
  if (!zstdDecompressInto(input, inputSize, [&](size_t) -> Bytes& { return *output; }, &produced,
                          error, 0, maxOutputBytes)) {
    output->clear();
    return false;
  }
  output->resize(produced);
  // The output holds exactly its bytes: decoded payloads are kept in caches that count their
  // size, and the room a growing buffer keeps spare would otherwise be held unseen, for every
  // one of them (a streamed frame of a few bytes would keep a whole piece).
  if (output->capacity() != output->size()) output->shrink_to_fit();
  return true;
}

bool zstdDecompressBounded(const Bytes& input, Bytes* output, std::string* error,
                           uint64_t maxOutputBytes) {
  return zstdDecompressBounded(input.data(), input.size(), output, error, maxOutputBytes);
}

}  // namespace brimlow
