// A repository made entirely by restic (init and two backups) must open through our own code:
// the key store unlocks it with the same password, and config, index files, snapshot files,
// pack headers and blobs decrypt and decode to exactly what restic itself reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobDecoding.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/MasterKey.h"
#include "core/PackFile.h"
#include "core/ResticKeyStore.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

// Not ASCII and with spaces: our key derivation must see the same UTF-8 bytes as restic's.
const char* const kPassword = "correct horse \xE2\x80\x93 b\xC3\xA4ttery staple";

std::string describe(const ResticError& e) {
  return "code=" + std::to_string(e.code) + " message='" + e.message + "' detail='" + e.detail +
         "'";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The file names of a folder's regular files, sorted.
std::vector<std::string> fileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return sorted(names);
}

// Every pack file under data/, by id.
std::map<std::string, fs::path> packFiles(const fs::path& repo) {
  std::map<std::string, fs::path> packs;
  for (const auto& entry : fs::recursive_directory_iterator(repo / "data")) {
    if (entry.is_regular_file()) packs[entry.path().filename().string()] = entry.path();
  }
  return packs;
}

class ResticReadInteropTest : public ::testing::Test {
 protected:
  // One repository for the whole suite: every case here only reads it, and each restic run
  // costs a key derivation.
  struct Shared {
    TempDir dir;
    fs::path repo;
    ResticPeer peer{kPassword};
    std::vector<std::string> snapshotIds;
    MasterKey key;
    std::string setupError;
  };

  static void SetUpTestSuite() {
    if (!ResticPeer::available()) return;  // each case then skips or fails in SetUp
    shared_ = new Shared();
    Shared& s = *shared_;
    s.repo = s.dir / "restic repo";
    FixtureTree tree = writeStandardFixture(s.dir / "source");

    if (auto r = s.peer.init(s.repo); !r.ok) {
      s.setupError = describe(r.error);
      return;
    }
    // First backup with restic's default compression: every blob compressed (41-byte header
    // entries, "uncompressed_length" in the index).
    auto first = s.peer.backup(s.repo, tree.root);
    if (!first.ok) {
      s.setupError = describe(first.error);
      return;
    }
    // Second backup of new content with compression off: its data blobs are stored plain
    // (37-byte header entries, no "uncompressed_length"), while its trees stay compressed.
    writeFile(tree.root / "added later.bin", toString(deterministicBytes(300000, 7)));
    auto second = s.peer.backup(s.repo, tree.root, {"--compression", "off"});
    if (!second.ok) {
      s.setupError = describe(second.error);
      return;
    }
    s.snapshotIds = {first.value, second.value};

    auto key = ResticKeyStore::unlockMasterKey((s.repo / "keys").string(), kPassword);
    if (!key.ok) {
      s.setupError = "our key store could not unlock restic's key: " + describe(key.error);
      return;
    }
    s.key = key.value;
  }

  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    ASSERT_NE(shared_, nullptr);
    ASSERT_TRUE(shared_->setupError.empty()) << shared_->setupError;
  }

  static const fs::path& repo() { return shared_->repo; }
  static const ResticPeer& peer() { return shared_->peer; }
  static const MasterKey& key() { return shared_->key; }

  // Read, decrypt, unwrap the payload envelope and parse, each step through our code.
  static ResticResult<nlohmann::json> decodeStoredJson(const fs::path& file) {
    const std::string name = file.filename().string();
    auto stored = readFileBytes(file.string());
    if (!stored.ok) return stored.error;
    auto plain = decryptResticBlob(stored.value, key());
    if (!plain.ok) return plain.error;
    auto text = decodeRepositoryJson(plain.value, name);
    if (!text.ok) return text.error;
    return parseJsonResult(text.value, "not JSON", name);
  }

  static Shared* shared_;
};

ResticReadInteropTest::Shared* ResticReadInteropTest::shared_ = nullptr;

TEST_F(ResticReadInteropTest, KeyStoreUnlocksResticsKeyWithTheSamePassword) {
  EXPECT_EQ(key().encryptionKey.size(), 32u);
  EXPECT_EQ(key().macKey.size(), 32u);
}

TEST_F(ResticReadInteropTest, WrongPasswordFailsWithThePasswordError) {
  auto r = ResticKeyStore::unlockMasterKey((repo() / "keys").string(), "correct horse");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, CorruptData);
  EXPECT_EQ(r.error.message, "The password does not open this repository");
}

TEST_F(ResticReadInteropTest, ConfigDecodesToResticsConfig) {
  auto ours = decodeStoredJson(repo() / "config");
  ASSERT_TRUE(ours.ok) << describe(ours.error);
  auto theirs = peer().catJson(repo(), {"config"});
  ASSERT_TRUE(theirs.ok) << describe(theirs.error);
  EXPECT_EQ(ours.value, theirs.value);
  EXPECT_EQ(ours.value.value("version", 0), 2);
}

TEST_F(ResticReadInteropTest, IndexFilesDecodeToResticsIndex) {
  auto listed = peer().list(repo(), "index");
  ASSERT_TRUE(listed.ok) << describe(listed.error);
  const std::vector<std::string> names = fileNames(repo() / "index");
  ASSERT_EQ(names, sorted(listed.value));
  ASSERT_FALSE(names.empty());

  for (const std::string& id : names) {
    SCOPED_TRACE("index " + id);
    auto stored = readFileBytes((repo() / "index" / id).string());
    ASSERT_TRUE(stored.ok) << describe(stored.error);
    EXPECT_EQ(sha256Hex(stored.value), id);  // named by the hash of its stored bytes
    auto ours = decodeStoredJson(repo() / "index" / id);
    ASSERT_TRUE(ours.ok) << describe(ours.error);
    auto theirs = peer().catJson(repo(), {"index", id});
    ASSERT_TRUE(theirs.ok) << describe(theirs.error);
    EXPECT_EQ(ours.value, theirs.value);
  }
}

TEST_F(ResticReadInteropTest, SnapshotFilesDecodeToResticsSnapshots) {
  auto listing = peer().snapshotsJson(repo());
  ASSERT_TRUE(listing.ok) << describe(listing.error);
  std::map<std::string, nlohmann::json> byId;
  for (const auto& s : listing.value) byId[s.at("id").get<std::string>()] = s;

  const std::vector<std::string> names = fileNames(repo() / "snapshots");
  ASSERT_EQ(names, sorted(shared_->snapshotIds));
  std::vector<std::string> listedIds;
  for (const auto& [id, doc] : byId) listedIds.push_back(id);
  ASSERT_EQ(names, listedIds);

  for (const std::string& id : names) {
    SCOPED_TRACE("snapshot " + id);
    auto ours = decodeStoredJson(repo() / "snapshots" / id);
    ASSERT_TRUE(ours.ok) << describe(ours.error);
    ASSERT_TRUE(ours.value.is_object());
    EXPECT_EQ(ours.value.value("tree", ""), byId[id].value("tree", ""));
    auto theirs = peer().catJson(repo(), {"snapshot", id});
    ASSERT_TRUE(theirs.ok) << describe(theirs.error);
    EXPECT_EQ(ours.value, theirs.value);
  }
}

// The index entries restic reports, grouped by pack, in the form our header reader returns.
std::map<std::string, std::vector<PackBlobEntry>> indexEntriesByPack(
    const ResticPeer& peer, const fs::path& repo, std::string* error) {
  std::map<std::string, std::vector<PackBlobEntry>> byPack;
  auto ids = peer.list(repo, "index");
  if (!ids.ok) {
    *error = describe(ids.error);
    return byPack;
  }
  for (const std::string& id : ids.value) {
    auto index = peer.catJson(repo, {"index", id});
    if (!index.ok) {
      *error = describe(index.error);
      return byPack;
    }
    for (const auto& pack : index.value.at("packs")) {
      auto& entries = byPack[pack.at("id").get<std::string>()];
      for (const auto& blob : pack.at("blobs")) {
        PackBlobEntry e;
        e.id = blob.at("id").get<std::string>();
        e.type = blob.at("type").get<std::string>();
        e.offset = blob.at("offset").get<uint64_t>();
        e.length = blob.at("length").get<uint64_t>();
        e.uncompressedLength = blob.value("uncompressed_length", 0u);
        entries.push_back(e);
      }
    }
  }
  for (auto& [pack, entries] : byPack) {
    std::sort(entries.begin(), entries.end(),
              [](const PackBlobEntry& a, const PackBlobEntry& b) { return a.offset < b.offset; });
  }
  return byPack;
}

TEST_F(ResticReadInteropTest, PackHeadersMatchResticsIndex) {
  std::string error;
  const auto expected = indexEntriesByPack(peer(), repo(), &error);
  ASSERT_TRUE(error.empty()) << error;
  const auto packs = packFiles(repo());

  auto listed = peer().list(repo(), "packs");
  ASSERT_TRUE(listed.ok) << describe(listed.error);
  std::vector<std::string> packIds;
  for (const auto& [id, path] : packs) packIds.push_back(id);
  ASSERT_EQ(packIds, sorted(listed.value));
  ASSERT_EQ(packs.size(), expected.size());

  bool sawCompressed = false, sawPlain = false, sawTree = false, sawData = false;
  for (const auto& [id, path] : packs) {
    SCOPED_TRACE("pack " + id);
    auto bytes = readFileBytes(path.string());
    ASSERT_TRUE(bytes.ok) << describe(bytes.error);
    EXPECT_EQ(sha256Hex(bytes.value), id);
    EXPECT_EQ(path.parent_path().filename().string(), id.substr(0, 2));

    auto entries = parsePackHeader(bytes.value, key(), id);
    ASSERT_TRUE(entries.ok) << describe(entries.error);
    ASSERT_EQ(expected.count(id), 1u) << "pack not in restic's index";
    EXPECT_EQ(entries.value, expected.at(id));
    for (const PackBlobEntry& e : entries.value) {
      (e.uncompressedLength ? sawCompressed : sawPlain) = true;
      (e.type == "tree" ? sawTree : sawData) = true;
    }
  }
  // The two backups were made so that both header entry forms and both blob types occur.
  EXPECT_TRUE(sawCompressed) << "no compressed blob in the fixture repository";
  EXPECT_TRUE(sawPlain) << "no uncompressed blob in the fixture repository";
  EXPECT_TRUE(sawTree && sawData);
}

TEST_F(ResticReadInteropTest, EveryBlobDecodesToItsId) {
  std::string error;
  const auto expected = indexEntriesByPack(peer(), repo(), &error);
  ASSERT_TRUE(error.empty()) << error;
  for (const auto& [id, path] : packFiles(repo())) {
    auto bytes = readFileBytes(path.string());
    ASSERT_TRUE(bytes.ok) << describe(bytes.error);
    ASSERT_EQ(expected.count(id), 1u) << "pack not in restic's index: " << id;
    for (const PackBlobEntry& e : expected.at(id)) {
      SCOPED_TRACE("pack " + id + " blob " + e.id);
      ASSERT_LE(e.offset + e.length, bytes.value.size());
      Bytes stored(bytes.value.begin() + static_cast<std::ptrdiff_t>(e.offset),
                   bytes.value.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
      auto plain = decodeBlob(key(), stored, e.id);
      ASSERT_TRUE(plain.ok) << describe(plain.error);
      if (e.uncompressedLength) {
        EXPECT_EQ(plain.value.size(), e.uncompressedLength);
      } else {
        EXPECT_EQ(plain.value.size(), e.length - 32);  // nonce and tag around the plaintext
      }
    }
  }
}

}  // namespace
}  // namespace brimlow::test
