#pragma once
// Which repository an engine call works on and under which credential its password lies in the
// vault. Passed by value to every job and every accessor call; a plain value, copy freely.

#include <string>

namespace brimlow {

struct RepositoryConfig {
  // The repository folder (UTF-8).
  std::string repositoryPath;
  // The vault's id for the password ("tray:" or "setup:" followed by the path); empty means the
  // repository path itself is the id.
  std::string credentialId;
};

}  // namespace brimlow
