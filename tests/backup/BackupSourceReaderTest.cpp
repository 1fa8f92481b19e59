#include "backup/BackupSourceReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileMetadata.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

// The names of the folder in the order the walk takes them.
std::vector<std::string> listedNames(const fs::path& dir) {
  DirectoryListing listing;
  listSourceFolder(platform::FileSystem::real(), platform::FileMetadata::real(), -1, dir.string(),
                   &listing);
  EXPECT_EQ(listing.openError, 0);
  EXPECT_EQ(listing.readError, 0);
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

TEST(SourceListing, FoldersFirstThenCodeUnitOrder) {
  test::TempDir dir;
  fs::create_directory(dir / "m");
  test::writeFile(dir / "Z", "");
  test::writeFile(dir / "k", "");
  fs::create_directory(dir / "target");
  fs::create_symlink(dir / "target", dir / "alink");  // a link to a folder sorts with folders
  EXPECT_EQ(listedNames(dir.path()), (std::vector<std::string>{"alink", "m", "target", "Z", "k"}));
}

// Among more than 16 entries (where the library's sort stops using insertion sort), entries
// whose status cannot be read must still give one consistent order: they sort as files.
TEST(SourceListing, UnreadableEntriesSortAsFilesAmongMany) {
  test::TempDir dir;
  std::vector<std::string> folders, files;
  for (int i = 0; i < 12; ++i) {
    std::string d = "d" + std::to_string(10 + i);
    fs::create_directory(dir / d);
    folders.push_back(d);
    std::string f = "f" + std::to_string(10 + i);
    test::writeFile(dir / f, "");
    files.push_back(f);
  }
  fs::create_symlink(dir / "nowhere", dir / "e-dangling");
  fs::create_symlink(dir / "e-loop", dir / "e-loop");
  files.push_back("e-dangling");
  files.push_back("e-loop");
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = folders;
  expected.insert(expected.end(), files.begin(), files.end());
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(listedNames(dir.path()), expected);
  }
}

}  // namespace
}  // namespace brimlow
