#pragma once
// Files that may already sit in a folder before a repository is created in it: the program keeps
// its saved credentials beside the repository as "<name>.cred" files, and creation must not
// refuse such a folder as non-empty.

#include <filesystem>

namespace brimlow {

// True when the entry is a regular file (links followed) whose name ends with ".cred", compared
// byte for byte; a file named exactly ".cred" counts. An entry whose status cannot be read is
// not a credential file.
bool isCredentialFile(const std::filesystem::directory_entry& entry);

}  // namespace brimlow
