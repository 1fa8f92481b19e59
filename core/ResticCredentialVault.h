#pragma once
// Repository passwords held in memory, keyed by a credential id ("tray:" or "setup:" followed by
// a repository path, or the path alone), so that a password typed once reaches every later
// engine call without being written anywhere. Shared by pointer between the task service, its
// jobs, the setup wizard, the mount and the repository accessor. Thread-safe: one mutex guards
// the map for each whole look-up or replacement. Entries are added or replaced, never removed;
// a replaced password is overwritten with zeros first, and all of them when the vault goes.
// The passwords, short ones kept inside the map's nodes included, live in memory that is left
// out of core dumps: the vault holds them for the life of the program.

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/ResticResult.h"
#include "platform/UndumpedMemory.h"

namespace brimlow {

class ResticCredentialVault {
 public:
  ResticCredentialVault() = default;
  ~ResticCredentialVault();
  ResticCredentialVault(const ResticCredentialVault&) = delete;
  ResticCredentialVault& operator=(const ResticCredentialVault&) = delete;

  // Stores or replaces the password under `credentialId`, kept exactly as given. Code 1
  // "Credential id is empty" when the id is empty or only ASCII white space (tested first);
  // code 1 "Repository password is empty" for an empty password. A failed store changes nothing.
  VoidResult storePassword(const std::string& credentialId, const std::u16string& password);

  // A copy of the password stored under exactly `credentialId` (no trimming); the caller wipes
  // it after use. Code 2 "Password not found for credential" when there is none.
  ResticResult<std::u16string> getPassword(const std::string& credentialId) const;

 private:
  using Secret = std::basic_string<char16_t, std::char_traits<char16_t>,
                                   platform::UndumpedAllocator<char16_t>>;
  using Entry = std::pair<const std::string, Secret>;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Secret, std::hash<std::string>, std::equal_to<std::string>,
                     platform::UndumpedAllocator<Entry>>
      passwords_;
};

}  // namespace brimlow
