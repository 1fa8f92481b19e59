#include "core/JsonPayload.h"

#include <atomic>

#include <zstd.h>

#include "core/ZstdDecompression.h"

namespace brimlow {

namespace {

constexpr uint8_t kEnvelopePlain = 0x01;

std::atomic<bool> g_failCompression{false};

// A payload that is the JSON text itself (the form before version 2).
bool isBareJson(const Bytes& payload) {
  return !payload.empty() && (payload[0] == '{' || payload[0] == '[');
}

ResticError decompressError(const std::string& context, const std::string& decoderText) {
  return makeCorruptError("Failed to zstd-decompress JSON", context + ": " + decoderText);
}

}  // namespace

void setJsonCompressionFailureForTesting(bool fail) { g_failCompression.store(fail); }

Bytes encodeRepositoryJson(const Bytes& json, int repositoryVersion) {
  if (repositoryVersion < kFirstCompressedJsonVersion) return json;

  const size_t bound = ZSTD_compressBound(json.size());
  Bytes out(1 + bound);
  out[0] = kJsonEnvelopeZstd;
  const uint8_t none = 0;
  const void* source = json.empty() ? &none : json.data();
  const size_t n =
      ZSTD_compress(out.data() + 1, bound, source, json.size(), kJsonCompressionLevel);
  // The format knows only the compressed envelope and bare JSON text, and other readers refuse
  // the 0x01 form, so a document that cannot be compressed is stored as its text.
  if (ZSTD_isError(n) || g_failCompression.load()) return json;
  out.resize(1 + n);
  return out;
}

ResticResult<Bytes> decodeRepositoryJson(const Bytes& payload, const std::string& context) {
  if (payload.empty()) return makeCorruptError("Empty decrypted payload", context);
  if (isBareJson(payload)) return payload;
  const uint8_t first = payload[0];

  Bytes json;
  std::string error;
  // A bare frame is recognised before the version byte: its magic begins with 0x28, which is
  // no version of the envelope.
  if (isZstdFrame(payload)) {
    if (!zstdDecompressBounded(payload, &json, &error)) return decompressError(context, error);
    return json;
  }
  if (first == kEnvelopePlain) return Bytes(payload.begin() + 1, payload.end());
  if (first == kJsonEnvelopeZstd) {
    if (!zstdDecompressBounded(payload.data() + 1, payload.size() - 1, &json, &error)) {
      return decompressError(context, error);
    }
    return json;
  }
  return makeCorruptError("Unsupported JSON encoding version",
                          context + " (version=" + std::to_string(first) + ")");
}

ResticResult<Bytes> decodeRepositoryJson(Bytes&& payload, const std::string& context) {
  if (isBareJson(payload)) return std::move(payload);
  return decodeRepositoryJson(static_cast<const Bytes&>(payload), context);
}

}  // namespace brimlow
