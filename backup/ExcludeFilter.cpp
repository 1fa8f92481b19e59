#include "backup/ExcludeFilter.h"

#include <vector>

#include "core/Encoding.h"

namespace brimlow {
namespace {

// One character of a UTF-16 text: a surrogate pair counts as one, so that "?" never matches half
// of a character outside the Basic Multilingual Plane.
char32_t codePointAt(const std::u16string& text, size_t i, size_t* length) {
  const char16_t c = text[i];
  if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
      text[i + 1] <= 0xdfff) {
    *length = 2;
    return 0x10000 + ((static_cast<char32_t>(c) - 0xd800) << 10) + (text[i + 1] - 0xdc00);
  }
  *length = 1;
  return c;
}

// Greedy matching with one backtracking point, the last "*" seen: on a mismatch that star takes
// one more character and matching resumes after it. Earlier stars never need to take more, so
// the cost is bounded by the text's length times the pattern's, however many stars there are.
bool wildcardMatch(const std::u16string& text, const std::u16string& pattern) {
  constexpr size_t kNone = std::u16string::npos;
  size_t s = 0;
  size_t p = 0;
  size_t star = kNone;
  size_t starText = 0;
  while (s < text.size()) {
    size_t textLength = 0;
    const char32_t textChar = codePointAt(text, s, &textLength);
    if (p < pattern.size()) {
      size_t patternLength = 0;
      const char32_t patternChar = codePointAt(pattern, p, &patternLength);
      if (patternChar == U'*') {
        star = p;
        starText = s;
        ++p;
        continue;
      }
      if (patternChar == U'?' || patternChar == textChar) {
        s += textLength;
        p += patternLength;
        continue;
      }
    }
    if (star == kNone) return false;
    size_t skipped = 0;
    codePointAt(text, starText, &skipped);
    starText += skipped;
    s = starText;
    p = star + 1;
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// A pattern made ready once for every text it is tested against.
struct PreparedPattern {
  std::u16string normalized;
  bool wildcard = false;
  bool blank = true;
};

PreparedPattern preparePattern(const std::u16string& pattern) {
  PreparedPattern prepared;
  const std::u16string trimmed = trimWide(pattern);
  if (trimmed.empty()) return prepared;
  prepared.blank = false;
  prepared.wildcard = trimmed.find_first_of(u"*?") != std::u16string::npos;
  prepared.normalized = normalizeFilterPath(trimmed);
  return prepared;
}

// `text` is already normalised.
bool matchesPrepared(const std::u16string& text, const PreparedPattern& pattern) {
  if (pattern.blank) return false;
  if (pattern.wildcard) return wildcardMatch(text, pattern.normalized);
  return text.find(pattern.normalized) != std::u16string::npos;
}

// The names along a relative path, each normalised: "a/b/c" gives "a", "b" and "c". Split before
// normalising, since "\" is an ordinary character of a name here.
std::vector<std::u16string> belowSourceNames(const std::string& relative) {
  std::vector<std::u16string> names;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) {
      names.push_back(normalizeFilterPath(utf8ToWide(relative.substr(start, end - start))));
    }
    start = end + 1;
  }
  return names;
}

// A below-source pattern never matches part of a name. Without "/" it must be one of the names
// along the path, whole (a folder so named takes everything in it along); with "/" a plain
// pattern must be a run of whole names in the path and a wildcard one the whole relative path.
bool matchesWholeNames(const std::u16string& relativeText, const std::vector<std::u16string>& names,
                       const PreparedPattern& pattern) {
  if (pattern.blank) return false;
  if (pattern.normalized.find(u'/') == std::u16string::npos) {
    for (const std::u16string& name : names) {
      if (pattern.wildcard ? wildcardMatch(name, pattern.normalized) : name == pattern.normalized)
        return true;
    }
    return false;
  }
  if (pattern.wildcard) return wildcardMatch(relativeText, pattern.normalized);
  return (u"/" + relativeText + u"/").find(u"/" + pattern.normalized + u"/") !=
         std::u16string::npos;
}

}  // namespace

std::string excludeFilterPrefix(const DirectBackupOptions& options, const std::string& sourcePath) {
  return options.snapshotPath.empty() ? sourcePath : options.snapshotPath;
}

bool isExcluded(const ExcludeFilterContext& context, const std::filesystem::path& path) {
  const std::vector<std::string>& excludes = context.options.excludes;
  const std::vector<std::string>& below = context.options.belowSourceExcludes;
  if (excludes.empty() && below.empty()) return false;

  const std::string relative = pathToUtf8(path.lexically_relative(context.base));
  std::string full = context.filterPrefix;
  if (!relative.empty()) {
    if (full.empty()) {
      full = relative;
    } else {
      // Mixed separators are fine: normalisation turns every "\" into "/" before comparing.
      if (full.back() != '/' && full.back() != '\\') full += '/';
      full += relative;
    }
  }
  const std::string name = pathFilenameToUtf8(path);

  // Each text is normalised once here instead of once per pattern.
  const std::u16string fullText = normalizeFilterPath(utf8ToWide(full));
  const std::u16string relativeText = normalizeFilterPath(utf8ToWide(relative));
  const std::u16string nameText = normalizeFilterPath(utf8ToWide(name));

  for (const std::string& exclude : excludes) {
    const PreparedPattern pattern = preparePattern(utf8ToWide(exclude));
    if (matchesPrepared(fullText, pattern)) return true;
    if (!relative.empty() && matchesPrepared(relativeText, pattern)) return true;
    if (!name.empty() && matchesPrepared(nameText, pattern)) return true;
  }
  // The source's own relative text is "."; an entry that is not below the base has none.
  if (relative.empty() || relative == ".") return false;
  if (below.empty()) return false;
  const std::vector<std::u16string> names = belowSourceNames(relative);
  for (const std::string& exclude : below) {
    if (matchesWholeNames(relativeText, names, preparePattern(utf8ToWide(exclude)))) return true;
  }
  return false;
}

bool matchesFilterPattern(const std::u16string& text, const std::u16string& pattern) {
  return matchesPrepared(normalizeFilterPath(text), preparePattern(pattern));
}

}  // namespace brimlow
