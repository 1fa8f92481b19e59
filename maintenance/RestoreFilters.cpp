#include "maintenance/RestoreFilters.h"

#include <filesystem>

namespace brimlow {

std::string normalizeRestoreFilterPath(std::string_view text) {
  // Paths here are the file system's bytes, so the lexical normalisation works on them
  // directly: a name that is not UTF-8 keeps its bytes, and "\" stays the name character it
  // is in a snapshot path (reading it as "/" in a filter but not in a path, or in both, would
  // let "/a" select an entry named "a\b").
  std::string normal = std::filesystem::path(std::string(text)).lexically_normal().native();
  if (normal.empty() || normal.front() != '/') normal.insert(normal.begin(), '/');
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool restoreFilterMatches(std::string_view path, std::string_view filter) {
  const std::string normalFilter = normalizeRestoreFilterPath(filter);
  if (normalFilter == "/") return true;
  const std::string normalPath = normalizeRestoreFilterPath(path);
  if (normalPath == normalFilter) return true;
  return normalPath.size() > normalFilter.size() &&
         normalPath.compare(0, normalFilter.size(), normalFilter) == 0 &&
         normalPath[normalFilter.size()] == '/';
}

bool restoreNodeSelected(std::string_view snapshotPath, bool isDirectory,
                         const std::vector<std::string>& includeFilters,
                         const std::vector<std::string>& excludeFilters) {
  for (const std::string& filter : excludeFilters) {
    if (restoreFilterMatches(snapshotPath, filter)) return false;
  }
  if (includeFilters.empty()) return true;
  for (const std::string& filter : includeFilters) {
    if (restoreFilterMatches(snapshotPath, filter)) return true;
    if (isDirectory && restoreFilterMatches(filter, snapshotPath)) return true;
  }
  return false;
}

}  // namespace brimlow
