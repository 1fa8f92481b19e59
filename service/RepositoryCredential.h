#pragma once
// The repository configuration an engine call works on, made from a repository folder as the
// settings, an init request or the setup wizard name it, and the vault entry that unlocks it.
// Every job, refresh, request and probe builds it here, so that all of them reach the same
// folder and find the password under the same vault id. Plain values and the vault's own lock:
// safe on any thread.

#include <QString>

#include "core/ResticCredentialVault.h"
#include "maintenance/RepositoryConfig.h"

namespace brimlow {

// Whose vault entry a configuration names: the service's ("tray:" + the path), under which it
// stores the password the settings or an init request bring; or the setup wizard's and the
// Settings page's ("setup:" + the path), in a vault of their own for one engine call.
enum class CredentialOwner { Service, Setup };

// `repositoryPath` as the file system spells it (pathBytes, FileNames.h), with the owner's
// prefix + that path as the credential id.
RepositoryConfig repositoryConfig(const QString& repositoryPath,
                                  CredentialOwner owner = CredentialOwner::Service);

// Stores a non-empty `password` in `vault` under the credential id of that configuration, and
// answers the configuration. The UTF-16 copy made for the vault is wiped once the vault holds
// its own. An empty password stores nothing, and the vault's refusal is not reported: the
// engine then says the password is missing when it opens the repository.
RepositoryConfig storeRepositoryPassword(ResticCredentialVault& vault,
                                         const QString& repositoryPath, const QString& password,
                                         CredentialOwner owner = CredentialOwner::Service);

}  // namespace brimlow
