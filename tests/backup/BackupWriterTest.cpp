#include "backup/BackupWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/IndexText.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/PackFile.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"
#include "platform/FileSystem.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Bytes noise(size_t size, uint32_t seed) { return test::noiseBytes(size, seed); }

constexpr uint64_t kCryptoOverhead = 32;  // nonce + MAC

// The finished files below `dir` (with `temporary`, only the temporary ones: the file of a
// pack being written grows under a temporary name).
std::vector<fs::path> filesUnder(const fs::path& dir, bool temporary = false) {
  std::vector<fs::path> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() &&
        isAtomicTempName(entry.path().filename().string()) == temporary) {
      files.push_back(entry.path());
    }
  }
  return files;
}

json readIndexDocument(const fs::path& file, const MasterKey& key) {
  auto stored = readFileBytes(file.string());
  EXPECT_TRUE(stored.ok);
  auto plain = decryptResticBlob(stored.value, key);
  EXPECT_TRUE(plain.ok);
  auto text = decodeRepositoryJson(plain.value, "index");
  EXPECT_TRUE(text.ok);
  return json::parse(text.value.begin(), text.value.end());
}

// Writes whatever it is given with one byte changed, to show what read-back verification
// catches; only files whose path contains `marker` are touched.
class CorruptingFileSystem : public test::ForwardingFileSystem {
 public:
  explicit CorruptingFileSystem(std::string marker) : marker_(std::move(marker)) {}
  int createNewFile(const std::string& path,
                    std::unique_ptr<platform::WritableFile>* file,
                    platform::Sharing sharing) override {
    std::unique_ptr<platform::WritableFile> inner;
    if (int rc = platform::FileSystem::real().createNewFile(path, &inner, sharing); rc != 0) {
      return rc;
    }
    *file = std::make_unique<File>(std::move(inner),
                                   path.find(marker_) != std::string::npos);
    return 0;
  }

 private:
  class File : public platform::WritableFile {
   public:
    File(std::unique_ptr<platform::WritableFile> inner, bool corrupt)
        : inner_(std::move(inner)), corrupt_(corrupt) {}
    int append(const uint8_t* data, size_t size) override {
      if (!corrupt_ || size == 0) return inner_->append(data, size);
      Bytes copy(data, data + size);
      copy[size / 2] ^= 0x01;
      corrupt_ = false;
      return inner_->append(copy.data(), copy.size());
    }
    int sync() override { return inner_->sync(); }
    int close() override { return inner_->close(); }

   private:
    std::unique_ptr<platform::WritableFile> inner_;
    bool corrupt_;
  };
  std::string marker_;
};

// A second opened repository beside the fixture's, with a writer's result record, for
// comparing two writers or running a case in a folder of its own.
struct OtherRepository {
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  ResticRepository repo;
  DirectBackupResult result;
  explicit OtherRepository(platform::FileSystem& files = platform::FileSystem::real())
      : repo(files) {
    VoidResult opened = repo.open(dir.str(), "secret");
    EXPECT_TRUE(opened.ok) << opened.error.message;
  }
};

class BackupWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A fresh repository object over the folder, as the next backup would see it, whose file
  // calls go through `files`.
  void reopen(platform::FileSystem& files = platform::FileSystem::real()) {
    repo = std::make_unique<ResticRepository>(files);
    VoidResult opened = repo->open(dir.str(), "secret");
    ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
  }

  std::unique_ptr<BackupWriter> makeWriter(DirectBackupOptions options = {}) {
    return std::make_unique<BackupWriter>(*repo, std::move(options), result);
  }

  std::vector<fs::path> packFiles() const { return filesUnder(dir.path() / "data"); }
  std::vector<fs::path> indexFiles() const { return filesUnder(dir.path() / "index"); }

  std::vector<PackBlobEntry> parsePack(const std::string& packId) const {
    auto bytes = readFileBytes(repo->packPath(packId));
    EXPECT_TRUE(bytes.ok) << bytes.error.message;
    auto parsed = parsePackHeader(bytes.value, repo->masterKey, packId);
    EXPECT_TRUE(parsed.ok) << parsed.error.message << " " << parsed.error.detail;
    return parsed.value;
  }

  std::vector<BlobLocation> locations(const std::string& id) const {
    return repo->blobLocations(id);
  }

  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  std::unique_ptr<ResticRepository> repo;
  DirectBackupResult result;
};

// The index text written straight is the document's own dump: compressed and plain entries,
// no entries, large numbers, and ids of other writers that need escaping.
TEST(IndexPackText, IsTheDumpOfTheDocument) {
  const std::string hexId(64, 'a');
  const std::vector<std::pair<std::string, std::vector<PackBlobEntry>>> packs = {
      {hexId, {}},
      {hexId,
       {{std::string(64, '1'), "data", 0, 1234, 0},
        {std::string(64, '2'), "tree", 1234, 77, 4000000000u},
        {std::string(64, '3'), "data", 18446744073709551615ull, 1, 1}}},
      {"quote\" \\ tab\t \u00e9 \x01", {{"ctl\x1f\"", "data", 5, 6, 7}}},
  };
  for (const auto& [packId, entries] : packs) {
    std::string text = "prefix";
    appendIndexPackText(text, packId, entries);
    EXPECT_EQ(text, "prefix" + indexPackJson(packId, entries).dump());
  }
}

// The index file made one pack at a time holds the text indexFileText makes, compressed from
// version 2 on and plain before: one pack, packs with and without blobs, and a pack whose text
// is larger than the encoder's output block.
TEST(IndexFileEncoding, HoldsTheIndexTextOfThePacksAdded) {
  auto pack = [](size_t blobs, uint32_t seed) {
    PendingIndexEntry entry;
    entry.packId = sha256Hex(noise(8, seed));
    for (size_t i = 0; i < blobs; ++i) {
      entry.entries.push_back({sha256Hex(noise(8, seed * 1000 + static_cast<uint32_t>(i))),
                               i % 2 == 0 ? "data" : "tree", i * 100, 100,
                               static_cast<uint32_t>(i % 3 == 0 ? 0 : 150 + i)});
    }
    return entry;
  };
  const std::vector<std::pair<const char*, std::vector<PendingIndexEntry>>> cases = {
      {"one pack", {pack(3, 1)}},
      {"packs with and without blobs", {pack(2, 1), pack(0, 2), pack(5, 3), pack(1, 4)}},
      {"a pack larger than an output block", {pack(4000, 5), pack(2, 6)}},
  };
  for (const auto& [name, packs] : cases) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(std::string(name) + ", version " + std::to_string(version));
      IndexFileEncoder encoder(version);
      for (size_t i = 0; i < packs.size(); ++i) {
        encoder.addPack(packs[i]);
        EXPECT_EQ(encoder.packCount(), i + 1);
      }
      const Bytes stored = encoder.finish(packs);
      const std::string expected = indexFileText(packs);
      if (version == 1) {
        EXPECT_EQ(std::string(stored.begin(), stored.end()), expected);
        continue;
      }
      ASSERT_FALSE(stored.empty());
      EXPECT_EQ(stored[0], 0x02);
      auto text = decodeRepositoryJson(stored, "index");
      ASSERT_TRUE(text.ok) << text.error.detail;
      EXPECT_EQ(std::string(text.value.begin(), text.value.end()), expected);
    }
  }
}

TEST_F(BackupWriterTest, DefaultTargetsApplyWhenOptionsLeaveThemZero) {
  auto writer = makeWriter();
  EXPECT_EQ(writer->dataPack().targetSize, 16777216u);
  EXPECT_EQ(writer->treePack().targetSize, 4194304u);
  DirectBackupOptions sized;
  sized.dataPackSize = 1000;
  sized.treePackSize = 2000;
  auto custom = makeWriter(sized);
  EXPECT_EQ(custom->dataPack().targetSize, 1000u);
  EXPECT_EQ(custom->treePack().targetSize, 2000u);
}

TEST_F(BackupWriterTest, SameBlobTwiceIsStoredOnceAndRoutedByType) {
  auto writer = makeWriter();
  const Bytes chunk = noise(1000, 1);
  bool present = true;
  auto first = writer->saveBlob(chunk, "data", &present);
  ASSERT_TRUE(first.ok);
  EXPECT_FALSE(present);
  EXPECT_EQ(first.value, sha256Hex(chunk));
  const size_t bodySize = writer->dataPack().bodySize;

  auto second = writer->saveBlob(chunk, "data", &present);
  ASSERT_TRUE(second.ok);
  EXPECT_TRUE(present);
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(writer->dataPack().blobs.size(), 1u);
  EXPECT_EQ(writer->dataPack().bodySize, bodySize);
  EXPECT_TRUE(writer->treePack().empty());

  auto tree = writer->saveBlob(test::toBytes(R"({"nodes":[]})"), "tree", &present);
  ASSERT_TRUE(tree.ok);
  EXPECT_EQ(writer->treePack().blobs.size(), 1u);
  EXPECT_EQ(writer->treePack().blobs[0].type, "tree");

  auto invalid = writer->saveBlob(chunk, "Data", &present);
  ASSERT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.error.code, InvalidArgument);
  EXPECT_EQ(invalid.error.message, "Invalid blob type");
  EXPECT_EQ(invalid.error.detail, "Data");
  EXPECT_FALSE(present);
}

// The pack is written only when the next blob would make it pass its target; reaching the
// target exactly keeps it open.
TEST_F(BackupWriterTest, PackIsFlushedOnlyWhenTheNextBlobWouldPassTheTarget) {
  struct Case {
    const char* name;
    int64_t targetDelta;  // target = two stored blobs + delta
    size_t packsWritten;
    size_t pendingAfter;
  };
  const Case cases[] = {
      {"exactly the target", 0, 0, 2},
      {"one byte short", -1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir other;
    test::TestRepository otherFixture(other.str());
    ResticRepository r;
    ASSERT_TRUE(r.open(other.str(), "secret").ok);
    DirectBackupResult res;
    DirectBackupOptions options;
    options.dataPackSize = static_cast<uint64_t>(2 * (1000 + kCryptoOverhead) + c.targetDelta);
    BackupWriter writer(r, options, res);
    bool present = false;
    auto a = writer.saveBlob(noise(1000, 10), "data", &present);
    auto b = writer.saveBlob(noise(1000, 11), "data", &present);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(filesUnder(other.path() / "data").size(), c.packsWritten);
    EXPECT_EQ(writer.dataPack().blobs.size(), c.pendingAfter);
    EXPECT_EQ(writer.dataPack().blobs.back().id, b.value);
    EXPECT_EQ(writer.dataPack().blobs.front().offset, 0u);
    EXPECT_EQ(writer.indexQueue().size(), c.packsWritten);
  }
}

TEST_F(BackupWriterTest, OversizedFirstBlobTakesAnEmptyPackAndTheNextOneFlushesIt) {
  DirectBackupOptions options;
  options.dataPackSize = 100;
  auto writer = makeWriter(options);
  bool present = false;
  auto big = writer->saveBlob(noise(5000, 2), "data", &present);
  ASSERT_TRUE(big.ok);
  EXPECT_TRUE(packFiles().empty());
  EXPECT_EQ(writer->dataPack().bodySize, 5000 + kCryptoOverhead);

  auto next = writer->saveBlob(noise(10, 3), "data", &present);
  ASSERT_TRUE(next.ok);
  ASSERT_EQ(packFiles().size(), 1u);
  ASSERT_EQ(writer->dataPack().blobs.size(), 1u);
  EXPECT_EQ(writer->dataPack().blobs[0].id, next.value);
  ASSERT_EQ(writer->indexQueue().size(), 1u);
  const auto& entries = writer->indexQueue()[0].entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, big.value);
}

TEST_F(BackupWriterTest, EmptyFlushesWriteNothing) {
  auto writer = makeWriter();
  EXPECT_TRUE(writer->flushPack(writer->dataPack()).ok);
  EXPECT_TRUE(writer->flushPack(writer->treePack()).ok);
  EXPECT_TRUE(writer->flushIndex().ok);
  EXPECT_TRUE(packFiles().empty());
  EXPECT_TRUE(indexFiles().empty());
}

// 33 packs: the 32nd writes an index of 32 packs by itself, the final flushes one of 1.
TEST_F(BackupWriterTest, ThirtyTwoPacksMakeOneIndexFile) {
  DirectBackupOptions options;
  options.dataPackSize = 1;  // every blob after the first flushes the pack before it
  auto writer = makeWriter(options);
  std::vector<std::string> ids;
  bool present = false;
  for (uint32_t i = 0; i < 33; ++i) {
    auto saved = writer->saveBlob(noise(100, 100 + i), "data", &present);
    ASSERT_TRUE(saved.ok);
    ids.push_back(saved.value);
  }
  EXPECT_EQ(packFiles().size(), 32u);
  ASSERT_EQ(indexFiles().size(), 1u);
  EXPECT_TRUE(writer->indexQueue().empty());

  const fs::path firstIndex = indexFiles()[0];
  ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
  ASSERT_TRUE(writer->flushIndex().ok);
  EXPECT_EQ(packFiles().size(), 33u);
  ASSERT_EQ(indexFiles().size(), 2u);

  size_t packsListed = 0;
  std::set<std::string> blobsListed;
  for (const fs::path& file : indexFiles()) {
    const json doc = readIndexDocument(file, repo->masterKey);
    const size_t packs = doc.at("packs").size();
    EXPECT_EQ(packs, file == firstIndex ? 32u : 1u);
    packsListed += packs;
    for (const json& pack : doc.at("packs")) {
      for (const json& blob : pack.at("blobs")) blobsListed.insert(blob.at("id"));
    }
    const std::string name = file.filename().string();
    ASSERT_TRUE(repo->viewIndex()->hasIndexFile(name));
    EXPECT_EQ(repo->viewIndex()->idsOfIndexFile(name).size(), packs);
  }
  EXPECT_EQ(packsListed, 33u);
  EXPECT_EQ(blobsListed, std::set<std::string>(ids.begin(), ids.end()));
}

// Packs of many small blobs write an index file once they hold 50,000 blobs, long before 32
// packs: the index text of 32 such packs would be in memory three times over while written.
TEST_F(BackupWriterTest, PacksOfManyBlobsMakeAnIndexFileEveryFiftyThousandBlobs) {
  constexpr size_t kBlobs = 70000;
  constexpr size_t kPerPack = 20000;
  DirectBackupOptions options;
  options.dataPackSize = 72 * kPerPack;  // 40 bytes of noise stored in 72
  auto writer = makeWriter(options);
  bool present = false;
  for (uint32_t i = 0; i < kBlobs; ++i) {
    ASSERT_TRUE(writer->saveBlob(noise(40, 1000 + i), "data", &present).ok);
  }
  const std::vector<fs::path> early = indexFiles();
  ASSERT_EQ(early.size(), 1u);
  ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
  ASSERT_TRUE(writer->flushIndex().ok);
  ASSERT_EQ(indexFiles().size(), 2u);

  std::set<std::string> blobsListed;
  for (const fs::path& file : indexFiles()) {
    const json doc = readIndexDocument(file, repo->masterKey);
    size_t blobs = 0;
    for (const json& pack : doc.at("packs")) {
      blobs += pack.at("blobs").size();
      for (const json& blob : pack.at("blobs")) blobsListed.insert(blob.at("id"));
    }
    if (file == early[0]) {
      EXPECT_GE(blobs, BackupWriter::kBlobsPerIndex);
      EXPECT_LT(blobs, BackupWriter::kBlobsPerIndex + kPerPack + 1);
      EXPECT_LT(doc.at("packs").size(), BackupWriter::kPacksPerIndex);
    }
  }
  EXPECT_EQ(blobsListed.size(), kBlobs);
}

// What a flush writes: the pack header lists exactly the recorded entries, the index entry
// carries the plaintext size of compressed blobs (and only of those), the in-memory index
// knows every blob, and each reads back at once, before any index file exists.
TEST_F(BackupWriterTest, FlushedPackMatchesItsRecordsAndReadsBackAtOnce) {
  auto writer = makeWriter();
  const Bytes random = noise(3000, 4);
  const Bytes compressible(20000, 'c');
  std::string nodes;
  for (int i = 0; i < 20; ++i) nodes += (i ? "," : "") + std::string(R"({"name":"x","type":"file"})");
  const Bytes treeText = test::toBytes(R"({"nodes":[)" + nodes + "]}");
  bool present = false;
  auto a = writer->addBlob(writer->dataPack(), random, "data", &present);
  auto b = writer->addBlob(writer->dataPack(), compressible, "data", &present);
  auto t = writer->addBlob(writer->dataPack(), treeText, "tree", &present);
  ASSERT_TRUE(a.ok && b.ok && t.ok);
  ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
  EXPECT_TRUE(writer->dataPack().empty());
  EXPECT_EQ(writer->dataPack().bodySize, 0u);
  EXPECT_TRUE(writer->dataPack().positions.empty());
  EXPECT_EQ(packFiles().size(), 1u);  // the pack's file, and no temporary one
  EXPECT_TRUE(indexFiles().empty());

  ASSERT_EQ(writer->indexQueue().size(), 1u);
  const PendingIndexEntry entry = writer->indexQueue()[0];
  ASSERT_EQ(packFiles().size(), 1u);
  EXPECT_EQ(packFiles()[0].filename().string(), entry.packId);
  EXPECT_EQ(packFiles()[0].parent_path().filename().string(), entry.packId.substr(0, 2));
  EXPECT_EQ(parsePack(entry.packId), entry.entries);
  ASSERT_EQ(entry.entries.size(), 3u);
  EXPECT_EQ(entry.entries[0].uncompressedLength, 0u);
  EXPECT_EQ(entry.entries[1].uncompressedLength, compressible.size());
  EXPECT_EQ(entry.entries[2].uncompressedLength, treeText.size());
  EXPECT_EQ(entry.entries[2].type, "tree");

  for (const PackBlobEntry& e : entry.entries) {
    const std::vector<BlobLocation> where = locations(e.id);
    ASSERT_EQ(where.size(), 1u);
    EXPECT_EQ(where[0], (BlobLocation{entry.packId, e.offset, e.length, e.type,
                                      e.uncompressedLength}));
  }
  EXPECT_EQ(repo->loadBlob(a.value).value, random);
  EXPECT_EQ(repo->loadBlob(b.value).value, compressible);
  EXPECT_EQ(repo->loadBlob(t.value).value, treeText);

  ASSERT_TRUE(writer->flushIndex().ok);
  ASSERT_EQ(indexFiles().size(), 1u);
  const json doc = readIndexDocument(indexFiles()[0], repo->masterKey);
  ASSERT_EQ(doc.size(), 1u);
  const json& pack = doc.at("packs").at(0);
  EXPECT_EQ(pack.size(), 2u);
  EXPECT_EQ(pack.at("id"), entry.packId);
  ASSERT_EQ(pack.at("blobs").size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const json& blob = pack.at("blobs").at(i);
    const PackBlobEntry& e = entry.entries[i];
    json want = {{"id", e.id}, {"length", e.length}, {"offset", e.offset}, {"type", e.type}};
    if (e.uncompressedLength != 0) want["uncompressed_length"] = e.uncompressedLength;
    EXPECT_EQ(blob, want) << i;
  }
  EXPECT_EQ(repo->viewIndex()->idsOfIndexFile(indexFiles()[0].filename().string()),
            (std::set<std::string>{a.value, b.value, t.value}));

  // A later repository object finds everything through the index file alone.
  reopen();
  EXPECT_EQ(repo->loadBlob(b.value).value, compressible);
  EXPECT_EQ(locations(b.value).at(0).uncompressedLength, compressible.size());
}

TEST_F(BackupWriterTest, BlobsAlreadyIndexedOrJustPackedAreNotStoredAgain) {
  const Bytes old = noise(500, 5);
  fixture.addBlob("data", old);
  fixture.flushPack();
  fixture.writeIndex();
  reopen();

  auto writer = makeWriter();
  bool present = false;
  auto again = writer->saveBlob(old, "data", &present);
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(present);
  EXPECT_TRUE(writer->dataPack().empty());

  // A blob of a pack written earlier in this backup counts as present too.
  const Bytes fresh = noise(500, 6);
  ASSERT_TRUE(writer->saveBlob(fresh, "data", &present).ok);
  EXPECT_FALSE(present);
  ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
  ASSERT_TRUE(writer->saveBlob(fresh, "data", &present).ok);
  EXPECT_TRUE(present);
  EXPECT_TRUE(writer->dataPack().empty());
}

// The same bytes as data and as a tree are two blobs. A user file whose content is an empty
// tree document must be stored as data, not refused.
TEST_F(BackupWriterTest, BlobsAreIdentifiedByIdAndType) {
  const Bytes bytes = test::toBytes(R"({"nodes":[]})");
  const std::string id = sha256Hex(bytes);
  struct Case {
    const char* name;
    std::vector<std::string> indexedAs;
    std::string saveAs;
    bool expectPresent;
  };
  const Case cases[] = {
      {"indexed as tree, saved as data", {"tree"}, "data", false},
      {"indexed as data, saved as tree", {"data"}, "tree", false},
      {"indexed as both, saved as data", {"tree", "data"}, "data", true},
      {"indexed as both, saved as tree", {"tree", "data"}, "tree", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir other;
    test::TestRepository otherFixture(other.str());
    for (const std::string& type : c.indexedAs) otherFixture.addBlob(type, bytes);
    otherFixture.flushPack();
    otherFixture.writeIndex();
    ResticRepository r;
    ASSERT_TRUE(r.open(other.str(), "secret").ok);
    DirectBackupResult res;
    BackupWriter writer(r, {}, res);
    bool present = !c.expectPresent;
    auto saved = writer.saveBlob(bytes, c.saveAs, &present);
    ASSERT_TRUE(saved.ok) << saved.error.message;
    EXPECT_EQ(saved.value, id);
    EXPECT_EQ(present, c.expectPresent);
    if (c.expectPresent) continue;
    ASSERT_TRUE(writer.flushPack(c.saveAs == "data" ? writer.dataPack() : writer.treePack()).ok);
    const std::vector<BlobLocation>& where = r.blobLocations(id);
    ASSERT_EQ(where.size(), 2u);
    EXPECT_EQ(where[1].type, c.saveAs);
    EXPECT_EQ(r.loadBlob(id).value, bytes);
  }

  // One pending pack holds the id once per type.
  auto writer = makeWriter();
  bool present = false;
  ASSERT_TRUE(writer->addBlob(writer->dataPack(), bytes, "data", &present).ok);
  ASSERT_TRUE(writer->addBlob(writer->dataPack(), bytes, "tree", &present).ok);
  EXPECT_FALSE(present);
  ASSERT_TRUE(writer->addBlob(writer->dataPack(), bytes, "tree", &present).ok);
  EXPECT_TRUE(present);
  ASSERT_EQ(writer->dataPack().blobs.size(), 2u);
  ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
  const auto entries = parsePack(writer->indexQueue().at(0).packId);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, "data");
  EXPECT_EQ(entries[1].type, "tree");
  EXPECT_EQ(entries[0].id, entries[1].id);
}

// A pack whose file cannot be completed, at any step of writing it, fails the writer for good:
// nothing of it reaches the in-memory index or the index queue, neither a pack file nor a
// temporary file is left, and every later add and flush fails too (a pack file half written
// cannot be mended, and the backup fails anyway).
TEST_F(BackupWriterTest, FailedPackWriteFailsTheWriterAndRecordsNothing) {
  using Step = test::FaultyFileSystem::Step;
  for (Step step : {Step::Create, Step::Append, Step::Sync, Step::Close, Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    test::FaultyFileSystem failing(step, ENOSPC);
    reopen(failing);
    auto writer = makeWriter();
    bool present = false;
    auto saved = writer->saveBlob(noise(2000, 7), "data", &present);
    VoidResult flushed = saved.ok ? writer->flushPack(writer->dataPack()) : saved.error;
    ASSERT_FALSE(flushed.ok);
    EXPECT_EQ(flushed.error.code, IoError);
    EXPECT_NE(flushed.error.detail.find("No space left on device"), std::string::npos)
        << flushed.error.detail;
    EXPECT_TRUE(writer->indexQueue().empty());
    EXPECT_TRUE(locations(sha256Hex(noise(2000, 7))).empty());
    EXPECT_TRUE(packFiles().empty());
    EXPECT_TRUE(filesUnder(dir.path() / "data", true).empty());

    failing.setStep(test::FaultyFileSystem::Step::None);
    EXPECT_FALSE(writer->saveBlob(noise(3000, 8), "data", &present).ok);
    EXPECT_FALSE(writer->flushPack(writer->dataPack()).ok);
    EXPECT_FALSE(writer->flushIndex().ok);
    EXPECT_TRUE(packFiles().empty());
    EXPECT_TRUE(indexFiles().empty());
    writer.reset();
    reopen();
  }
}

TEST_F(BackupWriterTest, FailedIndexWriteKeepsTheQueueForTheNextAttempt) {
  test::FaultyFileSystem failing(test::FaultyFileSystem::Step::None, EIO);
  reopen(failing);
  auto writer = makeWriter();
  bool present = false;
  auto saved = writer->saveBlob(noise(2000, 7), "data", &present);
  ASSERT_TRUE(saved.ok);
  ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
  EXPECT_EQ(packFiles().size(), 1u);
  EXPECT_EQ(repo->loadBlob(saved.value).value, noise(2000, 7));

  // A failed index write keeps the queue for the next attempt.
  failing.setStep(test::FaultyFileSystem::Step::Rename);
  VoidResult indexed = writer->flushIndex();
  ASSERT_FALSE(indexed.ok);
  EXPECT_EQ(indexed.error.code, IoError);
  EXPECT_EQ(writer->indexQueue().size(), 1u);
  EXPECT_EQ(repo->viewIndex()->indexFileCount(), 0u);
  EXPECT_TRUE(indexFiles().empty());
  failing.setStep(test::FaultyFileSystem::Step::None);
  ASSERT_TRUE(writer->flushIndex().ok);
  EXPECT_EQ(indexFiles().size(), 1u);
  EXPECT_TRUE(writer->indexQueue().empty());
}

// A file damaged on its way to disk is caught by read-back verification, before its blobs are
// recorded anywhere; without verification nothing is read back.
TEST_F(BackupWriterTest, VerificationCatchesFilesDamagedOnTheWayToDisk) {
  struct Case {
    const char* name;
    const char* damaged;  // folder whose files are damaged
    bool verify;
    const char* message;  // nullptr: the flushes succeed
  };
  const Case cases[] = {
      {"pack, verified", "/data/", true, "Written pack hash mismatch"},
      {"index, verified", "/index/", true, "Written index hash mismatch"},
      {"pack, not verified", "/data/", false, nullptr},
      {"index, not verified", "/index/", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir other;
    test::TestRepository otherFixture(other.str());
    CorruptingFileSystem damaging(c.damaged);
    ResticRepository r(damaging);
    ASSERT_TRUE(r.open(other.str(), "secret").ok);
    DirectBackupResult res;
    DirectBackupOptions options;
    options.verifyWrites = c.verify;
    BackupWriter writer(r, options, res);
    bool present = false;
    auto saved = writer.saveBlob(noise(1500, 8), "data", &present);
    ASSERT_TRUE(saved.ok);
    VoidResult pack = writer.flushPack(writer.dataPack());
    VoidResult index = pack.ok ? writer.flushIndex() : pack;
    if (c.message == nullptr) {
      EXPECT_TRUE(pack.ok && index.ok);
      continue;
    }
    const VoidResult& failed = pack.ok ? index : pack;
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error.code, CorruptData);
    EXPECT_EQ(failed.error.message, c.message);
    if (!pack.ok) {
      EXPECT_EQ(writer.dataPack().blobs.size(), 1u);
      EXPECT_TRUE(r.blobLocations(saved.value).empty());
      EXPECT_TRUE(writer.indexQueue().empty());
    } else {
      EXPECT_EQ(writer.indexQueue().size(), 1u);
      EXPECT_EQ(r.viewIndex()->indexFileCount(), 0u);
    }
  }
}

TEST_F(BackupWriterTest, TreeLargerThanTheReaderAcceptsIsRefused) {
  auto writer = makeWriter();
  writer->setTreeSizeLimitForTesting(64);
  bool present = false;
  const Bytes small = test::toBytes(R"({"nodes":[]})");
  EXPECT_TRUE(writer->saveBlob(small, "tree", &present).ok);
  const Bytes big = test::toBytes(R"({"nodes":[{"name":")" + std::string(100, 'n') + R"("}]})");
  auto refused = writer->saveBlob(big, "tree", &present);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.code, CorruptData);
  EXPECT_EQ(writer->treePack().blobs.size(), 1u);
  // Data blobs are cut by the chunker long before any such size and are not affected.
  EXPECT_TRUE(writer->saveBlob(big, "data", &present).ok);
}

// Preparing on several threads and committing in order stores exactly what the one-call form
// stores: same blobs, same order, same offsets and lengths, same flags.
TEST_F(BackupWriterTest, PreparedBlobsCommittedInOrderMatchTheSequentialWriter) {
  std::vector<Bytes> plaintexts;
  for (uint32_t i = 0; i < 12; ++i) {
    plaintexts.push_back(i % 3 == 0 ? Bytes(4000 + i, static_cast<uint8_t>(i)) : noise(3000, i));
  }
  plaintexts.push_back(plaintexts[1]);  // a repeat

  DirectBackupOptions options;
  options.dataPackSize = 12000;
  OtherRepository other;
  BackupWriter sequential(other.repo, options, other.result);
  std::vector<bool> sequentialFlags;
  for (const Bytes& p : plaintexts) {
    bool present = false;
    ASSERT_TRUE(sequential.saveBlob(p, "data", &present).ok);
    sequentialFlags.push_back(present);
  }

  auto pipelined = makeWriter(options);
  std::vector<ResticResult<PreparedBlob>> prepared(plaintexts.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < plaintexts.size(); i = next++) {
        prepared[i] = pipelined->prepareBlob(plaintexts[i], "data");
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::vector<bool> pipelinedFlags;
  for (auto& p : prepared) {
    ASSERT_TRUE(p.ok);
    bool present = false;
    ASSERT_TRUE(pipelined->commitPreparedBlob(std::move(p.value), &present).ok);
    pipelinedFlags.push_back(present);
  }

  EXPECT_EQ(pipelinedFlags, sequentialFlags);
  ASSERT_EQ(pipelined->indexQueue().size(), sequential.indexQueue().size());
  ASSERT_FALSE(sequential.indexQueue().empty());
  for (size_t i = 0; i < sequential.indexQueue().size(); ++i) {
    EXPECT_EQ(pipelined->indexQueue()[i].entries, sequential.indexQueue()[i].entries);
  }
  ASSERT_EQ(pipelined->dataPack().blobs.size(), sequential.dataPack().blobs.size());
  for (size_t i = 0; i < sequential.dataPack().blobs.size(); ++i) {
    EXPECT_EQ(pipelined->dataPack().blobs[i].id, sequential.dataPack().blobs[i].id);
    EXPECT_EQ(pipelined->dataPack().blobs[i].length, sequential.dataPack().blobs[i].length);
  }
  EXPECT_TRUE(pipelined->isBlobPresent(sha256Hex(plaintexts[0]), "data"));
  EXPECT_FALSE(pipelined->isBlobPresent(sha256Hex(plaintexts[0]), "tree"));
}

// Fails every pack file created after the first `allowed` ones, to show a write failing on the
// helper thread once some packs are already durable.
class PackFailingFileSystem : public test::ForwardingFileSystem {
 public:
  explicit PackFailingFileSystem(int allowed) : allowed_(allowed) {}
  int createNewFile(const std::string& path,
                    std::unique_ptr<platform::WritableFile>* file,
                    platform::Sharing sharing) override {
    if (path.find("/data/") != std::string::npos && created_++ >= allowed_) return EIO;
    return platform::FileSystem::real().createNewFile(path, file, sharing);
  }

 private:
  const int allowed_;
  std::atomic<int> created_{0};
};

// The blob sequence both writers get: packs of three blobs, with repeats of blobs whose pack
// was just handed on (still being written, or already recorded).
std::vector<Bytes> packBoundaryBlobs() {
  std::vector<Bytes> plaintexts;
  for (uint32_t i = 0; i < 10; ++i) plaintexts.push_back(noise(3000, 100 + i));
  plaintexts.insert(plaintexts.begin() + 4, plaintexts[1]);
  plaintexts.insert(plaintexts.begin() + 8, plaintexts[5]);
  plaintexts.push_back(plaintexts[0]);
  return plaintexts;
}

// With one appending thread and with two taking turns with the packs.
TEST(BackgroundPackWrites, GiveTheSynchronousWritersResults) {
  DirectBackupOptions options;
  options.dataPackSize = 9500;
  options.verifyWrites = true;
  const std::vector<Bytes> plaintexts = packBoundaryBlobs();

  for (size_t lanes : {1, 2}) {
    SCOPED_TRACE("appending threads: " + std::to_string(lanes));
    OtherRepository syncSide;
    OtherRepository backgroundSide;
    ResticRepository& syncRepo = syncSide.repo;
    ResticRepository& repo = backgroundSide.repo;
    BackupWriter synchronous(syncRepo, options, syncSide.result);
    BackupWriter background(repo, options, backgroundSide.result);
    background.writePacksInBackground(lanes);
    for (const Bytes& p : plaintexts) {
      bool syncPresent = false;
      bool backgroundPresent = false;
      ResticResult<std::string> a = synchronous.saveBlob(p, "data", &syncPresent);
      ResticResult<std::string> b = background.saveBlob(p, "data", &backgroundPresent);
      ASSERT_TRUE(a.ok && b.ok) << b.error.message << " " << b.error.detail;
      EXPECT_EQ(b.value, a.value);
      EXPECT_EQ(backgroundPresent, syncPresent);
    }
    for (BackupWriter* writer : {&synchronous, &background}) {
      ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
      ASSERT_TRUE(writer->flushIndex().ok);
    }

    // The same packs in the same order: one index file listing them alike (the encryption
    // makes the files' bytes and names differ, so their contents are compared).
    const std::vector<fs::path> syncIndexes = filesUnder(syncSide.dir.path() / "index");
    const std::vector<fs::path> indexes = filesUnder(backgroundSide.dir.path() / "index");
    ASSERT_EQ(syncIndexes.size(), 1u);
    ASSERT_EQ(indexes.size(), 1u);
    const json expected = readIndexDocument(syncIndexes[0], syncRepo.masterKey);
    const json actual = readIndexDocument(indexes[0], repo.masterKey);
    ASSERT_EQ(actual["packs"].size(), expected["packs"].size());
    EXPECT_GE(actual["packs"].size(), 4u);
    for (size_t i = 0; i < expected["packs"].size(); ++i) {
      EXPECT_EQ(actual["packs"][i]["blobs"], expected["packs"][i]["blobs"]) << "pack " << i;
      const std::string packId = actual["packs"][i]["id"];
      EXPECT_TRUE(fs::exists(repo.packPath(packId))) << packId;
    }
    EXPECT_EQ(filesUnder(backgroundSide.dir.path() / "data").size(),
              filesUnder(syncSide.dir.path() / "data").size());
    ASSERT_EQ(repo.viewIndex()->indexFileCount(), 1u);
    ASSERT_EQ(syncRepo.viewIndex()->indexFileCount(), 1u);
    EXPECT_EQ(repo.viewIndex()->indexFileIds().begin()->second,
              syncRepo.viewIndex()->indexFileIds().begin()->second);
    for (const Bytes& p : plaintexts) EXPECT_EQ(repo.loadBlob(sha256Hex(p)).value, p);
  }
}

// Packs still in flight at the final index flush, the 32nd of them among them or not: the
// index files are the synchronous writer's, 32 packs and then the rest, each pack once.
TEST(BackgroundPackWrites, SplitTheIndexFilesAsTheSynchronousWriter) {
  DirectBackupOptions options;
  options.dataPackSize = 1;  // every blob after the first flushes the pack before it
  OtherRepository syncSide;
  OtherRepository backgroundSide;
  BackupWriter synchronous(syncSide.repo, options, syncSide.result);
  BackupWriter background(backgroundSide.repo, options, backgroundSide.result);
  background.writePacksInBackground();
  for (uint32_t i = 0; i < 37; ++i) {
    for (BackupWriter* writer : {&synchronous, &background}) {
      ASSERT_TRUE(writer->saveBlob(noise(100, 300 + i), "data", nullptr).ok);
    }
  }
  for (BackupWriter* writer : {&synchronous, &background}) {
    ASSERT_TRUE(writer->flushPack(writer->dataPack()).ok);
    ASSERT_TRUE(writer->flushIndex().ok);
    EXPECT_TRUE(writer->indexQueue().empty());
  }
  auto documents = [](OtherRepository& side) {
    std::vector<json> packs;
    for (const fs::path& file : filesUnder(side.dir.path() / "index")) {
      packs.push_back(readIndexDocument(file, side.repo.masterKey).at("packs"));
    }
    // The larger first: the file names are random.
    std::sort(packs.begin(), packs.end(),
              [](const json& a, const json& b) { return a.size() > b.size(); });
    return packs;
  };
  const std::vector<json> expected = documents(syncSide);
  const std::vector<json> actual = documents(backgroundSide);
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t file = 0; file < expected.size(); ++file) {
    ASSERT_EQ(actual[file].size(), expected[file].size());
    for (size_t i = 0; i < expected[file].size(); ++i) {
      EXPECT_EQ(actual[file][i]["blobs"], expected[file][i]["blobs"]) << file << " " << i;
    }
  }
  EXPECT_EQ(backgroundSide.repo.viewIndex()->indexFileCount(), 2u);
}

TEST_F(BackupWriterTest, FailedBackgroundPackWriteFailsTheBackupAndIndexesNoUnwrittenPack) {
  DirectBackupOptions options;
  options.dataPackSize = 9500;
  const std::vector<Bytes> plaintexts = packBoundaryBlobs();
  for (int durablePacks : {0, 1}) {
    SCOPED_TRACE("durable packs before the failure: " + std::to_string(durablePacks));
    PackFailingFileSystem failing(durablePacks);
    OtherRepository other(failing);
    const fs::path caseDir = other.dir.path();
    ResticRepository& caseRepo = other.repo;
    BackupWriter writer(caseRepo, options, other.result);
    writer.writePacksInBackground();

    // The failure surfaces at some later step (when depends on the helper thread), at the
    // latest at the final index flush, and every step after it fails too.
    std::optional<ResticError> failure;
    for (const Bytes& p : plaintexts) {
      ResticResult<std::string> saved = writer.saveBlob(p, "data", nullptr);
      if (!saved.ok) {
        failure = saved.error;
        break;
      }
    }
    if (!failure) {
      VoidResult flushed = writer.flushPack(writer.dataPack());
      if (!flushed.ok) failure = flushed.error;
    }
    VoidResult indexed = writer.flushIndex();
    ASSERT_FALSE(indexed.ok);
    EXPECT_EQ(indexed.error.code, IoError);
    if (failure) {
      EXPECT_EQ(failure->code, IoError);
    }
    EXPECT_FALSE(writer.saveBlob(noise(100, 999), "data", nullptr).ok);
    EXPECT_FALSE(writer.flushPack(writer.dataPack()).ok);

    EXPECT_TRUE(filesUnder(caseDir / "index").empty());
    EXPECT_EQ(caseRepo.viewIndex()->indexFileCount(), 0u);
    EXPECT_EQ(filesUnder(caseDir / "data").size(), static_cast<size_t>(durablePacks));
    // The in-memory index names only packs that are on disk.
    for (const auto& [id, found] : caseRepo.viewIndex()) {
      for (const BlobLocation& location : found) {
        EXPECT_TRUE(fs::exists(caseRepo.packPath(location.packId))) << id;
      }
    }
  }
}

}  // namespace
}  // namespace brimlow
