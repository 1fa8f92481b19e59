#pragma once
// A private data folder (settings store, search database, protection key) for tests that build
// a real TaskService, and helpers to give it a repository with one source.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace brimlow::test {

class UiServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates a repository (engine's init) and a source folder with a few files, one with a
  // non-ASCII name and one of `bulkBytes` incompressible bytes, and stores both with the
  // password in the settings store.
  void storeRepositoryAndSource(size_t bulkBytes = 300000);

  std::string repoPath() const { return (dir_ / "repo").string(); }
  std::string sourcePath() const { return (dir_ / "Dokumente été").string(); }
  std::string dataPath() const { return (dir_ / "data").string(); }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> config_;
};

}  // namespace brimlow::test
