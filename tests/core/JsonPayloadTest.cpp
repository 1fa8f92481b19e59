/*
 * Checks how repository JSON is wrapped for storage and unwrapped again. For versions 0 and 1 the
 * text is stored as it is; for versions 2 and 3 it becomes the byte 0x02 followed by a zstd frame.
 * Decoding takes a payload and a context string and gives back either the plain text or a
 * CorruptData error whose detail starts with that context. Payloads come from the encoder and from
 * a frame helper, so the decoder also meets forms other than the encoder's own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/JsonPayload.h"
#include "core/ZstdDecompression.h"
#include "tests/core/ZstdTestFrames.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

using test::toBytes;
using test::zstdFrame;

Bytes prefixed(uint8_t first, const Bytes& rest) {
  Bytes out(rest.size() + 1);
  out[0] = first;
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

const Bytes kDocument = toBytes(R"({"packs":[{"blobs":[],"id":"00ff"}],"supersedes":null})");

TEST(JsonPayload, EncodesByRepositoryVersion) {
  EXPECT_EQ(encodeRepositoryJson(kDocument, 1), kDocument);
  EXPECT_EQ(encodeRepositoryJson(kDocument, 0), kDocument);

  for (int version : {2, 3}) {
    const Bytes encoded = encodeRepositoryJson(kDocument, version);
    // One prefix byte and the four magic bytes of a zstd frame make five. The check has to stop
    // the test here, because the lines below read encoded[0] and start a range at begin() + 1.
    ASSERT_GE(encoded.size(), 5u);
    EXPECT_EQ(encoded[0], 0x02);
    const Bytes frame(encoded.begin() + 1, encoded.end());
    ASSERT_TRUE(isZstdFrame(frame));
    Bytes back;
    std::string error;
    // The frame is judged by what it decompresses to, not by its bytes, which may differ between
    // zstd releases.
    ASSERT_TRUE(zstdDecompressBounded(frame, &back, &error)) << error;
    EXPECT_EQ(back, kDocument);
  }
}

TEST(JsonPayload, ADocumentThatCannotBeCompressedIsStoredAsText) {
  setJsonCompressionFailureForTesting(true);
  const Bytes encoded = encodeRepositoryJson(kDocument, 2);
  // The switch goes back before the first assertion: a failing ASSERT returns from the test at
  // once and would leave compression failing for later tests.
  setJsonCompressionFailureForTesting(false);
  // Never the 0x01 form: other readers of the format refuse it.
  EXPECT_EQ(encoded, kDocument);
  ResticResult<Bytes> decoded = decodeRepositoryJson(encoded, "index/x");
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.value, kDocument);
}

TEST(JsonPayload, DecodesEveryEnvelopeForm) {
  const Bytes array = toBytes("[1,2]");
  struct Case {
    const char* name;
    Bytes payload;
    Bytes expected;
  };
  // A lone 0x01 decodes to an empty document, while a payload with no bytes at all is an error in
  // the test below.
  const std::vector<Case> cases = {
      {"object text", kDocument, kDocument},
      {"array text", array, array},
      {"bare frame", zstdFrame(kDocument), kDocument},
      {"bare frame without declared size", zstdFrame(kDocument, false), kDocument},
      {"0x01 and text", prefixed(0x01, kDocument), kDocument},
      {"0x01 alone", Bytes{0x01}, Bytes{}},
      {"0x02 and frame", prefixed(0x02, zstdFrame(kDocument)), kDocument},
      {"what the writer produces", encodeRepositoryJson(kDocument, 2), kDocument},
  };
  for (const Case& c : cases) {
    ResticResult<Bytes> decoded = decodeRepositoryJson(c.payload, "ctx");
    ASSERT_TRUE(decoded.ok) << c.name << ": " << decoded.error.message << " " << decoded.error.detail;
    EXPECT_EQ(decoded.value, c.expected) << c.name;
  }
}

TEST(JsonPayload, DecodingFailures) {
  // A frame without a declared size, cut in half, makes the decoder run out of input midway, which
  // gives the streaming message in the last row.
  Bytes truncated = zstdFrame(test::wordText(20000), false);
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    Bytes payload;
    const char* message;
    std::string detail;  // exact, or the prefix when `detailIsPrefix`
    bool detailIsPrefix;
  };
  const std::vector<Case> cases = {
      {"empty", Bytes{}, "Empty decrypted payload", "snapshots/abc", false},
      {"unknown version", prefixed(0x03, kDocument), "Unsupported JSON encoding version",
       "snapshots/abc (version=3)", false},
      // 0x28 starts the frame magic, but three bytes are no frame: it is then a version byte.
      {"frame magic too short", Bytes{0x28, 0xB5, 0x2F}, "Unsupported JSON encoding version",
       "snapshots/abc (version=40)", false},
      {"0x02 with garbage", prefixed(0x02, kDocument), "Failed to zstd-decompress JSON",
       "snapshots/abc: ", true},
      {"truncated bare frame", truncated, "Failed to zstd-decompress JSON",
       "snapshots/abc: Zstd streaming decode made no progress", false},
  };
  for (const Case& c : cases) {
    ResticResult<Bytes> decoded = decodeRepositoryJson(c.payload, "snapshots/abc");
    ASSERT_FALSE(decoded.ok) << c.name;
    EXPECT_EQ(decoded.error.code, CorruptData) << c.name;
    EXPECT_EQ(decoded.error.message, c.message) << c.name;
    if (c.detailIsPrefix) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The next
      // check demands text beyond the prefix.
      EXPECT_EQ(decoded.error.detail.rfind(c.detail, 0), 0u) << c.name << ": " << decoded.error.detail;
      EXPECT_GT(decoded.error.detail.size(), c.detail.size()) << c.name << ": the decoder's text";
    } else {
      EXPECT_EQ(decoded.error.detail, c.detail) << c.name;
    }
  }
}

}  // namespace
}  // namespace brimlow
