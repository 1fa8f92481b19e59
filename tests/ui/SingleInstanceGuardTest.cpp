// The per-user instance lock: one holder at a time, released with its holder, and a lock file
// in a shared folder that is not the user's own regular file is never used.
#include <filesystem>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "ui/SingleInstanceGuard.h"

using brimlow::SingleInstanceGuard;
using Outcome = brimlow::SingleInstanceGuard::Outcome;

TEST(SingleInstanceGuard, OneHolderAtATimeAndFreeAgainAfterIt) {
  brimlow::test::TempDir dir;
  brimlow::test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str());
  EXPECT_EQ(SingleInstanceGuard::lockFilePath("BrimlowMain_v1"),
            dir.str() + "/BrimlowMain_v1.lock");

  auto first = std::make_unique<SingleInstanceGuard>();
  EXPECT_EQ(first->acquire("BrimlowMain_v1"), Outcome::First);
  // flock locks belong to the open file description, so a second open in this process
  // competes exactly as a second process would.
  SingleInstanceGuard second;
  EXPECT_EQ(second.acquire("BrimlowMain_v1"), Outcome::AlreadyRunning);
  SingleInstanceGuard otherKey;
  EXPECT_EQ(otherKey.acquire("SomethingElse"), Outcome::First);

  first.reset();
  SingleInstanceGuard third;
  EXPECT_EQ(third.acquire("BrimlowMain_v1"), Outcome::First);
}

TEST(SingleInstanceGuard, FallbackFolderRefusesALinkInPlaceOfTheLockFile) {
  brimlow::test::TempDir dir;
  brimlow::test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  brimlow::test::ScopedEnv tmp("TMPDIR", dir.str());
  const std::string path = SingleInstanceGuard::lockFilePath("Key");
  EXPECT_EQ(path, dir.str() + "/Key-" + std::to_string(::getuid()) + ".lock");

  std::filesystem::create_symlink(dir / "elsewhere", path);
  SingleInstanceGuard guard;
  EXPECT_EQ(guard.acquire("Key"), Outcome::Unavailable);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}
