#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (n) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

MasterKey randomKey() { return MasterKey{randomBytes(32), randomBytes(32)}; }

Bytes hex(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(fromHex(text, &out)) << text;
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The MAC key with its two halves exchanged: k and r in the other order.
Bytes swapHalves(const Bytes& macKey) {
  return concat({Bytes(macKey.begin() + 16, macKey.end()),
                 Bytes(macKey.begin(), macKey.begin() + 16)});
}

void expectCorrupt(const ResticResult<Bytes>& r, const std::string& message) {
  ASSERT_FALSE(r.ok) << "expected failure: " << message;
  EXPECT_EQ(r.error.code, CorruptData);
  EXPECT_EQ(r.error.message, message);
  EXPECT_TRUE(r.error.detail.empty());
  EXPECT_TRUE(r.value.empty());
}

TEST(BlobCrypto, RoundTripAddsNonceAndTagOnly) {
  const MasterKey key = randomKey();
  // Sizes around the cipher's 16-byte block and one that spans many blocks.
  for (size_t size : {0, 1, 15, 16, 17, 4099, 1 << 20}) {
    SCOPED_TRACE(size);
    const Bytes plain = randomBytes(size);
    auto enc = encryptResticBlob(plain, key);
    ASSERT_TRUE(enc.ok) << enc.error.message;
    EXPECT_EQ(enc.value.size(), size + 32);
    auto dec = decryptResticBlob(enc.value, key);
    ASSERT_TRUE(dec.ok) << dec.error.message;
    EXPECT_EQ(dec.value, plain);
    // In the stored bytes' own buffer: the same plaintext, where the ciphertext lay.
    Bytes stored = enc.value;
    const VoidResult inPlace = decryptResticBlobInPlace(stored.data(), stored.size(), key);
    ASSERT_TRUE(inPlace.ok) << inPlace.error.message;
    EXPECT_EQ(Bytes(stored.begin() + 16, stored.end() - 16), plain);
    // In three parts, the ciphertext written into another buffer or over the plaintext itself:
    // either opens as the one-buffer form does.
    for (bool sameBuffer : {false, true}) {
      SCOPED_TRACE(sameBuffer ? "over the plaintext" : "into another buffer");
      Bytes parts(size + 32);
      Bytes source = plain;
      uint8_t* out = sameBuffer ? source.data() : parts.data() + 16;
      ASSERT_TRUE(encryptResticBlobInto(source.data(), size, key, parts.data(), out,
                                        parts.data() + 16 + size)
                      .ok);
      if (sameBuffer) std::copy(source.begin(), source.end(), parts.begin() + 16);
      auto opened = decryptResticBlob(parts, key);
      ASSERT_TRUE(opened.ok) << opened.error.message;
      EXPECT_EQ(opened.value, plain);
    }
  }
}

TEST(BlobCrypto, SamePlaintextTwiceGivesDifferentObjects) {
  const MasterKey key = randomKey();
  const Bytes plain = test::toBytes("the same plaintext");
  auto a = encryptResticBlob(plain, key);
  auto b = encryptResticBlob(plain, key);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(Bytes(a.value.begin(), a.value.begin() + 16),
            Bytes(b.value.begin(), b.value.begin() + 16));
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(decryptResticBlob(a.value, key).value, plain);
  EXPECT_EQ(decryptResticBlob(b.value, key).value, plain);
}

// Nonces are drawn in batches; a process forked while its parent holds part of a batch must
// not seal with the nonces the parent is about to use.
TEST(BlobCrypto, ForkedChildDrawsNoncesOfItsOwn) {
  const MasterKey key = randomKey();
  const Bytes plain = test::toBytes("sealed on both sides of a fork");
  auto nonceOf = [&] {
    auto sealed = encryptResticBlob(plain, key);
    EXPECT_TRUE(sealed.ok);
    return Bytes(sealed.value.begin(), sealed.value.begin() + 16);
  };
  nonceOf();  // this thread holds a batch now
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Bytes nonce = nonceOf();
    const bool sent = ::write(pipeEnds[1], nonce.data(), nonce.size()) == 16;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  Bytes childNonce(16);
  EXPECT_EQ(::read(pipeEnds[0], childNonce.data(), childNonce.size()), 16);
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(nonceOf(), childNonce);
}

TEST(BlobCrypto, AnyFlippedBitFailsAuthentication) {
  const MasterKey key = randomKey();
  auto enc = encryptResticBlob(test::toBytes("twenty bytes of data"), key);
  ASSERT_TRUE(enc.ok);
  // Nonce, ciphertext and tag alike: every one of the 52 * 8 bits is covered by the tag.
  for (size_t bit = 0; bit < enc.value.size() * 8; ++bit) {
    Bytes tampered = enc.value;
    tampered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    SCOPED_TRACE(bit);
    expectCorrupt(decryptResticBlob(tampered, key), "MAC verification failed for restic blob");
    const VoidResult inPlace = decryptResticBlobInPlace(tampered.data(), tampered.size(), key);
    ASSERT_FALSE(inPlace.ok);
    EXPECT_EQ(inPlace.error.message, "MAC verification failed for restic blob");
  }
}

TEST(BlobCrypto, ObjectAuthenticatedWithExchangedHalvesOpens) {
  const MasterKey writer = randomKey();
  const Bytes plain = test::toBytes("written with k and r the other way round");
  auto enc = encryptResticBlob(plain, writer);
  ASSERT_TRUE(enc.ok);
  const MasterKey reader{writer.encryptionKey, swapHalves(writer.macKey)};
  auto dec = decryptResticBlob(enc.value, reader);
  ASSERT_TRUE(dec.ok) << dec.error.message;
  EXPECT_EQ(dec.value, plain);
}

TEST(BlobCrypto, SizeErrorsInTheirOrder) {
  const MasterKey good = randomKey();
  const MasterKey shortEncryption{randomBytes(16), randomBytes(32)};
  const MasterKey shortMac{randomBytes(32), randomBytes(31)};
  const MasterKey empty{};
  const MasterKey other = randomKey();
  auto valid = encryptResticBlob(test::toBytes("payload"), good);
  ASSERT_TRUE(valid.ok);

  struct Case {
    const char* name;
    const MasterKey& key;
    Bytes input;
    const char* message;
  };
  const char* keySizes = "Invalid key sizes for decrypting restic blob";
  const Case decryptCases[] = {
      // The key test comes before the length test.
      {"short encryption key, short input", shortEncryption, Bytes(10), keySizes},
      {"short MAC key", shortMac, valid.value, keySizes},
      {"empty key", empty, valid.value, keySizes},
      {"31 bytes", good, Bytes(31), "Encrypted blob too small"},
      {"empty input", good, Bytes(), "Encrypted blob too small"},
      {"32 bytes, wrong tag", good, Bytes(32), "MAC verification failed for restic blob"},
      {"other key", other, valid.value, "MAC verification failed for restic blob"},
  };
  for (const Case& c : decryptCases) {
    SCOPED_TRACE(c.name);
    expectCorrupt(decryptResticBlob(c.input, c.key), c.message);
  }
  for (const MasterKey* key : {&shortEncryption, &shortMac, &empty}) {
    expectCorrupt(encryptResticBlob(test::toBytes("x"), *key),
                  "Invalid key sizes for encrypting restic blob");
  }
}

// Known answers of the Poly1305-AES construction (k, r, nonce, message, tag), laid out as stored
// objects: the message stands for the ciphertext, so decryption succeeds exactly when the tag
// is computed with s = AES-128_k(nonce), clamped r, over the ciphertext alone.
TEST(BlobCrypto, PublishedPoly1305AesVectorsAuthenticate) {
  struct Vector {
    const char* k;
    const char* r;
    const char* nonce;
    const char* message;
    const char* tag;
  };
  const Vector vectors[] = {
      {"ec074c835580741701425b623235add6", "851fc40c3467ac0be05cc20404f3f700",
       "fb447350c4e868c52ac3275cf9d4327e", "f3f6", "f4c633c3044fc145f84f335cb81953de"},
      {"75deaa25c09f208e1dc4ce6b5cad3fbf", "a0f3080000f46400d0c7e9076c834403",
       "61ee09218d29b0aaed7e154a2c5509cc", "", "dd3fab2251f11ac759f0887129cc2ee7"},
      {"6acb5f61a7176dd320c5c1eb2edcdc74", "48443d0bb0d21109c89a100b5ce2c208",
       "ae212a55399729595dea458bc621ff0e",
       "663cea190ffb83d89593f3f476b6bc24d7e679107ea26adb8caf6652d0656136",
       "0ee1c16bb73f0f4fd19881753c01cdbe"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.tag);
    const Bytes k = hex(v.k), r = hex(v.r), message = hex(v.message);
    const Bytes stored = concat({hex(v.nonce), message, hex(v.tag)});
    const Bytes encryptionKey = randomBytes(32);

    auto dec = decryptResticBlob(stored, MasterKey{encryptionKey, concat({k, r})});
    ASSERT_TRUE(dec.ok) << dec.error.message;
    EXPECT_EQ(dec.value.size(), message.size());

    // The bits the clamp clears do not take part in the tag.
    Bytes unclamped = r;
    for (size_t i : {3, 7, 11, 15}) unclamped[i] |= 0xf0;
    for (size_t i : {4, 8, 12}) unclamped[i] |= 0x03;
    EXPECT_TRUE(decryptResticBlob(stored, MasterKey{encryptionKey, concat({k, unclamped})}).ok);

    // Halves exchanged in the key: the second assignment finds the tag.
    EXPECT_TRUE(decryptResticBlob(stored, MasterKey{encryptionKey, concat({r, k})}).ok);

    Bytes wrongTag = stored;
    wrongTag.back() ^= 0x01;
    expectCorrupt(decryptResticBlob(wrongTag, MasterKey{encryptionKey, concat({k, r})}),
                  "MAC verification failed for restic blob");
  }
}

// A repository config written by the format's reference client, with the master key it printed.
TEST(BlobCrypto, OpensObjectWrittenByReferenceClient) {
  const MasterKey key{base64Decode("Xwq9MRbhL4+NiDbUv6v2zu3NoFGVp9Uf//15mHsBMEg="),
                      concat({base64Decode("U+8eIMCWjX+rlalDPjNT5g=="),
                              base64Decode("Uxn8AKQYAAS4hbwJsM2zAg==")})};
  const Bytes stored = base64Decode(
      "t9U+nCGBKa3/1hOCziKu92lssTKcwGYtHGsrEtDxlHaQFgAfckOppXaQdkqX0HAUJd5xQr+JkyKYqVhSXwWSEEWTvsUT"
      "Kuzx1BHqCAKAx1tU7MO3Wb9WagxKeNyBuFt1GtxlofFelEqNlkf7gR6DzHgI8XhgmZmF0Tr3B/j5ChqYtYDbGnorAs7I"
      "3K6M7PUiPjUB60VP2X4R0rU=");
  auto dec = decryptResticBlob(stored, key);
  ASSERT_TRUE(dec.ok) << dec.error.message;
  EXPECT_EQ(test::toString(dec.value),
            "{\"version\":2,"
            "\"id\":\"3ea4da183c6c3e8aa0149dee5656cb2f87d9eb01cfd205938a6107fea7c16429\","
            "\"chunker_polynomial\":\"271c62dcd2c32d\"}");
}

}  // namespace
}  // namespace brimlow
