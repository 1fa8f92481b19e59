#pragma once
// Protection of a secret stored on disk (the repository password in the settings store) so that
// only the same user on the same machine reads it back: AES-256-GCM under the per-user key of
// platform/UserKeyFile.h, created on first use.
//
// Stored form: the magic "BRDP", a version byte (1), a random 12-byte nonce, the ciphertext and
// the 16-byte tag; the magic and version are authenticated with it. A value that does not
// authenticate (another user's key, a changed byte, an unknown version) is refused, never
// decoded some other way. Neither function logs anything about the secret.
//
// Thread-safe: no shared state beyond the key file.

#include <string>
#include <string_view>

#include "core/Bytes.h"
#include "core/ResticResult.h"

namespace brimlow {

// Code 0 when no random nonce can be made, code 3 when the key file cannot be read or created
// (message: the key file's problem).
ResticResult<Bytes> protectForUser(std::string_view secret);
// Code 3 when there is no usable key file, code 5 "Protected value does not authenticate" for a
// value that is not in the stored form or fails its tag. The caller wipes the returned secret.
ResticResult<std::string> unprotectForUser(const Bytes& stored);

}  // namespace brimlow
