/*
 * Derives a repository's configuration and vault key from its folder and owner alone, so a
 * password stored through one call is found by a configuration built later from the same two
 * values.
 */
#include "service/RepositoryCredential.h"

#include <string>

#include "core/SecretWipe.h"
#include "service/FileNames.h"

namespace brimlow {

RepositoryConfig repositoryConfig(const QString& repositoryPath, CredentialOwner owner) {
  RepositoryConfig config;
  config.repositoryPath = pathBytes(repositoryPath);
  // For the path bytes /srv/repo, Setup gives "setup:/srv/repo" and Service "tray:/srv/repo".
  config.credentialId = (owner == CredentialOwner::Setup ? "setup:" : "tray:") +
                        config.repositoryPath;
  return config;
}

RepositoryConfig storeRepositoryPassword(ResticCredentialVault& vault,
                                         const QString& repositoryPath, const QString& password,
                                         CredentialOwner owner) {
  RepositoryConfig config = repositoryConfig(repositoryPath, owner);
  if (password.isEmpty()) return config;
  // The length is in UTF-16 units, so a character outside the basic plane counts as two.
  std::u16string wide(reinterpret_cast<const char16_t*>(password.utf16()),
                      size_t(password.size()));
  vault.storePassword(config.credentialId, wide);
  wipeSecret(wide);
  return config;
}

}  // namespace brimlow
