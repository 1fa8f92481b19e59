/*
 * Checks how a path in a snapshot is turned into a list of chunks with running offsets, and how a
 * byte range is then read across those chunks. For each test a small repository is built bottom
 * up, because a tree needs the ids of its blobs and a snapshot needs the id of its root tree.
 * Tests compare results with known text, or change the index entries of the open repository and
 * observe how resolution and reads react. Resolved chunk lists are cached in the repository, so it
 * matters whether a path was resolved before or after such a change.
 */
#include <gtest/gtest.h>

#include <latch>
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

using nlohmann::json;

// A null content leaves the key out altogether, while an empty array writes a "content" list with
// nothing in it. Both forms must resolve to a file without chunks.
json fileNode(const std::string& name, const json& content) {
  json node = {{"name", name}, {"type", "file"}, {"mode", 438}};
  if (!content.is_null()) node["content"] = content;
  return node;
}

// An empty subtree id leaves the key out, which gives a directory node that cannot be entered; the
// lookup of /hollow/x relies on this.
json dirNode(const std::string& name, const std::string& subtree) {
  json node = {{"name", name}, {"type", "dir"}};
  if (!subtree.empty()) node["subtree"] = subtree;
  return node;
}

// A snapshot with /docs/report.bin made of three chunks (5, 7 and 9 bytes; the middle one
// compressed) and a few odd nodes around it.
class FileRange : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes one = test::toBytes("AAAAA");
    const Bytes two = test::toBytes("BBBBBBB");
    const Bytes three = test::toBytes("CCCCCCCCC");
    c1 = fixture.addBlob("data", one);
    c2 = fixture.addBlob("data", two, true);
    c3 = fixture.addBlob("data", three);
    // Offsets 0 to 4 hold A, 5 to 11 hold B and 12 to 20 hold C, so the letters in a result show
    // which chunk each byte came from.
    whole = test::toString(one) + test::toString(two) + test::toString(three);

    // The name "tab\\tname" holds a backslash and a t, not a tab, so it matches a path with a real
    // tab only once it is unescaped. "lost" refers to the hash of a text that is not added as a
    // blob, so the index has no entry for it.
    const std::string docs = fixture.addTree(
        {{"nodes",
          {fileNode("report.bin", {c1, c2, c3}), fileNode("empty", json::array()),
           fileNode("no-content", nullptr), fileNode("skips", {c1, 42, "", nullptr, c3}),
           fileNode("dup", {c1}), fileNode("dup", {c3}), dirNode("hollow", ""),
           fileNode("tab\\tname", {c2}), fileNode("overflow", {c1, c2}),
           fileNode("lost", {sha256Hex(test::toBytes("never stored"))}),
           {{"name", "link"}, {"type", "symlink"}, {"linktarget", "report.bin"}}}}});
    const std::string odd = fixture.addTree({{"nodes", {{{"name", 5}, {"type", "file"}}}}});
    // Node order is not relied upon: "docs" comes after "top" here.
    const std::string root = fixture.addTree({{"nodes",
                                               {fileNode("top", {c3}), dirNode("docs", docs),
                                                dirNode("hollow", ""), dirNode("odd", odd)}}});
    // The pack is flushed before the index that describes it is written, and both must be on disk
    // before the repository is opened, since opening loads the index.
    fixture.flushPack();
    fixture.writeIndex();
    snapshot = fixture.writeSnapshot({{"time", "2024-03-01T10:00:00Z"}, {"tree", root},
                                      {"paths", {"/src"}}, {"hostname", "h"}});
    treeless = fixture.writeSnapshot({{"time", "2024-03-01T10:00:00Z"}, {"paths", {"/src"}}});
    VoidResult opened = repo.open(dir.str(), "secret");
    ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
  }

  ResticResult<Bytes> read(const std::string& path, uint64_t offset, uint64_t length) {
    return repo.readSnapshotFileRange(snapshot, path, offset, length);
  }

  // Looks straight into the repository's cache, holding its mutex for the count, because the
  // number of entries shows whether different lookups ended up sharing one.
  size_t chunkListCount() {
    std::lock_guard<std::mutex> lock(repo.readCache->mutex);
    return repo.readCache->chunkLists.size();
  }

  // The declaration order matters: the fixture is initialised from dir, so dir must come first.
  // Destruction runs backwards, so the folder object outlives the fixture and the repository that
  // use it.
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  ResticRepository repo;
  std::string c1, c2, c3, whole, snapshot, treeless;
};

TEST_F(FileRange, ResolvesTheChunkMap) {
  ResticResult<std::vector<FileChunk>> chunks = repo.resolveFileChunks(snapshot, "/docs/report.bin");
  ASSERT_TRUE(chunks.ok) << chunks.error.message << " " << chunks.error.detail;
  // Each offset is the sum of the lengths before it: 0, then 5, then 5 + 7 = 12. The compressed
  // chunk counts with its 7 uncompressed bytes.
  EXPECT_EQ(chunks.value, (std::vector<FileChunk>{{c1, 0, 5}, {c2, 5, 7}, {c3, 12, 9}}));

  struct Case {
    const char* path;
    std::vector<FileChunk> expected;
  };
  const std::vector<Case> cases = {
      {"/docs/empty", {}},
      {"/docs/no-content", {}},
      {"/docs/skips", {{c1, 0, 5}, {c3, 5, 9}}},  // numbers, "" and null take no space
      {"/docs/dup", {{c1, 0, 5}}},                // the first node of a name wins
      {"/docs/tab\tname", {{c2, 0, 7}}},          // matched against the unescaped name
      {"/top", {{c3, 0, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResticResult<std::vector<FileChunk>> r = repo.resolveFileChunks(snapshot, c.path);
    ASSERT_TRUE(r.ok) << r.error.message << " " << r.error.detail;
    EXPECT_EQ(r.value, c.expected);
  }
}

// A path that does not fit the snapshot gives InvalidArgument; stored data that contradicts itself
// gives CorruptData. The detail repeats the path exactly as it was passed, even "//", except where
// the fault lies elsewhere: a blob missing from the index is named by its id, and a snapshot
// without a tree by the snapshot id.
TEST_F(FileRange, ResolutionFailures) {
  struct Case {
    std::string snapshotId;
    std::string path;
    int32_t code;
    const char* message;
    std::string detail;
  };
  const std::string lost = sha256Hex(test::toBytes("never stored"));
  const std::vector<Case> cases = {
      {snapshot, "/", InvalidArgument, "Invalid file path", "/"},
      {snapshot, "", InvalidArgument, "Invalid file path", ""},
      {snapshot, "//", InvalidArgument, "Invalid file path", "//"},
      {snapshot, "/nowhere/report.bin", InvalidArgument, "Path not found in snapshot",
       "/nowhere/report.bin"},
      {snapshot, "/top/below", InvalidArgument, "Path is not a directory", "/top/below"},
      {snapshot, "/docs/link/x", InvalidArgument, "Path is not a directory", "/docs/link/x"},
      {snapshot, "/hollow/x", CorruptData, "Directory node missing subtree", "/hollow/x"},
      {snapshot, "/docs/missing", InvalidArgument, "File not found in snapshot",
       "/docs/missing"},
      {snapshot, "/docs", InvalidArgument, "Path is not a file", "/docs"},
      {snapshot, "/docs/link", InvalidArgument, "Path is not a file", "/docs/link"},
      {snapshot, "/docs/lost", CorruptData, "Blob id not present in repository index", lost},
      {treeless, "/docs/report.bin", CorruptData, "Snapshot missing root tree", treeless},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.path + "'");
    ResticResult<std::vector<FileChunk>> r = repo.resolveFileChunks(c.snapshotId, c.path);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, c.code);
    EXPECT_EQ(r.error.message, c.message);
    EXPECT_EQ(r.error.detail, c.detail);
  }
  EXPECT_EQ(chunkListCount(), 0u);  // no failure leaves anything cached
}

TEST_F(FileRange, NodeFieldOfTheWrongTypeIsCorruptData) {
  ResticResult<std::vector<FileChunk>> r = repo.resolveFileChunks(snapshot, "/odd/x");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, CorruptData);
  // A result of 0 from rfind with start 0 means "begins with". Only the path prefix is fixed here,
  // the text after it is left open.
  EXPECT_EQ(r.error.detail.rfind("/odd/x: ", 0), 0u) << r.error.detail;
}

// Chunk sizes whose sum could overflow a file's offsets never reach a chunk map: the index holds
// sizes below 4 GiB and refuses a larger one instead of cutting it down.
TEST_F(FileRange, ChunkSizesBeyondWhatTheIndexHoldsAreRefused) {
  const std::vector<BlobLocation> before = repo.blobLocations(c1);
  VoidResult edited = test::editLocations(repo, c1, [](std::vector<BlobLocation>& list) {
    // With this length the end of the second chunk would wrap around 64 bits: 2^64 - 3 plus 7
    // comes to 4.
    list.front().uncompressedLength = std::numeric_limits<uint64_t>::max() - 2;
  });
  ASSERT_FALSE(edited.ok);
  EXPECT_EQ(edited.error.code, InvalidArgument);
  EXPECT_EQ(edited.error.message, "Blob location does not fit the index");
  // A refused edit must leave the old entry untouched, so the file still resolves below with its
  // second chunk starting at 5.
  EXPECT_EQ(repo.blobLocations(c1), before);
  ResticResult<std::vector<FileChunk>> r = repo.resolveFileChunks(snapshot, "/docs/overflow");
  ASSERT_TRUE(r.ok) << r.error.message;
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[1].offset, r.value[0].length);
}

TEST_F(FileRange, ReadsByteRanges) {
  struct Case {
    const char* path;
    uint64_t offset;
    uint64_t length;
    std::string expected;
  };
  const uint64_t size = whole.size();  // 21
  // Adding offset 4 to the largest length would wrap to 3, so the read has to be limited to the 17
  // bytes that remain. In "skips" the last chunk starts at 5, so four bytes from offset 3 are two
  // A and two C.
  const std::vector<Case> cases = {
      {"/docs/report.bin", 0, size, whole},
      {"/docs/report.bin", 1, 3, whole.substr(1, 3)},       // inside the first chunk
      {"/docs/report.bin", 3, 12, whole.substr(3, 12)},     // tail of 1st, all of 2nd, head of 3rd
      {"/docs/report.bin", 5, 7, whole.substr(5, 7)},       // exactly the second chunk
      {"/docs/report.bin", 12, 1, "C"},                     // first byte of the last chunk
      {"/docs/report.bin", 15, 100, whole.substr(15)},      // runs past the end
      {"/docs/report.bin", 4, std::numeric_limits<uint64_t>::max(), whole.substr(4)},
      {"/docs/report.bin", size, 10, ""},                   // at the end
      {"/docs/report.bin", size + 5, 10, ""},               // beyond it
      {"/docs/report.bin", 2, 0, ""},
      {"/no/such/file", 0, 0, ""},                          // length 0 never looks at the path
      {"/docs/empty", 0, 10, ""},
      {"/docs/no-content", 0, 10, ""},
      {"/docs/skips", 3, 4, "AACC"},
      {"docs//report.bin/", 19, 5, "CC"},                   // any spelling of the path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.offset) + "+" +
                 std::to_string(c.length));
    ResticResult<Bytes> r = read(c.path, c.offset, c.length);
    ASSERT_TRUE(r.ok) << r.error.message << " " << r.error.detail;
    EXPECT_EQ(test::toString(r.value), c.expected);
  }

  // With a length above 0 the path is looked up, so a missing file is an error here and not an
  // empty result.
  ResticResult<Bytes> missing = read("/docs/missing", 0, 10);
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.message, "File not found in snapshot");
  EXPECT_TRUE(missing.value.empty());
}

TEST_F(FileRange, SpellingsOfAPathShareOneCacheEntryUntilInvalidated) {
  for (const char* path : {"/docs/report.bin", "docs/report.bin", "//docs//report.bin/"}) {
    ASSERT_TRUE(repo.resolveFileChunks(snapshot, path).ok) << path;
  }
  EXPECT_EQ(chunkListCount(), 1u);
  // The key is the snapshot id, a newline and the path with one leading slash, no doubled ones and
  // none at the end.
  ASSERT_EQ(repo.readCache->chunkLists.count(snapshot + "\n/docs/report.bin"), 1u);

  // The cached map is served as it is; after invalidation it is computed afresh.
  ASSERT_TRUE(test::editLocations(repo, c3, [](std::vector<BlobLocation>& list) {
                list.front().length += 4;
              }).ok);
  // The entry for c3 has already grown by 4, but the map cached by the loop above still says 9.
  auto cachedMap = repo.resolveFileChunks(snapshot, "/docs/report.bin");
  ASSERT_TRUE(cachedMap.ok);
  EXPECT_EQ(cachedMap.value.back().length, 9u);
  repo.invalidateSnapshotCache(snapshot);
  EXPECT_EQ(chunkListCount(), 0u);
  auto fresh = repo.resolveFileChunks(snapshot, "/docs/report.bin");
  ASSERT_TRUE(fresh.ok);
  // Chunk c3 is not compressed, so its size follows the stored length in the index: 9 + 4 = 13.
  EXPECT_EQ(fresh.value.back().length, 13u);
}

// Chunk sizes come from the index; when the blob read turns out to differ, the read fails
// rather than returning bytes from the wrong place.
TEST_F(FileRange, ChunkSizeThatDiffersFromTheIndexFailsTheRead) {
  ASSERT_TRUE(test::editLocations(repo, c2, [](std::vector<BlobLocation>& list) {
                list.front().uncompressedLength = 8;  // really 7
              }).ok);
  // These five bytes lie entirely in the first chunk, so the wrong size of the second does not
  // affect them.
  ResticResult<Bytes> head = read("/docs/report.bin", 0, 5);
  ASSERT_TRUE(head.ok) << head.error.message;
  EXPECT_EQ(test::toString(head.value), "AAAAA");

  // Bytes 3 to 12 need the tail of the first chunk and then the second, which yields 7 bytes where
  // the map says 8. The two bytes from the first chunk must not be returned as a partial result.
  ResticResult<Bytes> across = read("/docs/report.bin", 3, 10);
  ASSERT_FALSE(across.ok);
  EXPECT_EQ(across.error.code, CorruptData);
  EXPECT_EQ(across.error.message, "File chunk size changed");
  EXPECT_EQ(across.error.detail, c2);
  EXPECT_TRUE(across.value.empty());
}

TEST_F(FileRange, ChunkThatCannotBeLoadedFailsTheRead) {
  // Resolving first puts the map in the cache, so the broken pack id is met when the chunk is
  // loaded and not during resolution.
  ASSERT_TRUE(repo.resolveFileChunks(snapshot, "/docs/report.bin").ok);
  ASSERT_TRUE(test::editLocations(repo, c3, [](std::vector<BlobLocation>& list) {
                list.front().packId = "x";
              }).ok);
  ResticResult<Bytes> r = read("/docs/report.bin", 0, 100);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.message, "Invalid pack reference in index");
  EXPECT_TRUE(r.value.empty());
}

TEST_F(FileRange, ConcurrentReadsOfOneFile) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized before the threads start, so each thread writes only its own element and the vector
  // needs no lock.
  std::vector<ResticResult<Bytes>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all eight have arrived, so that they meet a cache without an
      // entry for this file at about the same time.
      start.arrive_and_wait();
      results[i] = read("/docs/report.bin", static_cast<uint64_t>(i), 20);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i].ok) << results[i].error.message;
    // The file has 21 bytes, so offsets 0 and 1 give the full 20 and offset 7 gives 14; substr
    // shortens at the end in the same way as the read.
    EXPECT_EQ(test::toString(results[i].value), whole.substr(static_cast<size_t>(i), 20));
  }
  EXPECT_EQ(chunkListCount(), 1u);
}

}  // namespace
}  // namespace brimlow
