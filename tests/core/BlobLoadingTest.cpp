/*
 * Exercises how ResticRepository finds, reads, decodes and caches blobs, packs and parsed trees. A
 * typical test adds blobs through `fixture`, flushes them into pack files and only then calls
 * openRepository(), which indexes those packs before it opens the repository. A load then goes
 * from the index's locations to the pack cache or the pack file, and the decoded bytes land in the
 * blob cache; parsed trees have a read cache on top. Since each layer can hide the one below it,
 * tests delete pack files and empty chosen caches to pin down which layer answered. Bad locations
 * and damaged packs are made after opening, by editing the index entries or the files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <mutex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kMiB = 1024 * 1024;

// Fixture with a fresh repository on disk per test. The static helpers look straight into the
// repository's caches, so they depend on how `entries`, `lru` and `total` fit together.
class BlobLoading : public ::testing::Test {
 protected:
  // Indexes every pack flushed so far and opens the repository.
  ResticRepository openRepository() {
    // Tests that flush nothing open the repository without a further index being written.
    if (!fixture.unindexedPacks().empty()) fixture.writeIndex();
    ResticRepository repo;
    VoidResult opened = repo.open(dir.str(), "secret");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function cannot
    // do.
    EXPECT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
    return repo;
  }

  // Works out the path without asking the repository: the id's first two characters name the
  // directory, so "1111..." lies at data/11/1111...
  fs::path packFile(const std::string& packId) const {
    return dir.path() / "data" / packId.substr(0, 2) / packId;
  }

  // A file of `size` zero bytes under data/ named `packId`; sparse, so big ones cost no disk.
  void writeSparsePack(const std::string& packId, uint64_t size) const {
    // A made-up id usually has no directory yet, and resize_file needs a file that exists, hence
    // the empty write before it.
    fs::create_directories(packFile(packId).parent_path());
    test::writeFile(packFile(packId), "");
    fs::resize_file(packFile(packId), size);
  }

  // As long as a SHA-256 in hex. Different characters also give different directories, '1' going
  // to data/11 and '2' to data/22.
  static std::string fakePackId(char c) { return std::string(64, c); }

  // What a cache entry of `bytes` bytes under `key` counts: the bytes and the bookkeeping.
  static uint64_t costOf(const std::string& key, uint64_t bytes) {
    // The key counts twice because both `entries` and `lru` hold it. A 64-character id with 100
    // bytes costs 100 + 128 + kEntryOverhead.
    return bytes + 2 * key.size() + ResticRepository::LruCacheState::kEntryOverhead;
  }

  // Looks at the map directly, so that asking does not count as a use and leaves the eviction
  // order alone.
  static bool cached(ResticRepository::LruCacheState& cache, const std::string& key) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.entries.count(key) == 1;
  }

  // Pack ids from the most to the least recently used, copied while the lock is held.
  static std::vector<std::string> packCacheOrder(ResticRepository& repo) {
    std::lock_guard<std::mutex> lock(repo.packCache->mutex);
    return {repo.packCache->lru.begin(), repo.packCache->lru.end()};
  }

  // Forces the next read back to the pack file. The three fields have to change together: a
  // `total` left standing would count bytes that are no longer held.
  static void emptyPackCache(ResticRepository& repo) {
    std::lock_guard<std::mutex> lock(repo.packCache->mutex);
    repo.packCache->entries.clear();
    repo.packCache->lru.clear();
    repo.packCache->total = 0;
  }

  // The one location of `blobId`, as the index loaded it.
  static BlobLocation onlyLocation(ResticRepository& repo, const std::string& blobId) {
    // at(0) throws when the list is empty, so a missing blob ends the test instead of reading past
    // the list.
    const std::vector<BlobLocation> list = repo.blobLocations(blobId);
    EXPECT_EQ(list.size(), 1u);
    return list.at(0);
  }
  // Moves the one location of `blobId` elsewhere.
  static VoidResult placeAt(ResticRepository& repo, const std::string& blobId,
                            const BlobLocation& location) {
    // Replaces the whole list, and hands back the index's refusal when the location does not fit;
    // LocationChecks relies on that result.
    return test::editLocations(repo, blobId, [&](std::vector<BlobLocation>& list) {
      list = {location};
    });
  }

  // Declared before `fixture`, whose initializer uses the path; the directory therefore also
  // outlives the fixture on destruction.
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
};

// Three stored forms: uncompressed data, compressed data and a tree.
TEST_F(BlobLoading, LoadsEveryStoredFormAndServesRepeatsFromTheBlobCache) {
  const Bytes plain = test::toBytes("plain data blob");
  const Bytes compressible(5000, 'q');
  const json treeDoc = {{"nodes", json::array()}};
  const std::string plainId = fixture.addBlob("data", plain);
  const std::string zstdId = fixture.addBlob("data", compressible, true);
  const std::string treeId = fixture.addTree(treeDoc);
  const std::string packId = fixture.flushPack();
  ResticRepository repo = openRepository();

  // A tree loaded as a blob is its JSON text, so the expected bytes are the dump of the document.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {plainId, plain}, {zstdId, compressible}, {treeId, test::toBytes(treeDoc.dump())}};
  for (const auto& [id, expected] : cases) {
    ResticResult<Bytes> blob = repo.loadBlob(id);
    ASSERT_TRUE(blob.ok) << id << ": " << blob.error.message;
    EXPECT_EQ(blob.value, expected);
  }
  // Loading single blobs left the whole pack in the pack cache, which is why it must be emptied
  // below: a cached pack is served even when its file is gone.
  EXPECT_TRUE(cached(*repo.packCache, packId));

  // With the pack file gone and the pack cache emptied, only the blob cache can answer.
  fs::remove(packFile(packId));
  emptyPackCache(repo);
  for (const auto& [id, expected] : cases) {
    ResticResult<Bytes> blob = repo.loadBlob(id);
    ASSERT_TRUE(blob.ok) << id << ": " << blob.error.message;
    EXPECT_EQ(blob.value, expected);
  }

  // This takes away the last source. The same load that just succeeded now has to go to the
  // deleted file and fails with IoError.
  repo.clearBlobCache();
  EXPECT_EQ(repo.blobCache->total, 0u);
  EXPECT_TRUE(repo.blobCache->lru.empty());
  ResticResult<Bytes> gone = repo.loadBlob(plainId);
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.error.code, IoError);
}

// The id is a well-formed hash, so what fails is the lookup and not the form of the id.
TEST_F(BlobLoading, BlobMissingFromTheIndex) {
  ResticRepository repo = openRepository();
  const std::string id = sha256Hex(test::toBytes("never stored"));
  ResticResult<Bytes> blob = repo.loadBlob(id);
  ASSERT_FALSE(blob.ok);
  EXPECT_EQ(blob.error.code, CorruptData);
  EXPECT_EQ(blob.error.message, "Blob id not present in repository index");
  EXPECT_EQ(blob.error.detail, id);
}

TEST_F(BlobLoading, UnopenedRepositoryIsRefused) {
  ResticRepository repo;
  ResticResult<Bytes> blob = repo.loadBlob(std::string(64, 'a'));
  ASSERT_FALSE(blob.ok);
  EXPECT_EQ(blob.error.code, IoError);
  EXPECT_EQ(blob.error.message, "Repository is not open");
  EXPECT_EQ(repo.packPath(std::string(64, 'a')), "");
}

// No case folding: "AB..." stays under data/AB. Two characters are the shortest id with a path, as
// the directory name takes two; shorter ones give an empty string.
TEST_F(BlobLoading, PackPathKeepsTheIdAsPassed) {
  ResticRepository repo = openRepository();
  const std::string upper = "AB" + std::string(62, 'c');
  EXPECT_EQ(repo.packPath(upper), (dir.path() / "data" / "AB" / upper).string());
  EXPECT_EQ(repo.packPath("ab"), (dir.path() / "data" / "ab" / "ab").string());
  EXPECT_EQ(repo.packPath("a"), "");
  EXPECT_EQ(repo.packPath(""), "");
}

// Each location is checked before and after the pack is read; a range that ends exactly at the
// pack's end is cut out and decoded.
TEST_F(BlobLoading, LocationChecks) {
  const Bytes content = test::toBytes("located content");
  const std::string id = fixture.addBlob("data", content);
  fixture.flushPack();
  ResticRepository repo = openRepository();
  // The length in the pack, taken from the index, because the stored form need not be as long as
  // `content`.
  const uint64_t storedLength = onlyLocation(repo, id).length;

  // The stored blob behind 10 junk bytes, in a pack of our own.
  const std::string stagedPack = repo.blobLocations(id).at(0).packId;
  Bytes original = test::toBytes(test::readFile(packFile(stagedPack)));
  const uint64_t storedOffset = onlyLocation(repo, id).offset;
  // The copy fills everything from byte 10 on, so the range from 10 to 10 + storedLength ends
  // exactly at the end of the file.
  Bytes shifted(10 + storedLength, 0xee);
  std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(storedOffset), storedLength,
              shifted.begin() + 10);
  const std::string exactPack = fakePackId('1');
  const std::string shortPack = fakePackId('2');
  fs::create_directories(packFile(exactPack).parent_path());
  fs::create_directories(packFile(shortPack).parent_path());
  test::writeFile(packFile(exactPack), test::toString(shifted));
  // One byte less, so the very same range now ends one byte past the end.
  test::writeFile(packFile(shortPack), test::toString(Bytes(shifted.begin(), shifted.end() - 1)));

  const uint64_t huge = uint64_t{1} << 63;
  struct Case {
    std::string packId;
    uint64_t offset;
    uint64_t length;
    const char* message;  // nullptr: succeeds
    std::string detail;
  };
  // In the third case the range starts past the end: with a stored length of 50 the file has 60
  // bytes and the offset is 61. The pack id "1" is too short to have a path, and there the error
  // detail names the pack, not the blob.
  const std::vector<Case> cases = {
      {exactPack, 10, storedLength, nullptr, ""},
      {shortPack, 10, storedLength, "Blob location exceeds pack size", id},
      {exactPack, 10 + storedLength + 1, 1, "Blob location exceeds pack size", id},
      {"1", 0, storedLength, "Invalid pack reference in index", "1"},
      // Never read: the index cannot hold such a location and says so.
      {exactPack, huge, 1, "Blob location does not fit the index", id},
      {exactPack, 0, huge, "Blob location does not fit the index", id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packId.substr(0, 2) + " offset=" + std::to_string(c.offset));
    // Every case uses the same blob id. Without this, the bytes decoded in the first case would
    // answer the later ones and their locations would not be looked at.
    repo.clearBlobCache();
    VoidResult placed = placeAt(repo, id, BlobLocation{c.packId, c.offset, c.length, "data", 0});
    // These two are refused when the location is set, with InvalidArgument and not CorruptData, so
    // there is nothing to load afterwards.
    if (c.length == huge || c.offset == huge) {
      ASSERT_FALSE(placed.ok);
      EXPECT_EQ(placed.error.code, InvalidArgument);
      EXPECT_EQ(placed.error.message, c.message);
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // rest of the detail is left open.
      EXPECT_EQ(placed.error.detail.rfind("blob " + c.detail + " in pack " + c.packId, 0), 0u)
          << placed.error.detail;
      continue;
    }
    ASSERT_TRUE(placed.ok) << placed.error.detail;
    ResticResult<Bytes> blob = repo.loadBlob(id);
    if (c.message == nullptr) {
      ASSERT_TRUE(blob.ok) << blob.error.message;
      EXPECT_EQ(blob.value, content);
      continue;
    }
    ASSERT_FALSE(blob.ok);
    EXPECT_EQ(blob.error.code, CorruptData);
    EXPECT_EQ(blob.error.message, c.message);
    EXPECT_EQ(blob.error.detail, c.detail);
  }
}

TEST_F(BlobLoading, FallsBackToTheNextLocationAndReportsTheLastFailure) {
  const Bytes content = test::toBytes("stored twice");
  const std::string id = fixture.addBlob("data", content);
  const std::string firstPack = fixture.flushPack();
  // Equal content gives an equal id, so the index ends up with two locations for one blob.
  fixture.addBlob("data", content);
  fixture.addBlob("data", test::toBytes("padding so the second pack differs"));
  const std::string secondPack = fixture.flushPack();
  ResticRepository repo = openRepository();
  ASSERT_EQ(repo.blobLocations(id).size(), 2u);
  // The order matters below: the location whose file is removed must be the one tried first, or no
  // warning would be logged.
  ASSERT_EQ(repo.blobLocations(id)[0].packId, firstPack);

  fs::remove(packFile(firstPack));
  // The warning goes to stdout. The capture is ended before the assertions, so that a failing one
  // cannot leave it running.
  testing::internal::CaptureStdout();
  ResticResult<Bytes> blob = repo.loadBlob(id);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(blob.ok) << blob.error.message;
  EXPECT_EQ(blob.value, content);
  EXPECT_NE(log.find("[WARNING] loadBlob: candidate failed blob='" + id + "' pack='" +
                     firstPack + "'"),
            std::string::npos)
      << log;
  // Searches on from just after the first hit: exactly one candidate may have failed.
  EXPECT_EQ(log.find("candidate failed", log.find("candidate failed") + 1), std::string::npos);

  // Both failing: the second (last) location's error comes back, not the first one's.
  repo.clearBlobCache();
  emptyPackCache(repo);
  ASSERT_TRUE(test::editLocations(repo, id, [&](std::vector<BlobLocation>& list) {
                // One past the end of the file. The two locations now fail in different ways, a
                // missing file and a range outside the pack, so the message tells which failure
                // was reported.
                list[1].offset = fs::file_size(packFile(secondPack)) + 1;
              }).ok);
  ResticResult<Bytes> failed = repo.loadBlob(id);
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.message, "Blob location exceeds pack size");
  ASSERT_TRUE(test::editLocations(repo, id, [](std::vector<BlobLocation>& list) {
                // With the order swapped the missing file comes last, and its IoError is now the
                // one returned. Position decides, not the kind of failure.
                std::swap(list[0], list[1]);
              }).ok);
  failed = repo.loadBlob(id);
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.code, IoError);
  EXPECT_EQ(failed.error.message, "Unable to open file");
}

TEST_F(BlobLoading, FailedLoadsAreNeverCached) {
  const Bytes content = test::toBytes("comes back later");
  const std::string id = fixture.addBlob("data", content);
  const std::string packId = fixture.flushPack();
  ResticRepository repo = openRepository();

  // Kept so that the identical pack can be put back at the end.
  const std::string saved = test::readFile(packFile(packId));
  fs::remove(packFile(packId));
  ASSERT_FALSE(repo.loadBlob(id).ok);
  EXPECT_FALSE(cached(*repo.blobCache, id));
  EXPECT_FALSE(cached(*repo.packCache, packId));

  // A pack whose bytes fail authentication is cached (its bytes are what is on disk), the blob
  // is not.
  std::string damaged = saved;
  // Flips one bit inside the stored blob. The file keeps its length, so the range check still
  // passes and the failure comes from decoding.
  damaged[onlyLocation(repo, id).offset + 20] ^= 0x01;
  test::writeFile(packFile(packId), damaged);
  ResticResult<Bytes> bad = repo.loadBlob(id);
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.code, CorruptData);
  EXPECT_FALSE(cached(*repo.blobCache, id));

  // The pack cache still holds the damaged bytes; without this the restored file would not be
  // read.
  emptyPackCache(repo);
  test::writeFile(packFile(packId), saved);
  ResticResult<Bytes> good = repo.loadBlob(id);
  ASSERT_TRUE(good.ok) << good.error.message;
  EXPECT_EQ(good.value, content);
  EXPECT_TRUE(cached(*repo.blobCache, id));
}

TEST_F(BlobLoading, BlobCacheBudgetBoundary) {
  // Zeros compress to almost nothing, so these blobs cost memory only when decoded.
  const std::string fits = fixture.addBlob("data", Bytes(ResticRepository::kBlobCacheBudget, 0), true);
  const std::string tooBig =
      fixture.addBlob("data", Bytes(ResticRepository::kBlobCacheBudget + 1, 0), true);
  fixture.flushPack();
  ResticRepository repo = openRepository();

  // The limit for one entry looks at its bytes alone: a blob of exactly kBlobCacheBudget bytes is
  // kept, although the keys and the overhead bring `total` above that number.
  ResticResult<Bytes> first = repo.loadBlob(fits);
  ASSERT_TRUE(first.ok) << first.error.message;
  EXPECT_EQ(first.value.size(), ResticRepository::kBlobCacheBudget);
  // Lets go of this copy before the next blob, which is just as large, is decoded.
  first = {};
  EXPECT_TRUE(cached(*repo.blobCache, fits));
  EXPECT_EQ(repo.blobCache->total, costOf(fits, ResticRepository::kBlobCacheBudget));

  ResticResult<Bytes> second = repo.loadBlob(tooBig);
  ASSERT_TRUE(second.ok) << second.error.message;
  EXPECT_EQ(second.value.size(), ResticRepository::kBlobCacheBudget + 1);
  // Returned but not cached, and it did not push out what was there.
  EXPECT_FALSE(cached(*repo.blobCache, tooBig));
  EXPECT_TRUE(cached(*repo.blobCache, fits));
}

// Blobs of a few bytes in frames without a declared size, as the reference client stores
// them: however many are read, what the blob cache holds stays within its budget, and its
// total never counts less than that.
TEST_F(BlobLoading, TinyBlobsKeepTheBlobCacheWithinItsBudget) {
  std::vector<std::pair<std::string, Bytes>> blobs;
  // The texts are 6 to 8 bytes long, 3090 bytes together, while 400 ids of 64 characters held
  // twice take 51200. What fills the cache here is bookkeeping, which a budget counting content
  // alone would miss.
  for (int i = 0; i < 400; ++i) {
    const Bytes plain = test::toBytes("tiny " + std::to_string(i));
    blobs.emplace_back(fixture.addStreamedBlob("data", plain), plain);
  }
  fixture.flushPack();
  ResticRepository repo = openRepository();
  constexpr uint64_t kBudget = 65536;

  // Whole packs (restore, listings) and blob by blob (the snapshot mount).
  for (bool wholePacks : {true, false}) {
    SCOPED_TRACE(wholePacks ? "whole packs" : "blob by blob");
    // Each mode starts with an empty cache, so the second is not served by what the first one
    // left.
    repo.clearBlobCache();
    repo.cacheWholePacks = wholePacks;
    repo.blobCacheBudget = kBudget;
    for (const auto& [id, plain] : blobs) {
      ResticResult<Bytes> loaded = repo.loadBlob(id);
      ASSERT_TRUE(loaded.ok) << loaded.error.message;
      ASSERT_EQ(loaded.value, plain);
    }
    const uint64_t held = test::cacheHeldAtLeast(*repo.blobCache);
    EXPECT_LE(held, repo.blobCache->total);
    EXPECT_LE(held, kBudget);
    // Guards the two limits above, which a cache that kept nothing would meet as well.
    EXPECT_FALSE(repo.blobCache->entries.empty());
  }
}

TEST_F(BlobLoading, BlobsReadIntoRecycledBuffersHoldExactlyTheirBytes) {
  // Blobs of different sizes and forms, each filled with its own byte: a buffer that held a
  // larger blob before must show none of it.
  std::vector<std::pair<std::string, Bytes>> blobs;
  // The sizes go down and up, so smaller blobs follow larger ones; in the second round 200000
  // follows 100.
  const size_t sizes[] = {200000, 150000, 190000, 120000, 60000, 180000, 100};
  uint8_t fill = 'a';
  for (size_t size : sizes) {
    Bytes plain(size, fill);
    // Every seventh byte gets a value that depends on its position, cut to 8 bits: 217 at index 7,
    // 178 at index 14. A blob is then not one repeated byte, and shifted content shows.
    for (size_t i = 0; i < size; i += 7) plain[i] = static_cast<uint8_t>(i * 31);
    // 'a' is 97, so the first blob is stored uncompressed, the second ('b', 98) compressed, and so
    // on in turn.
    const bool compressed = fill % 2 == 0;
    blobs.emplace_back(fixture.addBlob("data", plain, compressed), plain);
    ++fill;
  }
  fixture.flushPack();
  ResticRepository repo = openRepository();
  repo.cacheWholePacks = false;
  // Nothing is cached: each blob's buffer comes back as soon as the test lets go of it.
  repo.blobCacheBudget = 0;
  repo.readBuffers = std::make_shared<RecycledBuffers>(4 * kMiB);
  // The second round finds buffers that the first one has already filled.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [id, plain] : blobs) {
      // `loaded` must stay local to the loop body: its end drops the test's reference before the
      // next blob is read, which lets the buffer be used again.
      ResticResult<std::shared_ptr<const Bytes>> loaded = repo.loadChunkShared(id);
      ASSERT_TRUE(loaded.ok) << loaded.error.message;
      ASSERT_EQ(*loaded.value, plain) << "blob of " << plain.size() << " bytes";
    }
  }
  // Shows that buffers did come back. Had each load used a new one, the comparisons above would
  // prove nothing about recycling.
  EXPECT_GT(repo.readBuffers->keptBytes(), 0u);
}

TEST_F(BlobLoading, PackCacheBudgetBoundary) {
  ResticRepository repo = openRepository();
  const std::string fits = fakePackId('3');
  const std::string tooBig = fakePackId('4');
  writeSparsePack(fits, ResticRepository::kPackCacheBudget);
  writeSparsePack(tooBig, ResticRepository::kPackCacheBudget + 1);

  // Called directly, since a file of zeros has no blobs to load and is not in the index.
  auto first = repo.readPackCached(fits, repo.packPath(fits));
  ASSERT_TRUE(first.ok) << first.error.message;
  EXPECT_EQ(first.value->size(), ResticRepository::kPackCacheBudget);
  EXPECT_TRUE(cached(*repo.packCache, fits));

  // readPackCached still returns an oversized pack whole and merely does not keep it; avoiding the
  // whole read is up to the blob loading tested next.
  auto second = repo.readPackCached(tooBig, repo.packPath(tooBig));
  ASSERT_TRUE(second.ok) << second.error.message;
  EXPECT_EQ(second.value->size(), ResticRepository::kPackCacheBudget + 1);
  EXPECT_FALSE(cached(*repo.packCache, tooBig));
  EXPECT_TRUE(cached(*repo.packCache, fits));
  EXPECT_EQ(repo.packCache->total, costOf(fits, ResticRepository::kPackCacheBudget));

  auto missing = repo.readPackCached(fakePackId('5'), repo.packPath(fakePackId('5')));
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, IoError);
  // A failed read leaves a null pointer; ConcurrentLoadsSeeOneValue relies on this when it takes
  // `.value` unchecked.
  EXPECT_EQ(missing.value, nullptr);
}

// A pack above the pack-cache budget is read blob by blob from the file, never held whole.
TEST_F(BlobLoading, BlobsOfAPackAboveTheBudgetAreReadByRange) {
  const Bytes a = test::toBytes("first blob of a big pack");
  const Bytes b(3000, 'b');
  const std::string idA = fixture.addBlob("data", a);
  const std::string idB = fixture.addBlob("data", b, true);
  const std::string packId = fixture.flushPack();
  ResticRepository repo = openRepository();
  // Only adds zeros at the end, so the offsets in the index still point at the stored blobs while
  // the file is now one byte over the budget.
  fs::resize_file(packFile(packId), ResticRepository::kPackCacheBudget + 1);

  // The blob cache is cleared each round, so the second round has to read from the file again and
  // must still leave the pack cache empty.
  for (int round = 0; round < 2; ++round) {
    repo.clearBlobCache();
    ResticResult<Bytes> loadedA = repo.loadBlob(idA);
    ResticResult<Bytes> loadedB = repo.loadBlob(idB);
    ASSERT_TRUE(loadedA.ok) << loadedA.error.message;
    ASSERT_TRUE(loadedB.ok) << loadedB.error.message;
    EXPECT_EQ(loadedA.value, a);
    EXPECT_EQ(loadedB.value, b);
    EXPECT_TRUE(repo.packCache->entries.empty());
  }

  repo.clearBlobCache();
  BlobLocation beyond = onlyLocation(repo, idA);
  // The file is kPackCacheBudget + 1 bytes long, so 6 bytes are left from here, fewer than the
  // stored blob needs. The offset itself lies inside the file, so it is the end of the range that
  // must be checked.
  beyond.offset = ResticRepository::kPackCacheBudget - 5;
  ASSERT_TRUE(placeAt(repo, idA, beyond).ok);
  ResticResult<Bytes> outside = repo.loadBlob(idA);
  ASSERT_FALSE(outside.ok);
  EXPECT_EQ(outside.error.message, "Blob location exceeds pack size");
  EXPECT_EQ(outside.error.detail, idA);
}

TEST_F(BlobLoading, PackCacheEvictsTheLeastRecentlyUsed) {
  ResticRepository repo = openRepository();
  const std::string a = fakePackId('a');
  const std::string b = fakePackId('b');
  const std::string c = fakePackId('c');
  // At 30 MiB each, two packs fit the budget and a third pushes one out.
  for (const std::string& id : {a, b, c}) writeSparsePack(id, 30 * kMiB);

  ASSERT_TRUE(repo.readPackCached(a, repo.packPath(a)).ok);
  ASSERT_TRUE(repo.readPackCached(b, repo.packPath(b)).ok);
  EXPECT_EQ(packCacheOrder(repo), (std::vector<std::string>{b, a}));
  // A lookup counts as a use: a becomes the most recent, so b is the one to go.
  ASSERT_TRUE(repo.readPackCached(a, repo.packPath(a)).ok);
  ASSERT_TRUE(repo.readPackCached(c, repo.packPath(c)).ok);
  EXPECT_EQ(packCacheOrder(repo), (std::vector<std::string>{c, a}));
  EXPECT_FALSE(cached(*repo.packCache, b));
  EXPECT_EQ(repo.packCache->total, costOf(a, 30 * kMiB) + costOf(c, 30 * kMiB));

  // A cached pack is served under its id even after its file is gone.
  fs::remove(packFile(a));
  // The hit also moves a to the front, ahead of c.
  EXPECT_TRUE(repo.readPackCached(a, repo.packPath(a)).ok);
  EXPECT_EQ(packCacheOrder(repo), (std::vector<std::string>{a, c}));
}

TEST_F(BlobLoading, ConcurrentLoadsSeeOneValue) {
  const Bytes content(200000, 'x');
  const std::string id = fixture.addBlob("data", content, true);
  const json treeDoc = {{"nodes", json::array()}, {"extra", 1}};
  const std::string treeId = fixture.addTree(treeDoc);
  const std::string packId = fixture.flushPack();
  ResticRepository repo = openRepository();

  constexpr int kThreads = 8;
  // Holds the threads until the last one has arrived, so that their loads overlap; otherwise early
  // threads could finish and fill the caches before the others start.
  std::latch start(kThreads);
  // Sized up front, with one slot per thread: no element is shared or moved while the threads run,
  // so the results need no lock.
  std::vector<ResticResult<Bytes>> blobs(kThreads);
  std::vector<ResticResult<json>> trees(kThreads);
  std::vector<std::shared_ptr<const Bytes>> packs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it; the vectors, the latch and
    // the repository are shared by reference.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      blobs[i] = repo.loadBlob(id);
      trees[i] = repo.loadTreeObject(treeId);
      packs[i] = repo.readPackCached(packId, repo.packPath(packId)).value;
    });
  }
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(blobs[i].ok) << blobs[i].error.message;
    EXPECT_EQ(blobs[i].value, content);
    ASSERT_TRUE(trees[i].ok) << trees[i].error.message;
    EXPECT_EQ(trees[i].value, treeDoc);
    EXPECT_EQ(packs[i], packs[0]);  // one shared copy of the pack
  }
  // Needed beside the comparison in the loop, which would also hold if every read had failed and
  // left null.
  EXPECT_NE(packs[0], nullptr);
  // One entry for the data blob and one for the tree's text, however many threads loaded them.
  // `total` must count each once too: a second count for a repeated insert would make the cache
  // evict too early.
  EXPECT_EQ(repo.blobCache->entries.size(), 2u);
  EXPECT_EQ(repo.blobCache->lru.size(), 2u);
  EXPECT_EQ(repo.blobCache->total,
            costOf(id, content.size()) + costOf(treeId, treeDoc.dump().size()));
}

TEST_F(BlobLoading, TreeDocuments) {
  struct Case {
    std::string text;
    const char* message;  // nullptr: loads
    json expected;
  };
  // A missing or null "nodes" becomes an empty array, and other fields are kept. Any other type is
  // refused. A document that is not an object gets the same message as text that does not parse,
  // although [1,2] is valid JSON.
  const std::vector<Case> cases = {
      {R"({"nodes":[{"name":"a"}]})", nullptr, json{{"nodes", {{{"name", "a"}}}}}},
      {R"({"nodes":null,"x":1})", nullptr, json{{"nodes", json::array()}, {"x", 1}}},
      {R"({})", nullptr, json{{"nodes", json::array()}}},
      {R"({"nodes":{}})", "Tree nodes field invalid", {}},
      {R"({"nodes":"a"})", "Tree nodes field invalid", {}},
      {R"([1,2])", "Tree blob not valid JSON", {}},
      {R"({nodes})", "Tree blob not valid JSON", {}},
  };
  std::vector<std::string> ids;
  // Stored as raw text under the type "tree", because addTree takes a JSON document and could not
  // hold the malformed one.
  for (const Case& c : cases) ids.push_back(fixture.addBlob("tree", test::toBytes(c.text), true));
  const std::string packId = fixture.flushPack();
  ResticRepository repo = openRepository();

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    ResticResult<json> tree = repo.loadTreeObject(ids[i]);
    if (cases[i].message == nullptr) {
      ASSERT_TRUE(tree.ok) << tree.error.message;
      EXPECT_EQ(tree.value, cases[i].expected);
      continue;
    }
    ASSERT_FALSE(tree.ok);
    EXPECT_EQ(tree.error.code, CorruptData);
    EXPECT_EQ(tree.error.message, cases[i].message);
    EXPECT_EQ(tree.error.detail.substr(0, ids[i].size()), ids[i]);
    // A refused tree must not stay behind in the read cache, where a later load would find it.
    EXPECT_EQ(repo.readCache->trees.count(ids[i]), 0u);
  }

  // Parsed trees come from the read cache from now on, even with every other cache empty.
  fs::remove(packFile(packId));
  emptyPackCache(repo);
  repo.clearBlobCache();
  ResticResult<json> again = repo.loadTreeObject(ids[0]);
  ASSERT_TRUE(again.ok) << again.error.message;
  EXPECT_EQ(again.value, cases[0].expected);
  // With the read cache gone as well the load fails, which confirms that the success just before
  // came from there.
  repo.clearReadCache();
  EXPECT_FALSE(repo.loadTreeObject(ids[0]).ok);
}

// The same id stored as data and as tree: a tree load goes to the tree location first.
TEST_F(BlobLoading, TreeLoadsPreferTheTreeLocation) {
  const json doc = {{"nodes", json::array()}};
  const std::string text = doc.dump();
  // The id comes from the content and not the type, so the same text added as a tree below gets
  // this id again.
  const std::string id = fixture.addBlob("data", test::toBytes(text));
  const std::string dataPack = fixture.flushPack();
  fixture.addTree(doc);
  fixture.flushPack();
  ResticRepository repo = openRepository();
  ASSERT_EQ(repo.blobLocations(id).size(), 2u);
  ASSERT_EQ(repo.blobLocations(id)[0].packId, dataPack);

  fs::remove(packFile(dataPack));
  // A successful load is not enough here: trying the data location first would fail, log a warning
  // and still fall back to the tree. The missing warning is what proves the order.
  testing::internal::CaptureStdout();
  ResticResult<json> tree = repo.loadTreeObject(id);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(tree.ok) << tree.error.message;
  EXPECT_EQ(tree.value, doc);
  EXPECT_EQ(log.find("candidate failed"), std::string::npos) << log;
}

TEST_F(BlobLoading, InvalidatingASnapshotDropsOnlyItsEntries) {
  ResticRepository repo = openRepository();
  const std::string snap = "abc";
  {
    // Entries are planted by hand. A chunk list's key is the snapshot id, a newline and the path,
    // and the last two keys are near misses: "abcd" merely begins with "abc", and "abc/a" has no
    // newline after the id.
    auto& cache = *repo.readCache;
    cache.snapshots[snap] = json::object();
    cache.snapshots["abcd"] = json::object();
    cache.trees["t"] = json::object();
    cache.chunkLists[snap + "\n/a"] = {};
    cache.chunkLists[snap + "\n/b/c"] = {};
    cache.chunkLists["abcd\n/a"] = {};
    cache.chunkLists["abc/a"] = {};
  }
  repo.invalidateSnapshotCache(snap);
  EXPECT_EQ(repo.readCache->snapshots.count(snap), 0u);
  EXPECT_EQ(repo.readCache->snapshots.count("abcd"), 1u);
  EXPECT_EQ(repo.readCache->trees.count("t"), 1u);
  std::vector<std::string> left;
  for (const auto& [key, chunks] : repo.readCache->chunkLists) left.push_back(key);
  // Sorted so that the map's own order does not matter; '/' comes before 'd', which puts "abc/a"
  // first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"abc/a", "abcd\n/a"}));

  // Unlike the call above, this drops the entries of every snapshot and the parsed trees too.
  repo.clearReadCache();
  EXPECT_TRUE(repo.readCache->snapshots.empty());
  EXPECT_TRUE(repo.readCache->trees.empty());
  EXPECT_TRUE(repo.readCache->chunkLists.empty());
}

}  // namespace
}  // namespace brimlow
