// Packs, index files, trees and a snapshot written by our own writers into a repository of our
// own making must satisfy the format's reference client: its full check (every blob read and
// hashed) passes, it lists the names we stored, and it dumps the file we saved byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/BackupWriter.h"
#include "backup/ContentSaver.h"
#include "backup/DirectoryWalker.h"
#include "backup/ExcludeFilter.h"
#include "backup/ParentReuse.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "platform/FileMetadata.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The escapes are the UTF-8 bytes of "é", so our side and the peer must both derive the key from
// the same bytes of a password that is not plain ASCII.
const char* const kPassword = "writer interop \xC3\xA9t\xC3\xA9";

// Quotes around message and detail keep an empty one visible in the text of a failed assertion.
std::string describe(const ResticError& e) {
  return "code=" + std::to_string(e.code) + " message='" + e.message + "' detail='" + e.detail +
         "'";
}

// Mode 420 is octal 0644 written in decimal, as JSON has no octal numbers; a regular file carries
// no type bit. `content` is the list of blob ids in file order, and a single time serves as all
// three timestamps.
json fileNode(const std::string& name, uint64_t size, const json& content,
              const std::string& time) {
  return {{"name", name}, {"type", "file"}, {"mode", 420},  {"mtime", time},
          {"atime", time}, {"ctime", time},  {"uid", 0},     {"gid", 0},
          {"size", size},  {"content", content}};
}

// Mode 2147484141 is 2^31 + 493: the directory bit of the format's mode, which follows Go's
// FileMode, plus octal 0755. A folder has no size or content, just the id of the tree that holds
// its children, so that tree must be saved first.
json dirNode(const std::string& name, const std::string& subtree, const std::string& time) {
  return {{"name", name},   {"type", "dir"}, {"mode", 2147484141}, {"mtime", time},
          {"atime", time},  {"ctime", time}, {"uid", 0},           {"gid", 0},
          {"subtree", subtree}};
}

// Runs the writers by hand in the order a backup needs: file contents, trees from the leaves up,
// packs, index, snapshot. Only then is the peer started, so it reads nothing but what reached the
// disk.
TEST(WriterInterop, WrittenRepositoryPassesCheckAndDumpsTheSavedFile) {
  BRIMLOW_REQUIRE_RESTIC();
  TempDir tmp;
  const fs::path repoPath = tmp / "repo";
  VoidResult made = ResticRepository::initRepository(repoPath.string(), kPassword);
  ASSERT_TRUE(made.ok) << describe(made.error);
  ResticRepository repo;
  VoidResult opened = repo.open(repoPath.string(), kPassword);
  ASSERT_TRUE(opened.ok) << describe(opened.error);

  // A few MiB: noise that stays uncompressed, then text that compresses, so the packs hold both
  // kinds of blob.
  Bytes big = deterministicBytes(3 * 1024 * 1024, 7);
  // The phrase has 44 characters, so the loop stops after 47663 rounds at 2097172 bytes, just past
  // 2 MiB.
  std::string text;
  while (text.size() < 2 * 1024 * 1024) text += "the quick brown fox jumps over the lazy dog ";
  big.insert(big.end(), text.begin(), text.end());
  // Has to equal, byte for byte, what saveTree stores for an empty list of nodes; a single extra
  // space would give another id and the comparison further down would fail.
  const Bytes emptyTreeBytes = toBytes(R"({"nodes":[]})");
  const Bytes small = toBytes("a small file\n");
  const fs::path source = tmp / "source";
  fs::create_directories(source);
  writeFile(source / "big.bin", toString(big));
  writeFile(source / "nodes.json", toString(emptyTreeBytes));
  writeFile(source / "small.txt", toString(small));

  DirectBackupOptions options;
  options.verifyWrites = true;
  options.dataPackSize = 1024 * 1024;  // several data packs
  // The writer counts into this object while it stores, and the snapshot's summary reads the
  // counts, so the summary is put together after the last flush.
  DirectBackupResult result;
  BackupWriter writer(repo, options, result);
  const std::string time = nowLocalRfc3339();
  // Each file's content stored as the backup of a single file stores it.
  const ExcludeFilterContext filter{options, source, source.string()};
  ParentTreeCache parentTrees(repo);
  BackupWalkContext context{writer, filter, parentTrees, nullptr, nullptr, 1};
  // Checks with EXPECT because an ASSERT returns without a value, which a lambda that returns a
  // result cannot do. A failed status call is therefore reported, and the read goes on with the
  // default status.
  auto storeContent = [&](const std::string& path) {
    platform::FileStatus status;
    EXPECT_EQ(platform::FileMetadata::real().status(path, true, &status), 0) << path;
    ContentReadOutcome outcome;
    return backupFileContent(context, path, listedFileOf(status), &outcome);
  };

  auto bigContent = storeContent((source / "big.bin").string());
  ASSERT_TRUE(bigContent.ok) << describe(bigContent.error);
  // With a single blob the dump at the end could not show that blobs are joined in the right
  // order.
  ASSERT_GT(bigContent.value.size(), 1u);
  // A file whose bytes are an empty tree document, next to an empty folder: the same id stored
  // once as data and once as a tree.
  auto nodesContent = storeContent((source / "nodes.json").string());
  ASSERT_TRUE(nodesContent.ok) << describe(nodesContent.error);
  auto smallContent = storeContent((source / "small.txt").string());
  ASSERT_TRUE(smallContent.ok) << describe(smallContent.error);
  auto emptyTree = saveTree(writer, json::array());
  ASSERT_TRUE(emptyTree.ok) << describe(emptyTree.error);
  // An id is the hash of the plain bytes and does not depend on the kind of blob, so both must
  // agree here. If they differed, the repository would no longer hold the clash this test is
  // about.
  ASSERT_EQ(emptyTree.value.id, nodesContent.value.at(0).get<std::string>());

  // Backslash and quotes are characters that must be escaped inside a stored tree; the peer's
  // listing has to give back exactly this name.
  const std::string oddName = "back\\slash \"quoted\".txt";
  // Given out of order on purpose: the tree is stored sorted by name.
  const json dirNodes = json::array({
      fileNode("small.txt", small.size(), smallContent.value, time),
      dirNode("empty", emptyTree.value.id, time),
      fileNode(oddName, small.size(), smallContent.value, time),
      fileNode("nodes.json", emptyTreeBytes.size(), nodesContent.value, time),
      fileNode("big.bin", big.size(), bigContent.value, time),
  });
  // A tree's id covers the ids of its subtrees, so the order is fixed: the empty folder, then
  // "dir", then the root.
  auto dirTree = saveTree(writer, dirNodes);
  ASSERT_TRUE(dirTree.ok) << describe(dirTree.error);
  auto rootTree = saveTree(writer, json::array({dirNode("dir", dirTree.value.id, time)}));
  ASSERT_TRUE(rootTree.ok) << describe(rootTree.error);

  // Packs that are not yet full are written out here. The index comes after both, since it says
  // which pack holds which blob, and the snapshot comes last, so that it never points to a tree
  // the index cannot find.
  VoidResult flushed = writer.flushPack(writer.dataPack());
  ASSERT_TRUE(flushed.ok) << describe(flushed.error);
  flushed = writer.flushPack(writer.treePack());
  ASSERT_TRUE(flushed.ok) << describe(flushed.error);
  flushed = writer.flushIndex();
  ASSERT_TRUE(flushed.ok) << describe(flushed.error);

  // The fixed counts match the trees above: four files (big.bin, nodes.json, small.txt and the odd
  // name) and two folders ("dir" and "empty"). small.txt and the odd name share the same content
  // blobs.
  const json snapshot = {
      {"time", time},
      {"tree", rootTree.value.id},
      {"paths", {source.string()}},
      {"hostname", "brimlow-interop"},
      {"username", "tester"},
      {"tags", json::array()},
      {"program_version", "brimlow 1.0"},
      {"summary",
       {{"backup_start", time},
        {"backup_end", nowLocalRfc3339()},
        {"files_new", 4},
        {"files_changed", 0},
        {"files_unmodified", 0},
        {"files_removed", 0},
        {"dirs_new", 2},
        {"dirs_changed", 0},
        {"dirs_unmodified", 0},
        {"data_blobs", result.dataBlobs},
        {"tree_blobs", result.treeBlobs},
        {"data_added", result.dataAdded},
        {"data_added_packed", result.dataAdded},
        {"total_files_processed", 4},
        {"total_bytes_processed", result.totalBytesProcessed}}},
  };
  auto snapshotId = repo.saveSnapshot(snapshot);
  ASSERT_TRUE(snapshotId.ok) << describe(snapshotId.error);

  ResticPeer peer(kPassword);
  ResticRun checked = peer.check(repoPath, true);
  ASSERT_TRUE(checked.ok()) << checked.describe() << "\n" << checked.out;

  auto dumped = peer.dump(repoPath, snapshotId.value, "/dir/big.bin");
  ASSERT_TRUE(dumped.ok) << describe(dumped.error);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not some 5 MiB of bytes.
  EXPECT_TRUE(dumped.value == big) << "dumped " << dumped.value.size() << " bytes";
  // Dumping this file makes the peer look up the shared id as data, although a tree of the same id
  // exists.
  auto dumpedNodes = peer.dump(repoPath, snapshotId.value, "/dir/nodes.json");
  ASSERT_TRUE(dumpedNodes.ok) << describe(dumpedNodes.error);
  EXPECT_EQ(dumpedNodes.value, emptyTreeBytes);

  auto listed = peer.lsJson(repoPath, snapshotId.value);
  ASSERT_TRUE(listed.ok) << describe(listed.error);
  std::vector<std::string> paths;
  // An entry without a path becomes an empty string and so breaks the exact comparison below
  // instead of being dropped.
  for (const json& node : listed.value) paths.push_back(node.value("path", ""));
  std::sort(paths.begin(), paths.end());
  // In byte order, as sorted: "back..." comes before "big.bin" because 'a' is less than 'i'. The
  // list is complete, so an extra entry fails as well as a lost one.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dir", "/dir/" + oddName, "/dir/big.bin",
                                             "/dir/empty", "/dir/nodes.json",
                                             "/dir/small.txt"}));

  auto snapshots = peer.snapshotsJson(repoPath);
  ASSERT_TRUE(snapshots.ok) << describe(snapshots.error);
  // The repository was made by this test, so the one snapshot must be ours, under the id that
  // saveSnapshot returned.
  ASSERT_EQ(snapshots.value.size(), 1u);
  EXPECT_EQ(snapshots.value[0].value("id", ""), snapshotId.value);
  EXPECT_EQ(snapshots.value[0].value("tree", ""), rootTree.value.id);
}

}  // namespace
}  // namespace brimlow::test
