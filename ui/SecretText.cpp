/*
 * Overwrites a string's characters through OpenSSL before letting its buffer go.
 */
#include "ui/SecretText.h"

#include <openssl/crypto.h>

namespace brimlow {

void wipeSecret(QString& secret) {
  if (!secret.isEmpty()) OPENSSL_cleanse(secret.data(), size_t(secret.size()) * sizeof(QChar));
  secret.clear();
}

}  // namespace brimlow
