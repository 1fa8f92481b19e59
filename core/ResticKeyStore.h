#pragma once
// Key files: the repository's master key, encrypted under a key that scrypt derives from a
// password, one JSON document per file in "keys". ResticKeyStore unlocks the master key from
// those files and builds new ones. Stateless: nothing is cached, every call reads the files
// afresh, and calls may run on any thread at once. Passwords arrive as UTF-8 bytes; derived
// keys and decrypted payloads are wiped before the calls return.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/ResticResult.h"

namespace brimlow {

// scrypt cost (N), block size (r) and parallelism (p) of a key file. The defaults are what this
// system writes into new key files.
struct ScryptParams {
  uint64_t n = 32768;
  uint64_t r = 8;
  uint64_t p = 6;
};

// scrypt may use at most this much memory, for reading and for writing key files alike.
inline constexpr uint64_t kScryptMaxMemory = 536870912;

class ResticKeyStore {
 public:
  // Tries the regular files of `keysDir` (temporary leftovers skipped), newest first, and
  // returns the first master key one of them yields. When all fail: the error of the last file
  // tried. Missing folder or no key file: code 5; a file-system failure while listing: code 3.
  static ResticResult<MasterKey> unlockMasterKey(const std::string& keysDir,
                                                 const std::string& password);

  // Unlocks one key file. Every failure is code 5; a wrong password gives the decryption
  // error "MAC verification failed for restic blob".
  static ResticResult<MasterKey> tryUnlockKey(const std::string& keyFilePath,
                                              const std::string& password);

  // The key file document protecting `masterKey` under `password`: a fresh 64-byte salt, the
  // given scrypt parameters, "created" = now (UTC), and the host and user names as given (""
  // becomes "unknown"; bytes that are not UTF-8 become U+FFFD). Serialise it with dump() and
  // name the file by the SHA-256 of those bytes. Failures to generate are code 0; a master key
  // of the wrong size is code 1; a payload that does not encrypt returns that error unchanged.
  static ResticResult<nlohmann::json> buildKeyFile(const MasterKey& masterKey,
                                                   const std::string& password,
                                                   const ScryptParams& params,
                                                   const std::string& hostname,
                                                   const std::string& username);
};

// Reads and strictly parses one key file (no comments, nothing after the value). Code 5
// "Failed to open restic key file" or "Restic key file is not valid JSON", detail = the path.
ResticResult<nlohmann::json> readKeyFileJson(const std::string& path);

// The lenient base64 decoding of the first of `names` that is a member of `value`, is a JSON
// string and decodes to at least one byte; empty when none does or `value` is not an object.
Bytes decodeFirstBase64Field(const nlohmann::json& value,
                             std::initializer_list<std::string_view> names);

}  // namespace brimlow
