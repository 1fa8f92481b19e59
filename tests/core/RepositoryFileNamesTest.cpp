#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/RepositoryFileNames.h"

namespace brimlow {
namespace {

using Kind = RepositoryFileKind;

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RepositoryFileNames, EveryKindRoundTripsThroughItsPath) {
  struct Case {
    Kind kind;
    std::string expected;  // the path under "/r"
  };
  const Case cases[] = {
      {Kind::Config, "/r/config"},
      {Kind::Key, "/r/keys/" + kId},
      {Kind::Snapshot, "/r/snapshots/" + kId},
      {Kind::Index, "/r/index/" + kId},
      {Kind::Lock, "/r/locks/" + kId},
      {Kind::Pack, "/r/data/01/" + kId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string id = c.kind == Kind::Config ? "" : kId;
    const std::string path = repositoryFilePath("/r", c.kind, id);
    EXPECT_EQ(path, c.expected);
    EXPECT_EQ(repositoryFilePath("/r/", c.kind, id), c.expected) << "a trailing separator";
    EXPECT_EQ(parseRepositoryFilePath(path), (RepositoryFile{"/r", c.kind, id}));
    // The file lies in the folder of its kind (a pack in the subfolder of its first digits).
    const std::string folder = c.kind == Kind::Pack ? packFolder("/r", id)
                                                    : repositoryFolder("/r", c.kind);
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), folder);
  }
  // A relative repository keeps its spelling.
  EXPECT_EQ(parseRepositoryFilePath(lockFilePath("repo", kId)),
            (RepositoryFile{"repo", Kind::Lock, kId}));
  EXPECT_EQ(repositoryFolders("/r"), (std::vector<std::string>{"/r/data", "/r/index", "/r/keys",
                                                               "/r/locks", "/r/snapshots"}));
}

TEST(RepositoryFileNames, PathsThatNameNoRepositoryFile) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string cases[] = {
      "/r/locks/" + kId.substr(1),                      // too short for an object id
      "/r/locks/" + upper,                              // upper case is not an id
      atomicTempName(lockFilePath("/r", kId), 7),       // an interrupted write's leftover
      temporaryPackPath("/r", 7),                       // a pack still being written
      "/r/data/" + kId,                                 // a pack outside its subfolder
      "/r/data/ab/" + kId,                              // a pack in another one's subfolder
      "/r/other/" + kId,                                // a folder of no kind
      kId,                                              // a name without a folder
      "/r/config/",                                     // a folder, not the file
      recoveryMarkerPath("/r"),                         // ours, but no repository file
  };
  for (const std::string& path : cases) {
    EXPECT_EQ(parseRepositoryFilePath(path), std::nullopt) << path;
  }
  EXPECT_EQ(packFilePath("/r", "a"), "") << "no folder for an id shorter than two characters";
}

TEST(RepositoryFileNames, TemporaryNamesAreRecognisedAndUnique) {
  const std::string final = snapshotFilePath("/r", kId);
  const std::string first = atomicTempName(final, 1);
  EXPECT_EQ(first.rfind(final + ".tmp.", 0), 0u) << first;
  EXPECT_NE(first, atomicTempName(final, 2));
  EXPECT_TRUE(isAtomicTempName(std::filesystem::path(first).filename().string()));
  EXPECT_TRUE(isAtomicTempName(std::filesystem::path(temporaryPackPath("/r", 1)).filename()));
  EXPECT_EQ(std::filesystem::path(temporaryPackPath("/r", 1)).parent_path(), "/r/data");
  EXPECT_FALSE(isAtomicTempName(kId));
}

}  // namespace
}  // namespace brimlow
