#pragma once
// Key files: the repository's master key, encrypted under a key that scrypt derives from a
// password, one JSON document per file in "keys". ResticKeyStore unlocks the master key from
// those files and builds new ones. Every call reads the files afresh, and calls may run on any
// thread at once. The one thing kept is, per keys folder, the path of the key file that opened
// it last, in this process's memory only (nothing is written), so that the next unlock tries
// that file first. Passwords arrive as UTF-8 bytes; derived keys and decrypted payloads are
// wiped before the calls return.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"
#include "core/MasterKey.h"
#include "core/ResticResult.h"

namespace brimlow {
namespace platform {
class FileSystem;
}

// scrypt cost (N), block size (r) and parallelism (p) of a key file. The defaults are what this
// system writes into new key files.
struct ScryptParams {
  uint64_t n = 32768;
  uint64_t r = 8;
  uint64_t p = 6;
};

// scrypt may use at most this much memory, for reading and for writing key files alike.
inline constexpr uint64_t kScryptMaxMemory = 536870912;

// The most work a key file may ask for: N, r and p each, and the product N * r * p, which is
// what one derivation's time grows with. A key file beyond any of them is passed over unread
// by scrypt, so a damaged or hostile one cannot keep an unlock busy for ever. The bounds are
// far above what writers of this format use: this system writes N=32768, r=8, p=6
// (N * r * p = 1,572,864), and the reference client, which fits its parameters to the machine
// it runs on, wrote N=32768, r=8, p=2 (524,288) on our build machine. The product bound,
// 67,108,864, is 43 times our own keys and 128 times that one; a key at the bound costs about
// forty of our own unlocks, where N=16384, r=8, p=400000 would cost some 33,000.
inline constexpr uint64_t kScryptMaxN = uint64_t{1} << 20;
inline constexpr uint64_t kScryptMaxR = 32;
inline constexpr uint64_t kScryptMaxP = 1024;
inline constexpr uint64_t kScryptMaxWork = uint64_t{1} << 26;

// How much memory the scrypt lanes of one unlock may hold at once. Compact is three quarters of
// one lane's full table (24 MiB for N=32768, r=8): the lanes still run at once, each keeping a
// part of its table and computing the rest again when it reads it. Ample is one and a quarter
// tables (40 MiB), for a restore and a backup into a repository without snapshots: their
// buffers hold as much right after the unlock, so the unlock's peak is no higher than the
// operation's own, and the lanes compute a third less (on two processors 0.23 -> 0.17 s). Every
// other open keeps Compact: a listing, a check or an unchanged re-backup needs little memory
// otherwise and would peak at the unlock. Either way the memory is given back before the open
// returns.
enum class UnlockMemory : uint8_t { Compact, Ample };

class ResticKeyStore {
 public:
  // Tries the regular files of `keysDir` (temporary leftovers skipped), newest first, and
  // returns the first master key one of them yields; the file that opened this folder last in
  // this process goes before the others. A file that fails for another reason than the password
  // (unreadable, not a key file, damaged) is named in a WARNING. When all fail and any of them
  // refused the password: code 5 "The password does not open this repository", its detail
  // "damaged key file: PATH" (or "damaged key files: PATH, PATH") when others failed otherwise,
  // else empty. When none refused it: the error of the oldest file tried (a file passed over for
  // its scrypt parameters counts only when no other was tried). Missing folder or no key file:
  // code 5; a file-system failure while listing: code 3.
  // `fs` (null: the real file system) is what the folder is listed and read through; `memory`
  // what each derivation may hold.
  static ResticResult<MasterKey> unlockMasterKey(const std::string& keysDir,
                                                 const std::string& password,
                                                 platform::FileSystem* fs = nullptr,
                                                 UnlockMemory memory = UnlockMemory::Compact);

  // Unlocks one key file. Every failure is code 5; a wrong password gives "The password does
  // not open this repository". Parameters beyond the bounds above fail with "Key file asks for
  // too much scrypt work" (detail the path), parameters scrypt refuses (its memory limit, N not
  // a power of two) with "scrypt key derivation failed"; either way a WARNING names the file
  // and no work is done.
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
ResticResult<nlohmann::json> readKeyFileJson(const std::string& path,
                                             platform::FileSystem* fs = nullptr);

// The lenient base64 decoding of the first of `names` that is a member of `value`, is a JSON
// string and decodes to at least one byte; empty when none does or `value` is not an object.
Bytes decodeFirstBase64Field(const nlohmann::json& value,
                             std::initializer_list<std::string_view> names);

}  // namespace brimlow
