#pragma once
// Helpers of the mount tests: the runtime library built next to this test program, directory
// buffers taken apart, and a snapshot repository of hand-made trees.

#include <string>
#include <vector>

#include "mount/FspInterface.h"

namespace brimlow::test {

// The runtime library's path beside this test program (where its build copies it).
std::string runtimeLibraryPath();

// FspFileSystemAddDirInfo of the real runtime library.
fsp::FspFileSystemAddDirInfoFn runtimeAddDirInfo();

struct ListedEntry {
  std::u16string name;
  fsp::FSP_FSCTL_FILE_INFO info{};
};

// The entries of a filled directory buffer; `ended` tells whether the end marker was there.
std::vector<ListedEntry> parseDirectoryBuffer(const std::vector<uint8_t>& buffer,
                                              uint32_t transferred, bool* ended);

// The contents of a text file, "" when it cannot be read.
std::string readText(const std::string& path);

// Whether the FUSE device opens; when not, the caller skips (or fails in CI, CI=true).
bool fuseUsable();
bool runningInCiEnvironment();

}  // namespace brimlow::test
