/*
 * Seals a secret into one self-contained byte string and opens it again, both through OpenSSL's
 * EVP interface with the key that loadUserKey supplies. Sealing lays out header, nonce, ciphertext
 * and tag in a single buffer and encrypts straight into it. Opening checks the form first, loads
 * the key only for a value that passes, and hands out plaintext only after the tag has verified.
 * The two functions must agree on the constants below and on the authenticated header bytes.
 */
#include "core/DataProtection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/UserKeyFile.h"

namespace brimlow {
namespace {

constexpr uint8_t kMagic[] = {'B', 'R', 'D', 'P'};
constexpr uint8_t kVersion = 1;
constexpr std::size_t kHeaderBytes = sizeof(kMagic) + 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

ResticError keyError(const std::string& reason) { return ResticError(IoError, reason, ""); }

ResticError notAuthentic() {
  return makeCorruptError("Protected value does not authenticate");
}

}  // namespace

ResticResult<Bytes> protectForUser(std::string_view secret) {
  platform::UserKey key;
  std::string reason;
  if (!platform::loadUserKey(key, true, &reason)) return keyError(reason);

  // GCM ciphertext is as long as its plaintext, so the overhead is fixed at 5 + 12 + 16 = 33
  // bytes. A 10-byte secret takes 43: nonce at 5, ciphertext at 17, tag at 27.
  Bytes stored(kHeaderBytes + kNonceBytes + secret.size() + kTagBytes);
  std::copy(std::begin(kMagic), std::end(kMagic), stored.begin());
  stored[sizeof(kMagic)] = kVersion;
  uint8_t* nonce = stored.data() + kHeaderBytes;
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    return ResticError(KeyGenerationFailed, "Failed to generate a nonce", "");
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  uint8_t* out = nonce + kNonceBytes;
  int length = 0;
  int finalLength = 0;
  // The nonce length must be set before the nonce is passed in, hence the two init calls. The
  // update with a null output only authenticates the header, and the tag exists only after the
  // final call.
  const bool sealed =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, stored.data(), kHeaderBytes) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &length,
                        reinterpret_cast<const uint8_t*>(secret.data()),
                        static_cast<int>(secret.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + length, &finalLength) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + secret.size()) == 1;
  if (!sealed) return ResticError(InternalError, "Failed to protect the value", "");
  return stored;
}

ResticResult<std::string> unprotectForUser(const Bytes& stored) {
  // The length test must come first: it keeps the reads after it in bounds and the subtraction for
  // cipherBytes from wrapping. Exactly 33 bytes is valid and yields an empty secret.
  if (stored.size() < kHeaderBytes + kNonceBytes + kTagBytes ||
      !std::equal(std::begin(kMagic), std::end(kMagic), stored.begin()) ||
      stored[sizeof(kMagic)] != kVersion) {
    return notAuthentic();
  }
  platform::UserKey key;
  std::string reason;
  // False here, unlike when sealing: a newly made key could not open an existing value.
  if (!platform::loadUserKey(key, false, &reason)) return keyError(reason);

  const uint8_t* nonce = stored.data() + kHeaderBytes;
  const uint8_t* in = nonce + kNonceBytes;
  const std::size_t cipherBytes = stored.size() - kHeaderBytes - kNonceBytes - kTagBytes;
  std::string secret(cipherBytes, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  int finalLength = 0;
  std::array<uint8_t, kTagBytes> tag{};
  std::copy(in + cipherBytes, in + cipherBytes + kTagBytes, tag.begin());
  // The final call checks the tag, so the tag is set before it.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, stored.data(), kHeaderBytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(secret.data()), &length, in,
                        static_cast<int>(cipherBytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(secret.data()) + length,
                          &finalLength) == 1;
  if (!opened) {
    // The update has already written unverified plaintext here, so it is wiped before the string
    // is freed.
    OPENSSL_cleanse(secret.data(), secret.size());
    return notAuthentic();
  }
  return secret;
}

}  // namespace brimlow
