#pragma once
// The exclude patterns of a backup: a path is left out when one of the `excludes` patterns
// matches its full text (the filter prefix joined with the path relative to the source), its
// path relative to the source, or its file name, or when one of the `belowSourceExcludes`
// patterns matches whole names of an entry below the source (the source itself is never tested
// against those).
//
// A pattern holding "*" or "?" must match a whole text: "*" stands for any run of characters
// ("/" included, the empty run too), "?" for exactly one. Any other `excludes` pattern matches
// when it occurs anywhere in a text. A `belowSourceExcludes` pattern never matches part of a
// name: without "/" it must equal (or, with wildcards, match) one whole name along the entry's
// relative path, so a folder of that name takes its contents along; with "/" a plain pattern
// must be a run of whole names in the relative path and a wildcard one the whole relative path.
// All kinds ignore letter case (the same way on every machine) and white space around the
// pattern, and treat "\" and "/" alike. A blank pattern matches nothing; no pattern is ever
// rejected. There is no escaping and no character class.
//
// Pure functions of their arguments, safe on any thread; no file is read.

#include <filesystem>
#include <string>

#include "backup/DirectBackupOptions.h"

namespace brimlow {

// Fixed for one backup.
struct ExcludeFilterContext {
  const DirectBackupOptions& options;  // only `excludes` and `belowSourceExcludes` are read
  std::filesystem::path base;          // the backup's source, which paths are made relative to
  std::string filterPrefix;            // excludeFilterPrefix
};

// The text the full path of every tested entry starts with: `snapshotPath` of the options when
// it is set, else the source path as the caller gave it.
std::string excludeFilterPrefix(const DirectBackupOptions& options, const std::string& sourcePath);

// True when some pattern matches one of the texts of `path` (the source itself or an entry
// below it). The source's relative text is "."; a path that cannot be made relative to the base
// has none. Returns at once, forming no text, when there are no patterns.
bool isExcluded(const ExcludeFilterContext& context, const std::filesystem::path& path);

// Tests one text against one pattern, as described above.
bool matchesFilterPattern(const std::u16string& text, const std::u16string& pattern);

}  // namespace brimlow
