#pragma once
// The orderings the engine sorts by. Each decides something visible (which key file is tried
// first, which packs a prune repacks first, the order a backup walks a folder in), so each is
// defined once here. Comparators never touch the file system: every key is read once, before
// sorting, so a file that changes or vanishes meanwhile cannot break the sort's ordering rules.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/SnapshotInfo.h"
#include "platform/FileSystem.h"

namespace brimlow {

// Oldest first by the bytes of the "time" text (not by the instant it denotes).
void sortSnapshotsByTime(std::vector<SnapshotInfo>& snapshots);

// Most unused bytes first; an id without an entry counts as 0.
void sortPackIdsByMappedValueDesc(std::vector<std::string>& packIds,
                                  const std::unordered_map<std::string, uint64_t>& unusedBytes);

// Folders first, then by file name (UTF-16 code-unit order). `isFolder` tells for each entry
// whether it sorts with the folders (a caller's listing has its own notion of a link to one);
// it is asked once per entry, before sorting.
void sortFolderEntriesDirsFirst(std::vector<platform::FolderEntry>& entries,
                                const std::function<bool(const platform::FolderEntry&)>& isFolder);

// By file name, UTF-16 code-unit order (for hex names: plain hex order).
void sortDirectoryEntriesByName(std::vector<std::filesystem::directory_entry>& entries);


// Ordinal comparison of two file names as UTF-16 code units; names that are not UTF-8 and
// convert alike are ordered by their bytes, so the order is total.
bool fileNameLess(const std::string& a, const std::string& b);

}  // namespace brimlow
