#pragma once
// The per-user secret behind the data protection of stored passwords: 32 random bytes in the
// file "data-protection.key" of the user's configuration folder ($XDG_CONFIG_HOME/brimlow, or
// ~/.config/brimlow). The folder is created 0700 and the file 0600; a key file that anyone but
// its owner may read or write, that the user does not own, or that is not a plain file of the
// right size is refused rather than used, since it would let others read every stored
// password. Tests point the folder elsewhere with setUserKeyFolder.
//
// Thread-safe: loads and first creations may run on several threads or processes at once; the
// key file is published with link(2), so two creators never end up with different keys.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brimlow::platform {

inline constexpr std::size_t kUserKeyBytes = 32;

// Wipes its bytes when it goes.
struct UserKey {
  std::array<uint8_t, kUserKeyBytes> bytes{};
  UserKey() = default;
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  ~UserKey();
};

// The folder that holds the key file.
std::filesystem::path userKeyFolder();
// Replaces the folder userKeyFolder() answers with; an empty path restores the default.
void setUserKeyFolder(const std::filesystem::path& folder);

// Reads the key, creating the folder and a new random key first when `create` and there is none
// yet. False with a reason in `error` (never containing key bytes) when there is no usable key.
bool loadUserKey(UserKey& key, bool create, std::string* error);

}  // namespace brimlow::platform
