#pragma once
// Pieces the accessor's methods share across its source files: the vault look-up that yields a
// UTF-8 password (wiped by the caller once used, with core's wipeSecret), and the mapping of an
// exception that reached a method's boundary onto an error result.

#include <exception>
#include <string>

#include "core/ResticCredentialVault.h"
#include "core/ResticResult.h"
#include "core/SecretWipe.h"
#include "maintenance/RepositoryConfig.h"

namespace brimlow {

// The password stored for the configuration's credential id (the repository path when the id
// is empty), converted with the lenient wideToUtf8; the UTF-16 copy is wiped before returning.
// Code 2 "Password not found for credential" without one (logged when `logFailure`).
ResticResult<std::string> vaultPasswordUtf8(const ResticCredentialVault* vault,
                                            const RepositoryConfig& config, bool logFailure);

// File-system errors become code 3, JSON errors code 5, anything else code 3 with the
// exception's text; `operation` and `subject` go into the message and detail.
ResticError boundaryError(const std::exception& e, const char* operation,
                          const std::string& subject);

}  // namespace brimlow
