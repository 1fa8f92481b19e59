// The engine's reads and listings go through the repository's file system: a disk that fails
// one of them makes the operation fail with a coded error naming the file or folder, rather
// than with an exception or a wrong answer.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using Step = test::FaultyFileSystem::Step;

// Builds one healthy repository, then runs each case against it through a file system that fails
// one kind of call on matching paths. The error of the failing operation must carry the code,
// message, path and cause given for that case.
TEST(EngineFileFaults, AFailedReadOrListingIsACodedErrorWithItsPath) {
  test::TempDir dir;
  test::TestRepository fixture(dir.str());
  const std::string blob = fixture.addBlob("data", test::toBytes("content"));
  const std::string pack = fixture.flushPack();
  const std::string index = fixture.writeIndex();
  const std::string snapshot =
      fixture.writeSnapshot({{"time", "2024-03-01T13:05:09Z"}, {"tree", std::string(64, 'a')}});
  // Details are compared as text, so the expected paths start from the canonical root, the same
  // spelling that is passed to open(). A temporary folder reached through a link would otherwise
  // give a second spelling.
  const fs::path root = fs::canonical(dir.path());
  // A pack lies in a folder named after the first two characters of its name, so a pack "ab12..."
  // is expected at data/ab/ab12...
  const std::string packPath = (root / "data" / pack.substr(0, 2) / pack).string();

  enum class Operation { Open, ListSnapshots, LoadSnapshot, LoadBlob, Lock };
  struct Case {
    const char* what;
    Step step;
    std::string pathPart;  // the calls on paths containing it fail
    Operation operation;
    const char* message;
    std::string detail;  // the start of the error's detail
  };
  // Open cases break something that open() itself needs. The others break only what the later call
  // needs, so open() has to succeed first.
  const Case cases[] = {
      {"config cannot be opened", Step::Open, "/config", Operation::Open, "Unable to open file",
       (root / "config").string()},
      {"index file cannot be read", Step::Read, "/index/", Operation::Open, "Failed to read file",
       (root / "index" / index).string()},
      {"index folder cannot be listed", Step::List, "/index", Operation::Open,
       "Failed to list repository index directory", (root / "index").string()},
      {"snapshot folder cannot be listed", Step::List, "/snapshots", Operation::ListSnapshots,
       "Failed to list snapshots", (root / "snapshots").string()},
      {"snapshot file cannot be read", Step::Read, "/snapshots/", Operation::LoadSnapshot,
       "Failed to read file", (root / "snapshots" / snapshot).string()},
      {"pack cannot be read", Step::Read, "/data/", Operation::LoadBlob, "Failed to read file",
       packPath},
      {"locks folder cannot be listed", Step::List, "/locks", Operation::Lock,
       "Failed to list repository locks", (root / "locks").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file system for each case starts its own failure count. It is declared before the
    // repository that works through it, so it is destroyed after it.
    test::FaultyFileSystem faulty(c.step, EIO, c.pathPart);
    ResticRepository repo(faulty);
    VoidResult opened = repo.open(root.string(), "secret");
    // For Open cases this is already the error under test; for the others the switch below
    // replaces it.
    ResticError error = opened.error;
    if (c.operation != Operation::Open) {
      ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
      switch (c.operation) {
        case Operation::ListSnapshots: error = repo.listSnapshots().error; break;
        case Operation::LoadSnapshot: error = repo.loadSnapshotObject(snapshot).error; break;
        case Operation::LoadBlob: error = repo.loadBlob(blob).error; break;
        case Operation::Lock: error = repo.acquireExclusiveRepoLock().error; break;
        // The check above rules this out; the label keeps the switch complete over the enum.
        case Operation::Open: break;
      }
    }
    // Without this, an error from some other cause could pass for the injected one.
    EXPECT_GT(faulty.failures(), 0) << "the failing call was made";
    EXPECT_EQ(error.code, IoError);
    EXPECT_EQ(error.message, c.message);
    // Only the start is compared, as more text may follow the path. If the detail is shorter than
    // expected, substr returns all of it and the comparison fails without throwing.
    EXPECT_EQ(error.detail.substr(0, c.detail.size()), c.detail) << error.detail;
    EXPECT_EQ(error.cause, platform::FileErrorKind::Other);
  }
}

// A lock file that cannot be read is not taken for gone: it may be a live writer's lock.
TEST(EngineFileFaults, AnUnreadableLockBlocksTheRepository) {
  test::TempDir dir;
  test::TestRepository fixture(dir.str());
  const std::string other =
      fixture.writeEncryptedJson(RepositoryFileKind::Lock, {{"hostname", "elsewhere"}});
  // The path names this one lock, and only opening it fails. The locks folder can still be listed,
  // so the lock is known to exist while its content stays unknown.
  test::FaultyFileSystem faulty(Step::Open, EIO, "/locks/" + other);
  ResticRepository repo(faulty);
  ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
  ResticResult<std::string> blocked = repo.acquireExclusiveRepoLock();
  ASSERT_FALSE(blocked.ok);
  // The code is Locked, not the IoError that a failed listing of the same folder gives in the test
  // above.
  EXPECT_EQ(blocked.error.code, Locked);
  EXPECT_EQ(blocked.error.message, "Repository appears to be locked");
  EXPECT_GT(faulty.failures(), 0);
}

}  // namespace
}  // namespace brimlow
