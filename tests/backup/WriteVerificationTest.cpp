/*
 * Checks the read-back verification of freshly written pack and index files. The fixture builds a
 * pack in a temporary repository and keeps its id, path and recorded entries; the tests then
 * change either the file on disk or the expected entries and look at the resulting error. Packs
 * are compared with the records position by position, index entries by id. For both kinds the
 * stored bytes must hash to the file's id, so tests aimed at a later step store their bytes under
 * a matching hash.
 */
#include "backup/WriteVerification.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WriteVerificationTest : public ::testing::Test {
 protected:
  // The pack gets three blobs in the order data, tree, data, and the tests rely on those positions
  // in entries. The tree must stay at index 1, where retyping it to data makes a real difference.
  // flushPack has to come before unindexedPacks, which then lists this pack.
  void SetUp() override {
    repo.addBlob("data", test::toBytes("first blob"));
    repo.addBlob("tree", test::toBytes(R"({"nodes":[]})"), true);
    repo.addBlob("data", Bytes(3000, 'q'), true);
    packId = repo.flushPack();
    entries = repo.unindexedPacks().at(0).second;
    packFile = (dir.path() / "data" / packId.substr(0, 2) / packId).string();
  }

  // Stores `bytes` under their own hash in the index folder, as a writer would; returns the path.
  std::string storeNamed(const Bytes& bytes, std::string* id) {
    *id = sha256Hex(bytes);
    const std::string path = (dir.path() / "index" / *id).string();
    EXPECT_TRUE(writeFileAtomic(path, bytes).ok);
    return path;
  }

  // Encrypts with the repository's key and names the file by the hash of the encrypted bytes, so
  // the hash and decrypt steps pass and a test reaches the step after them.
  std::string storeEncrypted(const Bytes& plaintext, std::string* id) {
    auto encrypted = encryptResticBlob(plaintext, repo.key());
    EXPECT_TRUE(encrypted.ok);
    return storeNamed(encrypted.value, id);
  }

  // Builds an index entry from the record of a blob. The fifth field of PackBlobEntry is left out,
  // and the indexes still verify without it.
  static json blobJson(const PackBlobEntry& e) {
    return {{"id", e.id}, {"length", e.length}, {"offset", e.offset}, {"type", e.type}};
  }

  json packJson(const std::vector<json>& blobs) const {
    return {{"id", packId}, {"blobs", blobs}};
  }

  // Writes doc through the fixture, which returns the id it was stored under. File name, hash and
  // encryption therefore fit, and the verdict depends on the content of doc and on expected.
  VoidResult verifyIndexDocument(const json& doc, const std::vector<PackBlobEntry>& expected) {
    const std::string id = repo.writeEncryptedJson(RepositoryFileKind::Index, doc);
    return verifyWrittenIndex((dir.path() / "index" / id).string(), id, packId, repo.key(),
                              expected);
  }

  test::TempDir dir;
  test::TestRepository repo{dir.str()};
  std::string packId;
  std::string packFile;
  std::vector<PackBlobEntry> entries;
};

TEST_F(WriteVerificationTest, PackMatchingItsRecordsPasses) {
  EXPECT_TRUE(verifyWrittenPack(packFile, packId, repo.key(), entries).ok);
}

TEST_F(WriteVerificationTest, PackMismatchesAreReportedAtTheFirstDifference) {
  // Swapping the first two entries makes index 0 the first difference. The pack has three blobs,
  // so the shorter list gives expected=2 actual=3 and the count is reported rather than an entry.
  std::vector<PackBlobEntry> swapped = entries;
  std::swap(swapped[0], swapped[1]);
  std::vector<PackBlobEntry> shorter(entries.begin(), entries.end() - 1);
  std::vector<PackBlobEntry> longerLast = entries;
  longerLast[2].length += 1;
  std::vector<PackBlobEntry> retyped = entries;
  retyped[1].type = "data";

  struct Case {
    const char* name;
    std::vector<PackBlobEntry> expected;
    std::string message;
    std::string detailPrefix;
  };
  const std::vector<Case> cases = {
      {"blobs in another order", swapped, "Written pack entry mismatch", "idx=0 expected={id:"},
      {"one entry fewer", shorter, "Written pack entry count mismatch", "expected=2 actual=3"},
      {"a length differs", longerLast, "Written pack entry mismatch", "idx=2 "},
      {"a type differs", retyped, "Written pack entry mismatch", "idx=1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoidResult r = verifyWrittenPack(packFile, packId, repo.key(), c.expected);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, CorruptData);
    EXPECT_EQ(r.error.message, c.message);
    // rfind with position 0 can match at the start only, so this tests for a prefix.
    EXPECT_EQ(r.error.detail.rfind(c.detailPrefix, 0), 0u) << r.error.detail;
  }
}

TEST_F(WriteVerificationTest, DamagedOrUnreadablePackFilesFail) {
  // One byte flipped after writing.
  auto bytes = readFileBytes(packFile);
  ASSERT_TRUE(bytes.ok);
  Bytes flipped = bytes.value;
  // Byte 5 lies in the first blob, ahead of the header at the end of the pack, so the entries
  // would still match and it takes the hash to reveal the change.
  flipped[5] ^= 0x40;
  ASSERT_TRUE(writeFileAtomic(packFile, flipped).ok);
  VoidResult damaged = verifyWrittenPack(packFile, packId, repo.key(), entries);
  ASSERT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.error.message, "Written pack hash mismatch");
  EXPECT_EQ(damaged.error.detail, "expected=" + packId + " actual=" + sha256Hex(flipped));

  // Right name, but no header that decrypts.
  const Bytes garbage = test::toBytes("not a pack at all, just some bytes");
  const std::string garbageId = sha256Hex(garbage);
  const std::string garbageFile = (dir.path() / "data" / garbageId).string();
  ASSERT_TRUE(writeFileAtomic(garbageFile, garbage).ok);
  VoidResult unparsable = verifyWrittenPack(garbageFile, garbageId, repo.key(), entries);
  ASSERT_FALSE(unparsable.ok);
  EXPECT_EQ(unparsable.error.code, CorruptData);
  EXPECT_EQ(unparsable.error.message, "Written pack header parse failed");

  VoidResult missing =
      verifyWrittenPack((dir.path() / "data" / "gone").string(), packId, repo.key(), entries);
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, IoError);
}

TEST_F(WriteVerificationTest, EntryMismatchDetailShowsBothEntries) {
  const std::string id(64, 'a');
  // The fields are id, type, offset, length and a fifth number that does not appear in the text.
  PackBlobEntry expected{id, "data", 1024, 512, 0};
  PackBlobEntry actual{id, "tree", 1024, 512, 0};
  EXPECT_EQ(describeEntryMismatch(3, expected, actual),
            "idx=3 expected={id:" + id + " type:data off:1024 len:512} actual={id:" + id +
                " type:tree off:1024 len:512}");
}

// Blob entries are matched by id, in any order, and every expected entry needs one of its own.
TEST_F(WriteVerificationTest, IndexEntriesAreComparedAsExactSets) {
  const json b0 = blobJson(entries[0]);
  const json b1 = blobJson(entries[1]);
  const json b2 = blobJson(entries[2]);
  // A string offset is read as 0 instead of being refused, which the expected detail shows as
  // off:0. It is made from the second entry, whose true offset is not 0, so the mismatch is
  // certain.
  json offsetAsText = b1;
  offsetAsText["offset"] = std::to_string(entries[1].offset);
  json wrongLength = b2;
  wrongLength["length"] = entries[2].length + 1;
  // A float with the same whole value, such as 512.0 for 512, counts as equal.
  json floatOffset = b2;
  floatOffset["offset"] = static_cast<double>(entries[2].offset);
  std::vector<PackBlobEntry> upperCase = entries;
  for (char& ch : upperCase[0].id) ch = static_cast<char>(std::toupper(ch));
  // Holds a blob that the expected pack has too, so a check that ignored the pack id would mix
  // them up.
  const json otherPack = {{"id", std::string(64, 'f')}, {"blobs", json::array({b0})}};

  struct Case {
    const char* name;
    json document;
    std::vector<PackBlobEntry> expected;
    std::string message;  // empty: passes
    std::string detail;   // checked when not empty
  };
  // Several cases keep three blobs so that the count check passes and a later one decides. With
  // b0, b1, b1 the count is 3 against 3, and the second b1 is the duplicate. With b0 alone in the
  // first entry for the pack, 1 against 3 ends the check even though a complete entry follows.
  const std::vector<Case> cases = {
      {"same blobs in another order", {{"packs", {packJson({b2, b0, b1})}}}, entries, "", ""},
      {"expected id in upper case", {{"packs", {packJson({b0, b1, b2})}}}, upperCase, "", ""},
      {"float offset", {{"packs", {packJson({b0, b1, floatOffset})}}}, entries, "", ""},
      {"pack found after another pack", {{"packs", {otherPack, packJson({b0, b1, b2})}}},
       entries, "", ""},
      {"only the first entry of a pack counts",
       {{"packs", {packJson({b0, b1, b2}), packJson({b0})}}}, entries, "", ""},
      {"first entry of a pack is wrong", {{"packs", {packJson({b0}), packJson({b0, b1, b2})}}},
       entries, "Written index blob count mismatch",
       "pack=" + packId + " expected=3 actual=1"},
      {"one blob twice, another missing", {{"packs", {packJson({b0, b1, b1})}}}, entries,
       "Written index contains duplicate blob entry", "id=" + entries[1].id},
      {"offset as text", {{"packs", {packJson({b0, offsetAsText, b2})}}}, entries,
       "Written index blob entry mismatch",
       "id=" + entries[1].id + " expected={type:tree off:" + std::to_string(entries[1].offset) +
           " len:" + std::to_string(entries[1].length) + "} actual={type:tree off:0 len:" +
           std::to_string(entries[1].length) + "}"},
      {"length differs", {{"packs", {packJson({b0, b1, wrongLength})}}}, entries,
       "Written index blob entry mismatch", ""},
      {"unexpected blob", {{"packs", {packJson({b0, b1, blobJson({std::string(64, 'b'), "data", 0, 1, 0})})}}},
       entries, "Written index contains unexpected blob id", std::string(64, 'b')},
      {"non-object blob entry", {{"packs", {packJson({b0, b1, 7})}}}, entries,
       "Written index contains non-object blob entry", packId},
      {"pack missing", {{"packs", {otherPack}}}, entries,
       "Written index missing expected pack entry", packId},
      {"pack missing, nothing expected", {{"packs", json::array()}}, {}, "", ""},
      {"no packs array", {{"packs", json::object()}}, entries,
       "Written index missing packs array", ""},
      {"not an object", json::array({packJson({b0, b1, b2})}), entries,
       "Written index is not a JSON object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoidResult r = verifyIndexDocument(c.document, c.expected);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok) << r.error.message << " " << r.error.detail;
      continue;
    }
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, CorruptData);
    EXPECT_EQ(r.error.message, c.message);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error.detail, c.detail);
    }
  }
}

// The same bytes stored as data and as a tree in one pack are two entries with one id.
TEST_F(WriteVerificationTest, IndexHoldingOneIdAsDataAndAsTreePasses) {
  test::TempDir other;
  test::TestRepository twoTypes(other.str());
  const Bytes bytes = test::toBytes(R"({"nodes":[]})");
  twoTypes.addBlob("data", bytes);
  // The id is the hash of the content, so equal bytes give both blobs the same id, and it takes
  // type and offset to tell them apart.
  twoTypes.addBlob("tree", bytes);
  const std::string pack = twoTypes.flushPack();
  const auto expected = twoTypes.unindexedPacks().at(0).second;
  const std::string indexId = twoTypes.writeIndex();
  const std::string packPath = (other.path() / "data" / pack.substr(0, 2) / pack).string();
  const std::string indexPath = (other.path() / "index" / indexId).string();
  EXPECT_TRUE(verifyWrittenPack(packPath, pack, twoTypes.key(), expected).ok);
  VoidResult r = verifyWrittenIndex(indexPath, indexId, pack, twoTypes.key(), expected);
  EXPECT_TRUE(r.ok) << r.error.message << " " << r.error.detail;

  // Two data records now face one data and one tree entry in the index; matching by id alone would
  // let this pass.
  std::vector<PackBlobEntry> bothData = expected;
  bothData[1].type = "data";
  EXPECT_FALSE(verifyWrittenIndex(indexPath, indexId, pack, twoTypes.key(), bothData).ok);
}

// Walks through the decoding steps in order, each with a file that passes the steps before it:
// hash, decryption, envelope decoding, JSON parsing. A file that cannot be read comes last and
// gives IoError rather than CorruptData.
TEST_F(WriteVerificationTest, IndexFilesThatDoNotDecodeFail) {
  const std::string good = repo.writeEncryptedJson(
      RepositoryFileKind::Index,
      {{"packs",
        {packJson({blobJson(entries[0]), blobJson(entries[1]), blobJson(entries[2])})}}});
  const std::string goodPath = (dir.path() / "index" / good).string();
  ASSERT_TRUE(verifyWrittenIndex(goodPath, good, packId, repo.key(), entries).ok);

  auto stored = readFileBytes(goodPath);
  ASSERT_TRUE(stored.ok);
  Bytes flipped = stored.value;
  flipped.back() ^= 0x01;
  ASSERT_TRUE(writeFileAtomic(goodPath, flipped).ok);
  VoidResult damaged = verifyWrittenIndex(goodPath, good, packId, repo.key(), entries);
  ASSERT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.error.message, "Written index hash mismatch");
  EXPECT_EQ(damaged.error.detail, "expected=" + good + " actual=" + sha256Hex(flipped));

  std::string id;
  std::string path = storeNamed(test::toBytes("plain bytes, never encrypted, long enough"), &id);
  VoidResult undecryptable = verifyWrittenIndex(path, id, packId, repo.key(), entries);
  ASSERT_FALSE(undecryptable.ok);
  EXPECT_EQ(undecryptable.error.message, "Written index decrypt failed");

  // Encrypted correctly, but the first byte 0x07 starts neither a compressed envelope nor JSON
  // text.
  path = storeEncrypted(Bytes{0x07, 'x', 'y'}, &id);
  VoidResult undecodable = verifyWrittenIndex(path, id, packId, repo.key(), entries);
  ASSERT_FALSE(undecodable.ok);
  EXPECT_EQ(undecodable.error.message, "Written index decode failed");

  // Starts with a brace, so it is taken as plain JSON text without an envelope; the array closed
  // by a brace is what fails in the parser.
  path = storeEncrypted(test::toBytes("{\"packs\": [}"), &id);
  VoidResult notJson = verifyWrittenIndex(path, id, packId, repo.key(), entries);
  ASSERT_FALSE(notJson.ok);
  EXPECT_EQ(notJson.error.code, CorruptData);
  EXPECT_EQ(notJson.error.message, "Written index is not valid JSON");
  EXPECT_EQ(notJson.error.detail.rfind(id + ": ", 0), 0u);

  VoidResult missing = verifyWrittenIndex((dir.path() / "index" / "gone").string(), good,
                                          packId, repo.key(), entries);
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, IoError);
}

}  // namespace
}  // namespace brimlow
