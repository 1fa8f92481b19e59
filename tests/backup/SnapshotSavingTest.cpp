/*
 * Saves snapshot documents into a temporary repository and checks what ends up on disk. One saved
 * document is followed back step by step: the raw file bytes are hashed, decrypted with the
 * fixture's key and decoded to text, then the same id is read through the repository's own load
 * and list calls. The other tests save with the folder missing, with the repository unopened, with
 * text that is not UTF-8, and with a plain file in the folder's place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json sampleSnapshot() {
  return {{"time", "2024-03-01T14:05:09.1234560+01:00"},
          {"tree", std::string(64, 'a')},
          {"paths", {"/home/user/Documents"}},
          {"hostname", "host"},
          {"username", "user"},
          {"tags", json::array()},
          {"program_version", "brimlow 1.0"},
          {"summary", {{"data_blobs", 3}, {"tree_blobs", 1}}}};
}

// A missing folder gives an empty list, the same as an empty one. The order is whatever
// directory_iterator yields, so compare whole lists only when at most one name is expected.
std::vector<std::string> snapshotNames(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class SnapshotSavingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(repo.open(dir.str(), "secret").ok); }

  test::TempDir dir;
  // Declared after dir, because its initializer uses dir.str(); members are built in this order
  // and destroyed in reverse.
  test::TestRepository fixture{dir.str()};
  ResticRepository repo;
};

// Each save is a new snapshot: a fresh nonce gives new stored bytes and so a new id. The file
// is named by the hash of its bytes and reads back as the same document.
TEST_F(SnapshotSavingTest, SavedSnapshotIsStoredUnderItsHashAndReadsBack) {
  const json doc = sampleSnapshot();
  auto first = repo.saveSnapshot(doc);
  auto second = repo.saveSnapshot(doc);
  ASSERT_TRUE(first.ok && second.ok) << first.error.message;
  EXPECT_NE(first.value, second.value);
  EXPECT_TRUE(isObjectId(first.value));

  const fs::path file = dir.path() / "snapshots" / first.value;
  auto stored = readFileBytes(file.string());
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(sha256Hex(stored.value), first.value);
  auto plain = decryptResticBlob(stored.value, fixture.key());
  ASSERT_TRUE(plain.ok);
  ASSERT_FALSE(plain.value.empty());
  EXPECT_EQ(plain.value[0], 0x02);  // the compressed envelope of version 2
  auto text = decodeRepositoryJson(plain.value, first.value);
  ASSERT_TRUE(text.ok);
  // nlohmann::json keeps object keys sorted, so dump() of the same document gives the same text
  // and can be compared directly.
  EXPECT_EQ(test::toString(text.value), doc.dump());

  auto loaded = repo.loadSnapshotObject(first.value);
  ASSERT_TRUE(loaded.ok) << loaded.error.message;
  EXPECT_EQ(loaded.value, doc);
  auto listed = repo.listSnapshots();
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.size(), 2u);
}

TEST_F(SnapshotSavingTest, MissingSnapshotsFolderIsCreated) {
  fs::remove_all(dir.path() / "snapshots");
  auto saved = repo.saveSnapshot(sampleSnapshot());
  ASSERT_TRUE(saved.ok) << saved.error.message;
  // Comparing the whole list also shows that no temporary file is left beside the snapshot.
  EXPECT_EQ(snapshotNames(dir.path() / "snapshots"), std::vector<std::string>{saved.value});
}

TEST_F(SnapshotSavingTest, FailuresLeaveNoSnapshotFile) {
  ResticRepository unopened;
  auto notOpen = unopened.saveSnapshot(sampleSnapshot());
  ASSERT_FALSE(notOpen.ok);
  EXPECT_EQ(notOpen.error.code, IoError);
  EXPECT_EQ(notOpen.error.message, "Repository is not open");
  EXPECT_EQ(notOpen.error.detail, "");

  json invalid = sampleSnapshot();
  // The byte 0xff never occurs in UTF-8, and nlohmann's dump() throws on it by default; the save
  // has to come back as an error result instead.
  invalid["hostname"] = "not utf-8 \xff";
  auto refused = repo.saveSnapshot(invalid);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.code, CorruptData);
  EXPECT_TRUE(snapshotNames(dir.path() / "snapshots").empty());

  // A file where the folder should be.
  fs::remove_all(dir.path() / "snapshots");
  test::writeFile(dir.path() / "snapshots", "in the way");
  auto blocked = repo.saveSnapshot(sampleSnapshot());
  ASSERT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.error.code, IoError);
}

}  // namespace
}  // namespace brimlow
