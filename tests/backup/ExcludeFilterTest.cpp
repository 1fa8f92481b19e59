#include <gtest/gtest.h>

#include "backup/ExcludeFilter.h"
#include "core/Encoding.h"

namespace brimlow {
namespace {

TEST(MatchesFilterPattern, PatternForms) {
  struct Case {
    const char* text;
    const char* pattern;
    bool expected;
  };
  const Case cases[] = {
      // Substring patterns: anywhere in the text, any letter case.
      {"c:/users/me/documents/report.docx", "Documents", true},
      {"c:/users/me/documents/report.docx", "tmp", false},
      {"mytmpfile", "tmp", true},
      {"notes.tmp", "  .TMP\t", true},  // blanks around a pattern are trimmed
      {"ab", "abc", false},
      // Blank patterns match nothing, not even blank texts.
      {"abc", "", false},
      {"abc", "   ", false},
      {" ", " \t ", false},
      // Wildcards must cover the whole text; "*" crosses "/".
      {"a/b/c.tmp", "*.tmp", true},
      {"c.tmp.bak", "*.tmp", false},
      {"mytmpfile", "*.tmp", false},
      {"a/b/c", "a*c", true},
      {"abc", "abc*", true},
      {"abc", "*abc", true},
      {"ac", "a*c", true},
      {"abc", "a***c", true},
      {"", "*", true},
      {"abcd", "a*c", false},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*pi*x", false},
      // "?" is exactly one character, never none.
      {"ab", "a?", true},
      {"a", "a?", false},
      {"abc", "a?", false},
      {"", "?", false},
      {"abc", "a?c", true},
      // One character outside the Basic Multilingual Plane is still one character.
      {"a\xf0\x9f\x98\x80" "b", "a?b", true},
      {"\xf0\x9f\x98\x80", "??", false},
      // Folder prefixes: only texts that begin with the folder.
      {"build/obj/x.o", "build/*", true},
      {"src/build/x.o", "build/*", false},
      {"build", "build/*", false},
      // Backslashes and slashes are the same, in patterns and texts.
      {"C:\\Data\\Cache\\x.bin", "c:/data/cache/*", true},
      {"c:/data/cache/x.bin", "C:\\DATA\\CACHE\\*", true},
      {"a/node_modules/b", "\\node_modules\\", true},
      // Case folding beyond ASCII, the same whatever the locale.
      {"\xc3\x84PFEL/kern", "\xc3\xa4pfel*", true},                                       // ÄPFEL
      {"\xd0\x9f\xd0\x90\xd0\x9f\xd0\x9a\xd0\x90", "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0", true},  // ПАПКА
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "*\xcf\x86\xce\xb9\xce\xb1", true},     // ΣΟΦΙΑ
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesFilterPattern(utf8ToWide(c.text), utf8ToWide(c.pattern)), c.expected)
        << "text '" << c.text << "' pattern '" << c.pattern << "'";
  }
}

TEST(MatchesFilterPattern, ManyStarsAgainstLongTextsStayCheap) {
  // A matcher that tries every way of splitting the text between the stars needs time
  // exponential in their number here; these would never finish.
  const std::u16string longText(20000, u'a');
  std::u16string manyStars;
  for (int i = 0; i < 40; ++i) manyStars += u"*a";
  EXPECT_FALSE(matchesFilterPattern(longText, manyStars + u"*b"));
  EXPECT_TRUE(matchesFilterPattern(longText + u"b", manyStars + u"*b"));
  EXPECT_TRUE(matchesFilterPattern(longText, manyStars + u"*"));
  EXPECT_FALSE(matchesFilterPattern(longText, u"*" + std::u16string(100, u'?') + u"*b*"));
  EXPECT_TRUE(matchesFilterPattern(longText, std::u16string(500, u'*')));
}

TEST(IsExcluded, TextsOfTheSourceAndItsEntries) {
  const std::filesystem::path source = "/home/me/Docs";
  struct Case {
    const char* label;
    std::string snapshotPath;
    std::vector<std::string> excludes;
    std::filesystem::path path;
    bool expected;
  };
  const Case cases[] = {
      {"no patterns", "", {}, source / "a.tmp", false},
      {"blank patterns only", "", {"", "  "}, source / "a.tmp", false},
      // The source itself: relative text ".", name text its folder name.
      {"source by name", "", {"docs"}, source, true},
      {"source by name pattern", "", {"D?CS"}, source, true},
      {"source by relative text", "", {"?"}, source, true},
      {"substring of the source path", "", {"me/do"}, source / "sub" / "x.txt", true},
      // Extensions at every depth.
      {"extension deep", "", {"*.tmp"}, source / "a" / "b" / "c.TMP", true},
      {"other extension", "", {"*.tmp"}, source / "a" / "b" / "c.txt", false},
      {"second pattern", "", {"*.log", "*.tmp"}, source / "c.tmp", true},
      // The relative text begins at the source.
      {"relative folder", "", {"a/*"}, source / "a" / "b", true},
      {"relative folder deeper", "", {"a/*"}, source / "x" / "a" / "b", false},
      // A folder name with a slash excludes what is inside, not the folder itself.
      {"inside folder", "", {"cache/"}, source / "cache" / "x", true},
      {"folder itself", "", {"cache/"}, source / "cache", false},
      // The full text starts with snapshotPath when one is given.
      {"snapshot path", "C:\\Users\\Me\\Docs", {"c:/users/me/docs/a/*"}, source / "a" / "b.txt", true},
      {"snapshot path other folder", "C:\\Users\\Me\\Docs", {"c:/users/me/docs/a/*"},
       source / "b.txt", false},
      {"source path unused with snapshot path", "C:\\Users\\Me\\Docs", {"home/me"},
       source / "b.txt", false},
      // A prefix that ends in a separator gets no second one.
      {"prefix ending in slash", "/snap/", {"/snap/a.txt"}, source / "a.txt", true},
      {"prefix ending in backslash", "C:\\src\\", {"c:/src/a.txt"}, source / "a.txt", true},
      // A path that cannot be made relative has no relative text; its full text is the prefix.
      {"unrelated path", "", {"other/*"}, "other/file.tmp", false},
      {"unrelated path by name", "", {"file.tmp"}, "other/file.tmp", true},
      {"name that is not UTF-8", "", {"*.tmp"}, source / std::string("caf\xff.tmp"), true},
  };
  for (const Case& c : cases) {
    DirectBackupOptions options;
    options.snapshotPath = c.snapshotPath;
    options.excludes = c.excludes;
    ExcludeFilterContext context{options, source, excludeFilterPrefix(options, source.native())};
    EXPECT_EQ(isExcluded(context, c.path), c.expected) << c.label;
  }
}

TEST(IsExcluded, BelowSourcePatternsNeverTouchTheSourceOrItsPath) {
  // A source that lies inside folders the patterns name.
  const std::filesystem::path source = "/tmp/build/tmp";
  struct Case {
    const char* label;
    std::vector<std::string> below;
    std::filesystem::path path;
    bool expected;
  };
  const Case cases[] = {
      {"folder pattern vs the source", {"*/build/*"}, source, false},
      {"name pattern vs the source", {"tmp"}, source, false},
      {"relative-text pattern vs the source", {"?"}, source, false},
      {"folder pattern vs the path above", {"*/build/*"}, source / "notes.txt", false},
      {"substring of the path above", {"build"}, source / "notes.txt", false},
      {"folder below the source", {"*/build/*"}, source / "app" / "build" / "out.o", true},
      {"folder at the top", {"build/*"}, source / "build" / "out.o", true},
      {"name below the source", {"*.tmp"}, source / "a" / "x.TMP", true},
      {"substring of a relative path", {"node_modules"}, source / "web" / "node_modules" / "x", true},
      {"blank pattern", {" "}, source / "x", false},
      {"name inside a longer name", {"Thumbs.db"}, source / "Thumbs.db.txt", false},
      {"folder name inside a longer one", {"node_modules"}, source / "my_node_modules" / "x", false},
      {"path whose last name is longer", {".local/share/Trash"}, source / ".local/share/Trashcan", false},
      {"run of whole names deeper down", {".cache/thumbnails"}, source / "me/.cache/thumbnails/a", true},
      {"unrelated path", {"*.tmp"}, "other/file.tmp", false},
  };
  for (const Case& c : cases) {
    DirectBackupOptions options;
    options.belowSourceExcludes = c.below;
    ExcludeFilterContext context{options, source, excludeFilterPrefix(options, source.native())};
    EXPECT_EQ(isExcluded(context, c.path), c.expected) << c.label;
  }
}

TEST(IsExcluded, FilterPrefixPrefersTheSnapshotPath) {
  DirectBackupOptions options;
  EXPECT_EQ(excludeFilterPrefix(options, "/home/me/Docs"), "/home/me/Docs");
  options.snapshotPath = "D:\\Shared";
  EXPECT_EQ(excludeFilterPrefix(options, "/home/me/Docs"), "D:\\Shared");
}

}  // namespace
}  // namespace brimlow
