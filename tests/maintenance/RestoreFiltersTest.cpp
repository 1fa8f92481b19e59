/*
 * Checks the textual side of choosing what to restore, without touching a file system: paths and
 * filters are brought to one normal form, a filter is matched against a path, and lists of
 * includes and excludes decide on a node.
 */
#include "maintenance/RestoreFilters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlow {
namespace {

// A normal path starts with one slash and ends without one, the root excepted.
// "/docs/./x/../a.txt/" loses ".", then "x" together with "..", then the last slash. A backslash
// separates nothing, so the ".." in "a\..\b" is part of a single name and takes no step up.
TEST(RestoreFiltersTest, NormalFormOfPathsAndFilters) {
  const struct {
    std::string text;
    std::string normal;
  } cases[] = {
      {"docs\\a.txt", "/docs\\a.txt"},
      {"a\\..\\b", "/a\\..\\b"},
      {"/docs/./x/../a.txt/", "/docs/a.txt"},
      {"", "/"},
      {"/", "/"},
      {"//docs//a.txt", "/docs/a.txt"},
      {"/docs/a.txt", "/docs/a.txt"},
      {"/Data/", "/Data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeRestoreFilterPath(c.text), c.normal) << "'" << c.text << "'";
  }
}

// Matching runs downwards by whole names: a filter covers its descendants, not its ancestors.
TEST(RestoreFiltersTest, FilterMatchesThePathAndWhatLiesBelowIt) {
  const struct {
    std::string path;
    std::string filter;
    bool matches;
  } cases[] = {
      {"/docs/a.txt", "/docs/a.txt", true},
      {"/docs/a.txt", "docs\\a.txt", false},  // "\" is a name character on both sides
      {"/a\\b", "/a", false},
      {"/a\\b", "/a\\b", true},
      {"/a\\b/c", "a\\b", true},
      {"/docs/a.txt", "/docs/a.txt/", true},
      {"/docs/a.txt", "/docs/./a.txt", true},
      {"/docs/a.txt", "/docs", true},
      {"/docs/a.txt", "/", true},
      {"/docs/a.txt", "", true},  // the empty filter is "/"
      {"/docs/a.txt", "/DOCS/a.txt", false},
      {"/Docs/a", "/docs", false},
      {"/docsx/a.txt", "/docs", false},  // a prefix of a name is not a folder
      {"/docs", "/docs/a.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoreFilterMatches(c.path, c.filter), c.matches)
        << c.path << " against " << c.filter;
  }
}

// An exclude decides first; after that an empty include list lets everything through. Otherwise
// the path must match an include or be a folder above one: with the include "/docs/a.txt", "/docs"
// is kept only when dir is true, so that a.txt has a folder to go into.
TEST(RestoreFiltersTest, ExcludesWinAndFoldersAboveAnIncludeAreKept) {
  using List = std::vector<std::string>;
  const struct {
    std::string path;
    bool dir;
    List includes;
    List excludes;
    bool selected;
  } cases[] = {
      {"/docs/a.txt", false, {}, {}, true},
      {"/docs", true, {"/docs/a.txt"}, {}, true},  // an include lies below it
      {"/docs/a.txt", false, {"/docs/a.txt"}, {}, true},
      {"/docs/b.txt", false, {"/docs/a.txt"}, {}, false},
      {"/other", true, {"/docs/a.txt"}, {}, false},
      {"/docs/a.txt", false, {"/docs/a.txt"}, {"/docs/a.txt"}, false},
      {"/docs/tmp", true, {"/docs"}, {"/docs/tmp"}, false},
      {"/docs/tmp/x", false, {"/docs"}, {"/docs/tmp"}, false},
      {"/docs/keep", false, {"/docs"}, {"/docs/tmp"}, true},
      {"/anything", false, {}, {""}, false},         // the empty exclude excludes everything
      {"/anything", false, {""}, {}, true},          // the empty include includes everything
      {"/docs", false, {"/docs/a.txt"}, {}, false},  // only folders are kept for what is below
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoreNodeSelected(c.path, c.dir, c.includes, c.excludes), c.selected) << c.path;
  }
}

}  // namespace
}  // namespace brimlow
