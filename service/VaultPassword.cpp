/*
 * Bridges QString and the vault through a temporary UTF-16 string.
 */
#include "service/VaultPassword.h"

#include "core/SecretWipe.h"

namespace brimlow {

void storeVaultPassword(ResticCredentialVault& vault, const std::string& credentialId,
                        const QString& password) {
  if (password.isEmpty()) return;
  // The size counts UTF-16 units: a surrogate pair is two.
  std::u16string wide(reinterpret_cast<const char16_t*>(password.utf16()),
                      size_t(password.size()));
  vault.storePassword(credentialId, wide);
  // The caller's own QString is left unwiped.
  wipeSecret(wide);
}

}  // namespace brimlow
