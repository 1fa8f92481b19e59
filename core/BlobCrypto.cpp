#include "core/BlobCrypto.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <pthread.h>

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace brimlow {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kHalfKeySize = 16;
constexpr size_t kOverhead = kNonceSize + kTagSize;

// The cipher's update call counts bytes in an int, so larger objects are fed in pieces; the
// counter carries on across updates, which keeps the key stream identical to a single call.
constexpr size_t kMaxCipherChunk = size_t{1} << 30;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// Zeroes a fixed buffer of key material when it goes out of scope.
template <size_t N>
struct SecretBlock {
  uint8_t bytes[N] = {};
  ~SecretBlock() { OPENSSL_cleanse(bytes, N); }
};

// Fetched once per process and kept: fetching by name walks the provider tables, which is too
// slow to repeat for every blob of a pack check.
EVP_MAC* poly1305Algorithm() {
  static EVP_MAC* mac = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr); });
  return mac;
}

// The same for the two ciphers: named by EVP_aes_*() they are looked up afresh on every
// initialisation, for every blob. Null when the provider has none; the initialisation then fails.
const EVP_CIPHER* aes256CtrCipher() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return cipher;
}

const EVP_CIPHER* aes128EcbCipher() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

bool keySizesValid(const MasterKey& key) {
  return key.encryptionKey.size() == kKeySize && key.macKey.size() == kKeySize;
}

// Runs AES-256-CTR over `size` bytes of `in` into `out` (same length). False when any step of
// the library fails.
bool runAesCtr(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key, const uint8_t* iv,
               const uint8_t* in, size_t size, uint8_t* out) {
  const int enc = encrypt ? 1 : 0;
  const EVP_CIPHER* cipher = aes256CtrCipher();
  if (cipher == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc) != 1) return false;
  size_t done = 0;
  while (done < size) {
    const size_t n = std::min(kMaxCipherChunk, size - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    done += n;
  }
  // Counter mode keeps nothing back, so finalisation writes no bytes.
  uint8_t tail[16];
  int tailLen = 0;
  return EVP_CipherFinal_ex(ctx, tail, &tailLen) == 1 && tailLen == 0;
}

// s = AES-128_k(nonce), one block, no chaining and no padding. Returns 0 on success, 1 when the
// library refuses the key, 2 when encrypting the block fails.
int computeNonceMask(const uint8_t* k, const uint8_t* nonce, uint8_t* s) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 1;
  const EVP_CIPHER* cipher = aes128EcbCipher();
  if (cipher == nullptr || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, nullptr) != 1) return 1;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return 1;
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), s, &written, nonce, static_cast<int>(kNonceSize)) != 1 ||
      written != static_cast<int>(kNonceSize)) {
    return 2;
  }
  uint8_t tail[16];
  int tailLen = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &tailLen) != 1 || tailLen != 0) return 2;
  return 0;
}

// The Poly1305 one-time key: clamped r followed by s. Same return codes as computeNonceMask.
int buildOneTimeKey(const uint8_t* k, const uint8_t* r, const uint8_t* nonce, uint8_t* oneTimeKey) {
  std::memcpy(oneTimeKey, r, kHalfKeySize);
  for (size_t i : {3, 7, 11, 15}) oneTimeKey[i] &= 0x0f;
  for (size_t i : {4, 8, 12}) oneTimeKey[i] &= 0xfc;
  return computeNonceMask(k, nonce, oneTimeKey + kHalfKeySize);
}

// The 16-byte Poly1305 tag of `data` under the 32-byte one-time key. False (and `tag` undefined)
// when the MAC cannot be computed; callers never emit or accept a tag then.
bool computePoly1305Tag(const uint8_t* oneTimeKey, const uint8_t* data, size_t length,
                        uint8_t* tag) {
  EVP_MAC* algorithm = poly1305Algorithm();
  if (!algorithm) return false;
  MacCtx ctx(EVP_MAC_CTX_new(algorithm));
  if (!ctx) return false;
  if (EVP_MAC_init(ctx.get(), oneTimeKey, kKeySize, nullptr) != 1) return false;
  // Poly1305 takes a null pointer only with a zero length; keep the pointer valid regardless.
  static const uint8_t kEmpty = 0;
  if (EVP_MAC_update(ctx.get(), length ? data : &kEmpty, length) != 1) return false;
  size_t outLen = 0;
  if (EVP_MAC_final(ctx.get(), tag, &outLen, kTagSize) != 1) return false;
  return outLen == kTagSize;
}

// True when `storedTag` is the Poly1305-AES tag of the ciphertext under (k, r) and the nonce.
// Any failure to compute the tag counts as a mismatch.
bool verifyBlobMac(const uint8_t* k, const uint8_t* r, const uint8_t* nonce,
                   const uint8_t* ciphertext, size_t length, const uint8_t* storedTag) {
  SecretBlock<kKeySize> oneTimeKey;
  if (buildOneTimeKey(k, r, nonce, oneTimeKey.bytes) != 0) return false;
  uint8_t tag[kTagSize];
  if (!computePoly1305Tag(oneTimeKey.bytes, ciphertext, length, tag)) return false;
  return CRYPTO_memcmp(tag, storedTag, kTagSize) == 0;
}

// Blob nonces, drawn from the random generator a few hundred at a time: a backup seals one blob
// per small file, and each draw of its own cost a system call (the generator's check for a
// fork) and more than the sealing of a small blob. Each thread keeps its own batch, and every
// nonce is wiped from it as it is handed out. A child process made by fork must never hand out
// the nonces its parent still holds: the fork handler moves the generation on, which makes
// every batch filled before it stale.
std::atomic<uint64_t> nonceGeneration{0};

class NonceBatch {
 public:
  ~NonceBatch() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  bool take(uint8_t* nonce) {
    static const bool handlerInstalled = [] {
      return ::pthread_atfork(nullptr, nullptr, [] { nonceGeneration.fetch_add(1); }) == 0;
    }();
    if (!handlerInstalled) return RAND_bytes(nonce, static_cast<int>(kNonceSize)) == 1;
    const uint64_t generation = nonceGeneration.load(std::memory_order_relaxed);
    if (next_ == sizeof bytes_ || generation != generation_) {
      if (RAND_bytes(bytes_, static_cast<int>(sizeof bytes_)) != 1) {
        next_ = sizeof bytes_;
        return false;
      }
      next_ = 0;
      generation_ = generation;
    }
    std::memcpy(nonce, bytes_ + next_, kNonceSize);
    OPENSSL_cleanse(bytes_ + next_, kNonceSize);
    next_ += kNonceSize;
    return true;
  }

 private:
  uint8_t bytes_[256 * kNonceSize];
  size_t next_ = sizeof bytes_;
  uint64_t generation_ = 0;
};

bool freshNonce(uint8_t* nonce) {
  thread_local NonceBatch batch;
  return batch.take(nonce);
}

// Encrypts `size` bytes of `in` into `out` (which may be `in` itself) under a fresh nonce and
// tags the ciphertext.
VoidResult sealInto(const uint8_t* in, size_t size, const MasterKey& key, uint8_t* nonce,
                    uint8_t* out, uint8_t* tag) {
  if (!keySizesValid(key)) return makeCorruptError("Invalid key sizes for encrypting restic blob");
  if (!freshNonce(nonce)) {
    return makeCorruptError("Failed to generate random nonce");
  }
  {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return makeCorruptError("Failed to allocate cipher context");
    if (!runAesCtr(ctx.get(), true, key.encryptionKey.data(), nonce, in, size, out)) {
      OPENSSL_cleanse(out, size);
      return makeCorruptError("AES-CTR encryption failed");
    }
  }
  SecretBlock<kKeySize> oneTimeKey;
  const uint8_t* k = key.macKey.data();
  const uint8_t* r = key.macKey.data() + kHalfKeySize;
  const int maskResult = buildOneTimeKey(k, r, nonce, oneTimeKey.bytes);
  if (maskResult == 1) return makeCorruptError("Failed to prepare AES key for MAC derivation");
  if (maskResult != 0 || !computePoly1305Tag(oneTimeKey.bytes, out, size, tag)) {
    return makeCorruptError("Failed to compute MAC for restic blob");
  }
  return VoidResult::success();
}

}  // namespace

ResticResult<Bytes> encryptResticBlob(const Bytes& plaintext, const MasterKey& key) {
  return encryptResticBlob(plaintext.data(), plaintext.size(), key);
}

ResticResult<Bytes> encryptResticBlob(const uint8_t* plaintext, size_t size, const MasterKey& key) {
  Bytes out(size + kOverhead);
  uint8_t* nonce = out.data();
  uint8_t* ciphertext = nonce + kNonceSize;
  VoidResult sealed = sealInto(plaintext, size, key, nonce, ciphertext, ciphertext + size);
  if (!sealed.ok) return sealed.error;
  return out;
}

VoidResult encryptResticBlobInPlace(uint8_t* data, size_t size, const MasterKey& key,
                                    uint8_t* nonce, uint8_t* tag) {
  return sealInto(data, size, key, nonce, data, tag);
}

VoidResult encryptResticBlobInto(const uint8_t* plaintext, size_t size, const MasterKey& key,
                                 uint8_t* nonce, uint8_t* out, uint8_t* tag) {
  return sealInto(plaintext, size, key, nonce, out, tag);
}

namespace {

// What decryption needs to know before any work: the key's and the blob's sizes, and the MAC.
VoidResult verifySealed(const uint8_t* stored, size_t size, const MasterKey& key) {
  if (!keySizesValid(key)) return makeCorruptError("Invalid key sizes for decrypting restic blob");
  if (size < kOverhead) return makeCorruptError("Encrypted blob too small");
  const size_t length = size - kOverhead;
  const uint8_t* nonce = stored;
  const uint8_t* ciphertext = nonce + kNonceSize;
  const uint8_t* tag = ciphertext + length;
  const uint8_t* low = key.macKey.data();
  const uint8_t* high = key.macKey.data() + kHalfKeySize;

  // Objects whose MAC key halves were stored the other way round must still open, so the
  // exchanged assignment is tried when the regular one does not match.
  if (!verifyBlobMac(low, high, nonce, ciphertext, length, tag) &&
      !verifyBlobMac(high, low, nonce, ciphertext, length, tag)) {
    return withCategory(makeCorruptError(kMacMismatchMessage), ErrorCategory::Unauthentic);
  }
  return VoidResult::success();
}

}  // namespace

ResticResult<Bytes> decryptResticBlob(const Bytes& stored, const MasterKey& key) {
  const VoidResult verified = verifySealed(stored.data(), stored.size(), key);
  if (!verified.ok) return verified.error;
  const size_t length = stored.size() - kOverhead;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return makeCorruptError("Failed to allocate cipher context");
  Bytes plaintext(length);
  if (!runAesCtr(ctx.get(), false, key.encryptionKey.data(), stored.data(),
                 stored.data() + kNonceSize, length, plaintext.data())) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return makeCorruptError("AES-CTR decryption failed");
  }
  return plaintext;
}

VoidResult decryptResticBlobInPlace(uint8_t* stored, size_t size, const MasterKey& key) {
  const VoidResult verified = verifySealed(stored, size, key);
  if (!verified.ok) return verified;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return makeCorruptError("Failed to allocate cipher context");
  // The cipher allows only exactly the same input and output, not a shifted one: the plaintext
  // is written over the ciphertext, and the nonce before it stays as it was.
  uint8_t* ciphertext = stored + kNonceSize;
  if (!runAesCtr(ctx.get(), false, key.encryptionKey.data(), stored, ciphertext,
                 size - kOverhead, ciphertext)) {
    OPENSSL_cleanse(stored, size);
    return makeCorruptError("AES-CTR decryption failed");
  }
  return VoidResult::success();
}

}  // namespace brimlow
