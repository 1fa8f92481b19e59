#pragma once
// Which nodes of a snapshot a restore writes. Filters are snapshot paths ("/" followed by the
// names from the root joined with "/", as the file listing shows them); a node is restored
// when no exclude filter matches its path and, with includes given, when an include matches it
// or, for a folder, lies below it. Stateless; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace brimlow {

// The comparison form of a snapshot path or filter: "." segments dropped, a name followed by
// ".." removed, repeated separators collapsed, one leading "/" and no trailing one; "\" is an
// ordinary name character, as in snapshot paths. "docs/./a.txt" gives "/docs/a.txt",
// "docs\a.txt" gives "/docs\a.txt"; "" and "/" give "/".
std::string normalizeRestoreFilterPath(std::string_view text);

// True when `path` is `filter` or lies below it, comparing the normal forms byte for byte
// (case-sensitive). The filter "/" matches everything.
bool restoreFilterMatches(std::string_view path, std::string_view filter);

// Whether the node at `snapshotPath` is restored: excludes win over includes; an empty include
// list keeps everything; a folder is also kept when an include lies below it, so that the walk
// reaches it.
bool restoreNodeSelected(std::string_view snapshotPath, bool isDirectory,
                         const std::vector<std::string>& includeFilters,
                         const std::vector<std::string>& excludeFilters);

}  // namespace brimlow
