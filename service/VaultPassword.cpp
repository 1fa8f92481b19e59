#include "service/VaultPassword.h"

#include <openssl/crypto.h>

namespace brimlow {

void storeVaultPassword(ResticCredentialVault& vault, const std::string& credentialId,
                        const QString& password) {
  if (password.isEmpty()) return;
  std::u16string wide(reinterpret_cast<const char16_t*>(password.utf16()),
                      size_t(password.size()));
  vault.storePassword(credentialId, wide);
  OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
}

void wipePassword(QString& password) {
  if (!password.isEmpty())
    OPENSSL_cleanse(password.data(), size_t(password.size()) * sizeof(QChar));
  password.clear();
}

}  // namespace brimlow
