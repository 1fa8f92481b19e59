#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "core/Encoding.h"
#include "core/Sha256Stream.h"

namespace brimlow {
namespace {

Bytes digestOf(Sha256Stream& stream) {
  Bytes digest(32);
  stream.finish(digest.data());
  return digest;
}

// Every length around the padding's edges (the length field fits the last block or needs one more),
// fed whole and in pieces that straddle block boundaries, must give the library's digest; a stream
// starts over after each digest.
TEST(Sha256Stream, MatchesTheLibraryDigest) {
  if (!Sha256Stream::available()) GTEST_SKIP() << "no SHA instructions on this processor";
  Bytes data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 200000};
  const std::vector<size_t> pieces[] = {{1u << 30}, {1}, {63, 65}, {7, 64, 200, 1}};
  Sha256Stream stream;
  for (size_t length : lengths) {
    const Bytes expected = sha256Bytes(data.data(), length);
    for (const std::vector<size_t>& piece : pieces) {
      SCOPED_TRACE(testing::Message() << length << " bytes, first piece " << piece[0]);
      size_t fed = 0;
      for (size_t i = 0; fed < length; ++i) {
        const size_t n = std::min(piece[i % piece.size()], length - fed);
        stream.update(data.data() + fed, n);
        fed += n;
      }
      EXPECT_EQ(toHex(digestOf(stream)), toHex(expected));
    }
  }
  // The known digest of "abc", for a stream that is reset by hand part way through a message.
  stream.update(data.data(), 10);
  stream.reset();
  stream.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(toHex(digestOf(stream)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace brimlow
