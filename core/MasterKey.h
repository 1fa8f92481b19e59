#pragma once
#include <openssl/crypto.h>

#include "core/Bytes.h"

namespace brimlow {

// The repository's data key: AES-256 key of every encrypted object, and the Poly1305-AES key
// (k: bytes 0-15, the AES-128 key for the nonce; r: bytes 16-31, the multiplier). The same shape
// holds a key file's payload key derived from the password.
struct MasterKey {
  Bytes encryptionKey;  // 32 bytes
  Bytes macKey;         // 32 bytes

  // Overwrites both keys with zeros (a copy that is no longer needed should not linger).
  void wipe() {
    if (!encryptionKey.empty()) OPENSSL_cleanse(encryptionKey.data(), encryptionKey.size());
    if (!macKey.empty()) OPENSSL_cleanse(macKey.data(), macKey.size());
  }
};

}  // namespace brimlow
