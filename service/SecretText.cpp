/*
 * Overwriting comes before clear(), which lets go of the buffer.
 */
#include "service/SecretText.h"

#include "core/SecretWipe.h"

namespace brimlow {

void wipeSecret(QString& secret) {
  // The length is in bytes: 8 QChars make 16.
  if (!secret.isEmpty()) wipeSecret(secret.data(), size_t(secret.size()) * sizeof(QChar));
  secret.clear();
}

void wipeSecret(QByteArray& secret) {
  if (!secret.isEmpty()) wipeSecret(secret.data(), size_t(secret.size()));
  secret.clear();
}

}  // namespace brimlow
