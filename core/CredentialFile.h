#pragma once
// Files that may already sit in a folder before a repository is created in it: the program keeps
// its saved credentials beside the repository as "<name>.cred" files, and creation must not
// refuse such a folder as non-empty.

#include "platform/FileSystem.h"

namespace brimlow {

// True when the listed entry is a regular file whose name ends with ".cred", compared byte for
// byte; a file named exactly ".cred" counts. The caller lists with links followed (a link to a
// regular file counts; one whose target cannot be read does not).
bool isCredentialFile(const platform::FolderEntry& entry);

}  // namespace brimlow
