#pragma once
// The file-by-file difference of two snapshots: regular files only, looked up by path in one
// hash map per snapshot. A file is modified when its size differs, or when its size is equal
// and its modification time moved by more than one second.
//
// Pure functions, safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "core/RepositoryTypes.h"

namespace brimlow {

struct DiffEntry {
  std::string path;
  char kind = '~';  // '-' removed, '~' modified, '+' added
  int64_t oldSize = 0;
  int64_t newSize = 0;
};

struct SnapshotDiff {
  std::vector<DiffEntry> entries;  // removed, then modified, then added; each by path bytes
  size_t baseFiles = 0;
  size_t targetFiles = 0;
  int added = 0;
  int modified = 0;
  int removed = 0;
};

SnapshotDiff diffSnapshots(const std::vector<SnapshotFileInfo>& base,
                           const std::vector<SnapshotFileInfo>& target);

}  // namespace brimlow
