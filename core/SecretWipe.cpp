/*
 * Zeroes memory through OpenSSL; with size 0, `data` is not used.
 */
#include "core/SecretWipe.h"

#include <openssl/crypto.h>

namespace brimlow {

void wipeSecret(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace brimlow
