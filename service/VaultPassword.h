#pragma once
// Hands a password typed into the window (a QString) to the credential vault without leaving a
// copy behind: the vault takes UTF-16, and the UTF-16 copy made for it is overwritten once the
// vault holds its own. Safe on any thread (the vault has its own lock).

#include <string>

#include <QString>

#include "core/ResticCredentialVault.h"

namespace brimlow {

// Stores a non-empty `password` under `credentialId`; an empty one stores nothing. The vault's
// refusal is not reported: the engine then says the password is missing when it opens the
// repository.
void storeVaultPassword(ResticCredentialVault& vault, const std::string& credentialId,
                        const QString& password);

}  // namespace brimlow
