#pragma once
// Encryption of every stored object: AES-256-CTR under a fresh 16-byte nonce, authenticated by a
// Poly1305-AES tag over the ciphertext. Stored form: nonce (16) | ciphertext (n) | tag (16).
// Pure functions: no state, no files, no logging; safe from any thread. Every failure is code 5
// with an empty detail; callers that report encryption failures differently wrap the error.

#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/ResticResult.h"

namespace brimlow {

// The message of an object whose tag does not match under the key: damaged, or sealed under
// another key.
inline constexpr const char* kMacMismatchMessage = "MAC verification failed for restic blob";

// The stored form's two parts around the ciphertext.
inline constexpr size_t kBlobNonceSize = 16;
inline constexpr size_t kBlobTagSize = 16;

ResticResult<Bytes> encryptResticBlob(const Bytes& plaintext, const MasterKey& key);
ResticResult<Bytes> encryptResticBlob(const uint8_t* plaintext, size_t size, const MasterKey& key);
// The same stored form in three parts, without a copy: the `size` bytes at `data` are replaced
// by their ciphertext, and the 16-byte `nonce` and `tag` are written beside. On failure the
// bytes at `data` are undefined (zeroed where the cipher failed).
VoidResult encryptResticBlobInPlace(uint8_t* data, size_t size, const MasterKey& key,
                                    uint8_t* nonce, uint8_t* tag);
// The same three parts with the ciphertext written to `out` (room for `size` bytes) instead:
// the cipher reads the plaintext where it lies, so a plaintext kept in a scratch buffer needs
// no copy into the buffer that is to hold its ciphertext.
VoidResult encryptResticBlobInto(const uint8_t* plaintext, size_t size, const MasterKey& key,
                                 uint8_t* nonce, uint8_t* out, uint8_t* tag);
ResticResult<Bytes> decryptResticBlob(const Bytes& stored, const MasterKey& key);
// The counterpart of encryptResticBlobInPlace, over a caller's buffer: the `size` stored bytes
// at `stored` (nonce, ciphertext, tag) are authenticated, and the ciphertext is replaced by its
// plaintext where it lies, at stored + kBlobNonceSize, size - 32 bytes long. A reader that read
// the blob into a buffer of its own so needs no second one. On failure the plaintext's place is
// undefined (the whole buffer wiped where the cipher failed).
VoidResult decryptResticBlobInPlace(uint8_t* stored, size_t size, const MasterKey& key);

}  // namespace brimlow
