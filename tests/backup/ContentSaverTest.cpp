/*
 * Checks two steps of a backup against a real repository in a temporary folder: cutting a file's
 * bytes into stored chunks, and writing a list of nodes as a tree blob. Content tests write a
 * source file, pass it through storeContent to backupFileContent, and compare the returned list of
 * chunk ids with hashes, counters or the bytes read back. Tree tests hand node lists straight to
 * saveTree. Writers made by a test share the fixture's repository and result, so counters add up
 * over the calls within one test. New blobs wait in a writer's pack, which is flushed before they
 * are loaded back.
 */
#include "backup/ContentSaver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/BackupWriter.h"
#include "backup/Chunker.h"
#include "backup/DirectoryWalker.h"
#include "backup/ExcludeFilter.h"
#include "backup/ParentReuse.h"
#include "core/Encoding.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "platform/FileMetadata.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Bytes noise(size_t size, uint32_t seed) { return test::noiseBytes(size, seed); }

void writeBytes(const fs::path& path, const Bytes& data) { test::writeFile(path, data); }

class ContentSaverTest : public ::testing::Test {
 protected:
  // If the open fails, the assertion returns before a writer is made, so writer stays null.
  void SetUp() override {
    ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
    writer = makeWriter({});
  }

  // The options are taken by value, so changing the caller's copy afterwards does not reach the
  // writer. The counters go into the fixture's result, whichever writer did the work.
  std::unique_ptr<BackupWriter> makeWriter(DirectBackupOptions options) {
    return std::make_unique<BackupWriter>(repo, std::move(options), result);
  }

  // The file's content stored as the backup of a single file stores it, on the calling thread;
  // `listed` is what a listing saw of it (by default its status now).
  ResticResult<json> storeContent(BackupWriter& w, const std::string& path,
                                  std::optional<ListedSourceFile> listed = std::nullopt) {
    // Taking the status just before the read makes the listing agree with the file, so the check
    // for a changed file passes. It follows links and expects the path to exist; a test of a
    // missing or replaced source must pass its own listing.
    if (!listed) {
      platform::FileStatus status;
      EXPECT_EQ(platform::FileMetadata::real().status(path, true, &status), 0) << path;
      listed = listedFileOf(status);
    }
    const ExcludeFilterContext filter{w.options(), source.path(), source.str()};
    ParentTreeCache parentTrees(repo);
    BackupWalkContext context{w, filter, parentTrees, nullptr, nullptr, 1};
    // Required by the call but not handed on: tests judge by the returned list and the shared
    // result.
    ContentReadOutcome outcome;
    return backupFileContent(context, path, *listed, &outcome);
  }

  // The file's bytes as the repository gives them back through its content list.
  Bytes reassemble(BackupWriter& w, const json& content) {
    // Chunks may still sit in the unfinished pack, where the repository cannot load them yet.
    EXPECT_TRUE(w.flushPack(w.dataPack()).ok);
    Bytes out;
    // The list is in file order and may name an id twice, so the blobs are appended one by one
    // without removing duplicates.
    for (const json& id : content) {
      auto blob = repo.loadBlob(id.get<std::string>());
      EXPECT_TRUE(blob.ok) << blob.error.message;
      out.insert(out.end(), blob.value.begin(), blob.value.end());
    }
    return out;
  }

  // Declaration order matters: fixture is built from dir's path, and members are destroyed in
  // reverse, so writer goes before the result and repo it was given, and the folders go after
  // them.
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  test::TempDir source;
  ResticRepository repo;
  DirectBackupResult result;
  std::unique_ptr<BackupWriter> writer;
};

TEST_F(ContentSaverTest, EmptyFileHasNoChunksAndChangesNothing) {
  const fs::path file = source / "empty";
  writeBytes(file, {});
  int calls = 0;
  DirectBackupOptions options;
  options.progress = [&](uint64_t, uint64_t) { ++calls; };
  auto w = makeWriter(options);
  auto content = storeContent(*w, file.string());
  ASSERT_TRUE(content.ok);
  // An empty array, not null: nlohmann::json treats the two as different.
  EXPECT_EQ(content.value, json::array());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(result.dataBlobs, 0u);
  EXPECT_EQ(result.totalBytesProcessed, 0u);
  EXPECT_TRUE(w->dataPack().empty());
}

TEST_F(ContentSaverTest, SmallFileIsOneChunkNamedByItsHash) {
  // One byte below the smallest chunk size, so no cut can fall inside the file and its whole
  // content becomes the final chunk.
  const Bytes data = noise(Chunker::kMinSize - 1, 1);
  const fs::path file = source / "small";
  writeBytes(file, data);
  auto content = storeContent(*writer, file.string());
  ASSERT_TRUE(content.ok);
  EXPECT_EQ(content.value, json::array({sha256Hex(data)}));
  EXPECT_EQ(result.dataBlobs, 1u);
  EXPECT_EQ(result.newDataBlobs, 1u);
  EXPECT_EQ(result.totalBytesProcessed, data.size());
  EXPECT_EQ(result.dataAdded, data.size());
}

// The read buffer changes how much is read at once, never where chunks are cut.
TEST_F(ContentSaverTest, ChunksDoNotDependOnTheReadBufferAndReassembleTheFile) {
  const Bytes data = noise(7 * 1024 * 1024 + 123, 2);
  const fs::path file = source / "large";
  writeBytes(file, data);

  // Stays null until the first buffer size has run, which marks that pass as the one setting the
  // reference.
  json reference;
  // 0 and 1 are the extremes, 300000 does not divide the file's 7340155 bytes evenly, and 64 MiB
  // is larger than the whole file.
  for (uint64_t bufferSize : {0ULL, 1ULL, 300000ULL, 64ULL * 1024 * 1024}) {
    SCOPED_TRACE(bufferSize);
    DirectBackupOptions options;
    options.readBufferSize = bufferSize;
    auto w = makeWriter(options);
    auto content = storeContent(*w, file.string());
    ASSERT_TRUE(content.ok) << content.error.message;
    if (reference.is_null()) {
      reference = content.value;
      ASSERT_GT(reference.size(), 1u);
      EXPECT_EQ(reassemble(*w, content.value), data);
    } else {
      // Comparing ids is enough here: they are hashes of the chunks, so equal lists mean the same
      // cuts and the same bytes as the reassembled first pass.
      EXPECT_EQ(content.value, reference);
    }
  }
}

TEST_F(ContentSaverTest, CountersSeparateNewChunksFromChunksAlreadyPresent) {
  const Bytes data = noise(3 * 1024 * 1024, 3);
  const fs::path file = source / "twice";
  writeBytes(file, data);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  DirectBackupOptions options;
  options.progress = [&](uint64_t bytes, uint64_t files) { calls.emplace_back(bytes, files); };
  auto w = makeWriter(options);
  // Set by hand to show that storing content does not count the file itself: progress must pass on
  // the 4 it finds here.
  result.totalFilesProcessed = 4;

  auto first = storeContent(*w, file.string());
  ASSERT_TRUE(first.ok);
  const uint64_t chunks = first.value.size();
  // Progress is reported once per chunk, after the chunk's bytes are counted, so the last call
  // carries the full 3145728 bytes and the byte totals rise strictly.
  ASSERT_EQ(calls.size(), chunks);
  EXPECT_EQ(calls.back(), std::make_pair(static_cast<uint64_t>(data.size()), uint64_t{4}));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);

  // Once pending, once packed: either way the chunks count as present.
  for (bool flushFirst : {false, true}) {
    if (flushFirst) {
      ASSERT_TRUE(w->flushPack(w->dataPack()).ok);
    }
    auto again = storeContent(*w, file.string());
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value, first.value);
  }
  // Three passes over the same file: chunks and bytes processed count three times (3 * 3145728 =
  // 9437184 bytes), while new chunks and added data come from the first pass alone.
  EXPECT_EQ(result.dataBlobs, 3 * chunks);
  EXPECT_EQ(result.totalBytesProcessed, 3 * data.size());
  EXPECT_EQ(result.newDataBlobs, chunks);
  EXPECT_EQ(result.dataAdded, data.size());
}

TEST_F(ContentSaverTest, RepeatedContentRepeatsItsChunkId) {
  // The first chunk of some noise, written twice: the chunker starts afresh after a cut, so the
  // second copy is cut the same way.
  const Bytes noiseData = noise(8 * 1024 * 1024, 4);
  // Uses the repository's own polynomial, so the cut found here is the one the backup will make.
  Chunker chunker(repo.chunkerPolynomial);
  ASSERT_TRUE(chunker.isValid());
  const int32_t cut = chunker.next(noiseData.data(), static_cast<int32_t>(noiseData.size()));
  ASSERT_GT(cut, 0);
  const Bytes chunk(noiseData.begin(), noiseData.begin() + cut);
  Bytes doubled = chunk;
  doubled.insert(doubled.end(), chunk.begin(), chunk.end());
  const fs::path file = source / "doubled";
  writeBytes(file, doubled);

  auto content = storeContent(*writer, file.string());
  ASSERT_TRUE(content.ok);
  EXPECT_EQ(content.value, json::array({sha256Hex(chunk), sha256Hex(chunk)}));
  EXPECT_EQ(result.dataBlobs, 2u);
  // The second copy is recognised while the first is still waiting in the pack, so nothing has to
  // be flushed for a repeat to be found.
  EXPECT_EQ(result.newDataBlobs, 1u);
  EXPECT_EQ(result.dataAdded, chunk.size());
  EXPECT_EQ(writer->dataPack().blobs.size(), 1u);
}

TEST_F(ContentSaverTest, UnreadableSourcesAndBadPolynomialFail) {
  const fs::path file = source / "present";
  writeBytes(file, test::toBytes("content"));
  // Neither is read: a FIFO would hold the open until someone writes to it, and a link may
  // lead anywhere (to /dev/zero, which never ends).
  const fs::path fifo = source / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = source / "link";
  fs::create_symlink("/dev/zero", link);
  const std::string changed = "changed during the backup: ";
  struct Case {
    const char* name;
    std::string path;
    uint64_t polynomial;
    int32_t code;
    std::string message;
    // Compared as a whole: the path and what became of it for a changed source, the value in
    // decimal for a polynomial.
    std::string detail;
  };
  // What the listing saw is a regular file each time: what is there now is not.
  const std::vector<Case> cases = {
      {"vanished file", (source / "gone").string(), repo.chunkerPolynomial, IoError,
       "Input file changed during the backup", (source / "gone").string() + ": " + changed + "deleted"},
      {"a folder", source.str(), repo.chunkerPolynomial, IoError,
       "Input file changed during the backup", source.str() + ": " + changed + "now a folder"},
      {"a FIFO", fifo.string(), repo.chunkerPolynomial, IoError,
       "Input file changed during the backup", fifo.string() + ": " + changed + "now a FIFO"},
      {"a link", link.string(), repo.chunkerPolynomial, IoError,
       "Input file changed during the backup", link.string() + ": " + changed + "now a symbolic link"},
      {"zero polynomial", file.string(), 0, CorruptData, "Invalid chunker polynomial", "0"},
      {"degree too high", file.string(), 1ULL << 60, CorruptData, "Invalid chunker polynomial",
       std::to_string(1ULL << 60)},
  };
  const uint64_t original = repo.chunkerPolynomial;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer was made in SetUp with the original polynomial. Changing it here still works
    // because the value is taken from repo when content is stored.
    repo.chunkerPolynomial = c.polynomial;
    // The polynomial cases need the file's true status, or they would be reported as changed
    // before the chunker is reached. The others get a default listing, which stands for a regular
    // file, since their own status is missing or of another kind.
    auto content = c.path == file.string() ? storeContent(*writer, c.path)
                                           : storeContent(*writer, c.path, ListedSourceFile{});
    ASSERT_FALSE(content.ok);
    EXPECT_EQ(content.error.code, c.code);
    EXPECT_EQ(content.error.message, c.message);
    EXPECT_EQ(content.error.detail, c.detail);
  }
  repo.chunkerPolynomial = original;
  // The counters are shared by all the cases, so this one check shows that none of them stored a
  // chunk.
  EXPECT_EQ(result.dataBlobs, 0u);
}

TEST_F(ContentSaverTest, EmptyTreeIsStoredOnceAndCountedTwice) {
  // The id is the hash of exactly these 12 bytes: compact JSON with no newline at the end.
  const std::string text = R"({"nodes":[]})";
  auto first = saveTree(*writer, json::array());
  // The first tree is still in the unflushed pack, so the repeat must be found among pending
  // blobs.
  auto second = saveTree(*writer, json::array());
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.value.id, sha256Hex(test::toBytes(text)));
  EXPECT_EQ(first.value.type, "tree");
  EXPECT_EQ(second.value.id, first.value.id);
  EXPECT_EQ(result.treeBlobs, 2u);
  EXPECT_EQ(result.newTreeBlobs, 1u);
  EXPECT_EQ(result.dataBlobs, 0u);
  ASSERT_TRUE(writer->flushPack(writer->treePack()).ok);
  EXPECT_EQ(repo.loadBlob(first.value.id).value, test::toBytes(text));
}

// Nodes are stored ordered by the bytes of their real names, whatever order they come in, and
// the names are written in the node-name notation. "a\x01" sorts before "aZ" by its real
// bytes, though its written form "a\x01" (a backslash, 0x5c) would sort after.
TEST_F(ContentSaverTest, TreeNodesAreOrderedByRealNameAndNamesAreEscaped) {
  // Mixes a control byte, UTF-8 letters, a backslash with a quote, and a byte that is not valid
  // UTF-8.
  const std::vector<std::string> names = {"b",  "a\x01", "aZ", "A", "\xc3\xa9t\xc3\xa9",
                                          "x\\y\"z", "bad\xff", "dir"};
  auto node = [](const std::string& name) {
    json n = {{"name", name}, {"type", "file"}, {"mode", 420}, {"content", json::array()}};
    // The subtree id merely has the right shape. No such tree exists, and saveTree accepts the
    // node without looking for it.
    if (name == "dir") n = {{"name", name}, {"type", "dir"}, {"subtree", std::string(64, 'e')}};
    return n;
  };
  json given = json::array();
  for (const std::string& name : names) given.push_back(node(name));
  json reversed = json::array();
  for (auto it = names.rbegin(); it != names.rend(); ++it) reversed.push_back(node(*it));

  std::vector<std::string> sortedNames = names;
  // std::string compares bytes as unsigned, so the name starting with 0xc3 comes last, after all
  // the ASCII ones: "A", "a\x01", "aZ", "b" and so on.
  std::sort(sortedNames.begin(), sortedNames.end());
  ASSERT_EQ(sortedNames[1], "a\x01");
  json expectedNodes = json::array();
  for (const std::string& name : sortedNames) {
    json n = node(name);
    // Escaping must come before dump(), which throws on a string that is not UTF-8, such as
    // "bad\xff".
    n["name"] = escapeNodeName(name);
    expectedNodes.push_back(n);
  }
  // nlohmann::json keeps object keys sorted, so the text does not depend on the order in which the
  // node's fields were set.
  const std::string expectedText = json{{"nodes", expectedNodes}}.dump();

  auto tree = saveTree(*writer, given);
  ASSERT_TRUE(tree.ok) << tree.error.message << " " << tree.error.detail;
  auto again = saveTree(*writer, reversed);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.id, tree.value.id);
  EXPECT_EQ(tree.value.id, sha256Hex(test::toBytes(expectedText)));

  ASSERT_TRUE(writer->flushPack(writer->treePack()).ok);
  auto loaded = repo.loadBlob(tree.value.id);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(test::toString(loaded.value), expectedText);
  const json stored = json::parse(loaded.value.begin(), loaded.value.end());
  for (size_t i = 0; i < sortedNames.size(); ++i) {
    // Two layers are undone: parsing removes the JSON escapes, then unescapeNodeName gives back
    // the real bytes.
    EXPECT_EQ(unescapeNodeName(stored["nodes"][i]["name"].get<std::string>()), sortedNames[i]);
  }
}

TEST_F(ContentSaverTest, MalformedNodeListsAreRefusedWithoutStoringAnything) {
  // The last case differs from a name with bad bytes: names are escaped and accepted, but other
  // fields are written as they are, so invalid UTF-8 there must come back as an error.
  const std::vector<std::pair<const char*, json>> cases = {
      {"not an array", json::object()},
      {"node not an object", json::array({1})},
      {"node without a name", json::array({{{"type", "file"}}})},
      {"name not a string", json::array({{{"name", 5}, {"type", "file"}}})},
      {"another field not UTF-8",
       json::array({{{"name", "link"}, {"type", "symlink"}, {"linktarget", "to\xff"}}})},
  };
  for (const auto& [name, nodes] : cases) {
    SCOPED_TRACE(name);
    auto tree = saveTree(*writer, nodes);
    ASSERT_FALSE(tree.ok);
    EXPECT_EQ(tree.error.code, CorruptData);
  }
  EXPECT_TRUE(writer->treePack().empty());
  EXPECT_EQ(result.treeBlobs, 0u);

  // Lowered after the loop so that the cases above fail for their own reasons. The 200-byte name
  // alone takes the next tree past the limit of 100.
  writer->setTreeSizeLimitForTesting(100);
  json big = json::array({{{"name", std::string(200, 'n')}, {"type", "file"}}});
  auto tooBig = saveTree(*writer, big);
  ASSERT_FALSE(tooBig.ok);
  EXPECT_EQ(tooBig.error.code, CorruptData);
  EXPECT_TRUE(writer->treePack().empty());
}

}  // namespace
}  // namespace brimlow
