#include "backup/DirectoryWalker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/BackupWriter.h"
#include "backup/ExcludeFilter.h"
#include "backup/NodeBuilding.h"
#include "backup/ParentReuse.h"
#include "backup/ParentTree.h"
#include "backup/WalkPipeline.h"
#include "core/BufferPool.h"
#include "core/Encoding.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "platform/FileMetadata.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Bytes noise(size_t size, uint32_t seed) { return test::noiseBytes(size, seed); }

void writeBytes(const fs::path& path, const Bytes& data) { test::writeFile(path, data); }

void setMtime(const fs::path& path, int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// The time of the link itself, not of its target.
void setLinkMtime(const fs::path& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The real metadata with chosen calls failing, and chosen folders reporting another identity.
class FaultyMetadata final : public platform::FileMetadata {
 public:
  enum class Call { StatusFollow, StatusOwn, ReadLink, ReadAttribute };

  // Fails calls number `from` (0-based, counted per path and kind) and later with `err`.
  void fail(const fs::path& path, Call call, int err, int from = 0) {
    faults_[{path.native(), call}] = Fault{err, from, 0};
  }
  void pretendIdentity(const fs::path& path, uint64_t device, uint64_t inode) {
    identities_[path.native()] = {device, inode};
  }
  // Runs `change` once, right after the first status of `path` (what its folder's walk sees).
  void afterFirstStatus(const fs::path& path, std::function<void()> change) {
    changes_[path.native()] = std::move(change);
  }

  int status(const std::string& path, bool followLinks, platform::FileStatus* out) override {
    if (int err = injected(path, followLinks ? Call::StatusFollow : Call::StatusOwn)) return err;
    const int err = real().status(path, followLinks, out);
    if (auto change = changes_.find(path); change != changes_.end()) {
      std::function<void()> run = std::move(change->second);
      changes_.erase(change);
      run();
    }
    auto id = identities_.find(path);
    if (err == 0 && id != identities_.end()) {
      out->deviceId = id->second.first;
      out->inode = id->second.second;
    }
    return err;
  }
  int listAttributes(const std::string& path, bool followLinks,
                     std::vector<std::string>* names) override {
    return real().listAttributes(path, followLinks, names);
  }
  int readAttribute(const std::string& path, bool followLinks, const std::string& name,
                    std::vector<uint8_t>* value) override {
    if (int err = injected(path, Call::ReadAttribute)) return err;
    return real().readAttribute(path, followLinks, name, value);
  }
  int readLinkTarget(const std::string& path, std::string* target) override {
    if (int err = injected(path, Call::ReadLink)) return err;
    return real().readLinkTarget(path, target);
  }

 private:
  struct Fault {
    int err;
    int from;
    int seen;
  };
  int injected(const fs::path& path, Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find({path.native(), call});
    if (it == faults_.end()) return 0;
    return it->second.seen++ >= it->second.from ? it->second.err : 0;
  }
  std::mutex mutex_;
  std::map<std::pair<std::string, Call>, Fault> faults_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> identities_;
  std::map<std::string, std::function<void()>> changes_;
};

// The source's file system: the real one, recording what it opens and lists, with chosen
// opens, reads and listings failing and chosen files changed as they are opened or read.
using SourceFiles = test::FaultyFileSystem;
using Step = test::FaultyFileSystem::Step;

// Everything one walk produced.
struct WalkOutcome {
  ResticResult<WrittenBlobInfo> tree;
  DirectBackupResult counters;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::string log;
};

class DirectoryWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(repo.open(dir.str(), "secret").ok); }

  struct WalkSetup {
    bool continueOnError = false;
    std::vector<std::string> excludes;
    const json* parentTree = nullptr;
    unsigned threads = 1;
    uint64_t dataPackSize = 0;
    platform::FileMetadata* metadata = nullptr;
  };

  static WalkSetup withParent(const json* parentTree) {
    WalkSetup setup;
    setup.parentTree = parentTree;
    return setup;
  }

  WalkOutcome walk() { return walk(WalkSetup()); }

  WalkOutcome walk(const WalkSetup& setup) {
    WalkOutcome outcome;
    DirectBackupOptions options;
    options.continueOnError = setup.continueOnError;
    options.excludes = setup.excludes;
    options.dataPackSize = setup.dataPackSize;
    options.progress = [&outcome](uint64_t bytes, uint64_t files) {
      outcome.progress.emplace_back(bytes, files);
    };
    BackupWriter writer(repo, options, outcome.counters);
    const ExcludeFilterContext filter{options, source.path(), source.str()};
    BackupWalkContext context{writer, filter, parentTrees, setup.metadata, &reader,
                              setup.threads};
    testing::internal::CaptureStdout();
    outcome.tree = backupDirectory(context, source.str(), setup.parentTree);
    outcome.log = testing::internal::GetCapturedStdout();
    // What the walk left pending becomes readable, as the direct backup's final flushes do.
    EXPECT_TRUE(writer.flushPack(writer.dataPack()).ok);
    EXPECT_TRUE(writer.flushPack(writer.treePack()).ok);
    EXPECT_TRUE(writer.flushIndex().ok);
    return outcome;
  }

  json tree(const std::string& id) {
    auto loaded = repo.loadTreeObject(id);
    EXPECT_TRUE(loaded.ok) << loaded.error.message;
    return loaded.value;
  }

  // The node of the stored tree `treeId` with the real name `name` (null when there is none).
  json node(const std::string& treeId, const std::string& name) {
    const json stored = tree(treeId);
    const json* found = findParentNode(stored, name);
    return found ? *found : json();
  }

  std::set<std::string> names(const std::string& treeId) {
    std::set<std::string> out;
    const json stored = tree(treeId);
    for (const json& n : stored["nodes"]) out.insert(unescapeNodeName(n["name"].get<std::string>()));
    return out;
  }

  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  test::TempDir source;
  ResticRepository repo;
  ParentTreeCache parentTrees{repo};
  SourceFiles reader;
};

TEST(ParentNodeLookup, FindsTheFirstNodeOfADecodedNameAndToleratesOddTrees) {
  const json tree = {{"nodes",
                      {"not an object",
                       {{"name", "plain"}, {"n", 1}},
                       {{"name", "plain"}, {"n", 2}},
                       {{"name", escapeNodeName("back\\slash\xff")}, {"n", 3}},
                       {{"n", 4}},
                       {{"name", 7}, {"n", 5}}}}};
  struct Case {
    std::string name;
    int expected;  // the "n" of the node found, 0 for none
  };
  const std::vector<Case> cases = {
      {"plain", 1}, {"back\\slash\xff", 3}, {"", 4}, {"Plain", 0}, {"missing", 0}};
  for (const Case& c : cases) {
    const json* found = findParentNode(tree, c.name);
    EXPECT_EQ(found ? (*found)["n"].get<int>() : 0, c.expected) << c.name;
  }
  for (const json& odd : {json(), json::array(), json{{"nodes", 3}}, json{{"other", 1}}}) {
    EXPECT_EQ(findParentNode(odd, "plain"), nullptr) << odd.dump();
  }
}

TEST(NodeMetadataComparison, LeavesOutContentAndSubtreeOnly) {
  const json base = {{"name", "a"},          {"type", "file"}, {"mode", 420},
                     {"size", 3},            {"uid", 0},       {"content", {"x"}},
                     {"generic_attributes", {{"windows.file_attributes", 32}}}};
  struct Case {
    const char* what;
    json other;
    bool same;
    bool sameByName;
  };
  json otherContent = base;
  otherContent["content"] = {"y"};
  otherContent["subtree"] = "z";
  json unsignedSize = base;
  unsignedSize["size"] = uint64_t{3};
  json extraKey = base;
  extraKey["links"] = 2;
  json nested = base;
  nested["generic_attributes"]["windows.file_attributes"] = 33;
  json renamed = base;
  renamed["name"] = "b";
  json noContent = base;
  noContent.erase("content");
  const std::vector<Case> cases = {
      {"content and subtree differ", otherContent, true, true},
      {"signed and unsigned of one value", unsignedSize, true, true},
      {"content absent on one side", noContent, true, true},
      {"key on one side only", extraKey, false, false},
      {"nested value differs", nested, false, false},
      {"name differs", renamed, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameNodeMetadata(base, c.other), c.same) << c.what;
    EXPECT_EQ(sameNodeMetadata(c.other, base), c.same) << c.what;
    EXPECT_EQ(sameNodeMetadataByName(base, c.other), c.sameByName) << c.what;
  }
}

// The unchanged test's digest is that of the node's own dump without its name, content and
// subtree, whatever the keys and values hold: two nodes compare equal exactly when those dumps do.
TEST(NodeMetadataComparison, DigestIsThatOfTheDumpWithoutNameContentAndSubtree) {
  const json file = {{"name", "a"},         {"type", "file"}, {"mode", 420},
                     {"size", 3},           {"uid", 0},       {"content", {"x"}},
                     {"mtime", "2024-01-02T03:04:05.1234567+01:00"},
                     {"generic_attributes", {{"windows.file_attributes", 32}}}};
  json odd = file;
  odd["quote\"key"] = "back\\slash";
  odd["\x01" "control"] = 1;
  odd["caf\xc3\xa9"] = "\xe2\x82\xac";
  odd["negative"] = -7;
  odd["large"] = uint64_t{18446744073709551615u};
  odd["fraction"] = 0.5;
  odd["nothing"] = nullptr;
  odd["list"] = {1, "two", json::object()};
  odd["subtree"] = "z";
  const std::vector<json> nodes = {file, odd, json::object(), json{{"name", "only"}},
                                   json::array({1, 2}), json("text")};
  for (const json& node : nodes) {
    json kept = node;
    if (kept.is_object()) {
      for (const char* key : {"name", "content", "subtree"}) kept.erase(key);
    }
    const std::string dump = kept.dump();
    const Bytes expected = sha256Bytes(reinterpret_cast<const uint8_t*>(dump.data()), dump.size());
    const NodeMetadataDigest digest = nodeMetadataDigest(node);
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), expected) << dump;
  }
}

// A source whose reads come back short before the end (a slow or network file system) is
// still read to its end, on one thread and through the pipeline.
TEST_F(DirectoryWalkerTest, ShortReadsBeforeTheEndStillStoreTheWholeFile) {
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += "line " + std::to_string(i) + "\n";
  test::writeFile(source.path() / "slow.txt", content);
  reader.shortReads((source.path() / "slow.txt").string(), 70000);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    WalkSetup setup;
    setup.threads = threads;
    WalkOutcome outcome = walk(setup);
    ASSERT_TRUE(outcome.tree.ok) << outcome.tree.error.message;
    const json stored = node(outcome.tree.value.id, "slow.txt");
    ASSERT_TRUE(stored.is_object());
    std::string restored;
    for (const json& id : stored["content"]) {
      ResticResult<Bytes> blob = repo.loadBlob(id.get<std::string>());
      ASSERT_TRUE(blob.ok) << blob.error.message;
      restored.append(blob.value.begin(), blob.value.end());
    }
    EXPECT_EQ(restored.size(), content.size());
    EXPECT_TRUE(restored == content);
  }
}

// A tree that does not load yet is not remembered as missing: once the index knows it, the
// next request loads it, and from then on the same document is handed out.
TEST_F(DirectoryWalkerTest, ParentTreeCacheLoadsOnceAndRetriesFailedLoads) {
  EXPECT_EQ(parentTrees.load(""), nullptr);
  const json document = {{"nodes", {{{"name", "x"}, {"type", "file"}}}}};
  const std::string id = fixture.addTree(document);
  EXPECT_EQ(parentTrees.load(id), nullptr);

  fixture.flushPack();
  fixture.writeIndex();
  ASSERT_TRUE(repo.loadIndexFiles().ok);
  const ParentTree* loaded = parentTrees.load(id);
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->find("x"), nullptr);
  EXPECT_EQ(loaded->find("x")->type, "file");
  EXPECT_EQ(parentTrees.load(id), loaded);
}

// A parent tree stays while the walk holds it or the prefetch has it pinned and not yet handed
// over, and goes once every hold is given back; the prefetch then leaves it alone.
TEST_F(DirectoryWalkerTest, ParentTreesStayWhileHeldAndGoOnceGivenBack) {
  const std::string id = fixture.addTree(json{{"nodes", json::array()}});
  fixture.flushPack();
  fixture.writeIndex();
  ASSERT_TRUE(repo.loadIndexFiles().ok);

  ASSERT_NE(parentTrees.pin(id), nullptr);
  parentTrees.unpin(id);
  EXPECT_EQ(parentTrees.loadedAhead(), 1u);  // kept for the walk to find
  const ParentTree* held = parentTrees.load(id);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(parentTrees.load(id), held);
  EXPECT_EQ(parentTrees.loadedAhead(), 0u);
  // From here on only the cache has the tree: a load after it went would fail.
  ASSERT_TRUE(test::editLocations(repo, id, [](std::vector<BlobLocation>& l) { l.clear(); }).ok);
  parentTrees.release(id);
  EXPECT_EQ(parentTrees.load(id), held);  // one hold left, and this one
  parentTrees.release(id);
  parentTrees.release(id);
  EXPECT_EQ(parentTrees.load(id), nullptr);
  EXPECT_EQ(parentTrees.pin(id), nullptr);
}

TEST_F(DirectoryWalkerTest, BuildsANodeForEachKindAndPassesOverExcludedEntriesAndSockets) {
  test::writeFile(source / "a.txt", "alpha");
  test::writeFile(source / "empty.txt", "");
  fs::create_directories(source / "sub" / "deeper");
  test::writeFile(source / "sub" / "inner.txt", "inner");
  fs::create_directory(source / "empty dir");
  fs::create_directory_symlink("sub", source / "dirlink");
  fs::create_symlink("nowhere", source / "dangling");
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
  ::chmod((source / "pipe").c_str(), 0640);
  // Only the administrator makes device nodes.
  const bool devices = ::mknod((source / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                       ::mknod((source / "loop").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
  if (!devices) std::cout << "[ SKIPPED  ] device nodes: this process may not make them\n";
  const std::string socketPath = (source / "sock").string();
  ASSERT_TRUE(test::makeSocket(socketPath));
  fs::create_directory(source / "skipme");
  test::writeFile(source / "skipme" / "hidden.txt", "never read");
  test::writeFile(source / "sub" / "notes.tmp", "excluded by name");
  ::chmod((source / "a.txt").c_str(), 0751);

  WalkSetup setup;
  setup.excludes = {"skipme", "*.tmp"};
  WalkOutcome out = walk(setup);
  ASSERT_TRUE(out.tree.ok) << out.tree.error.message << " " << out.tree.error.detail;

  std::set<std::string> expectedNames{"a.txt",     "dangling", "dirlink", "empty dir",
                                      "empty.txt", "pipe",     "sub"};
  if (devices) expectedNames.insert({"null", "loop"});
  EXPECT_EQ(names(out.tree.value.id), expectedNames);
  const json file = node(out.tree.value.id, "a.txt");
  EXPECT_EQ(file["type"], "file");
  EXPECT_EQ(file["mode"], 0751);
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["mtime"], file["atime"]);
  EXPECT_EQ(file["content"].size(), 1u);
  EXPECT_EQ(file["uid"], ::getuid());
  EXPECT_EQ(node(out.tree.value.id, "empty.txt")["content"], json::array());

  const json link = node(out.tree.value.id, "dirlink");
  EXPECT_EQ(link["type"], "symlink");
  EXPECT_EQ(link["mode"], 134218239u);
  EXPECT_EQ(link["linktarget"], "sub");
  EXPECT_FALSE(link.contains("subtree"));
  // A link whose target is missing is an ordinary entry; its time is its own.
  const json dangling = node(out.tree.value.id, "dangling");
  EXPECT_EQ(dangling["type"], "symlink");
  EXPECT_EQ(dangling["linktarget"], "nowhere");

  // A FIFO and device nodes as the reference client stores them: the type's own mode bits,
  // the device number as the system encodes it, no size and no content.
  const json pipe = node(out.tree.value.id, "pipe");
  EXPECT_EQ(pipe["type"], "fifo");
  EXPECT_EQ(pipe["mode"], (1u << 25) | 0640);
  EXPECT_EQ(pipe["uid"], ::getuid());
  EXPECT_EQ(pipe["mtime"], pipe["ctime"]);
  for (const char* key : {"size", "content", "device", "subtree"}) {
    EXPECT_FALSE(pipe.contains(key)) << key;
  }
  if (devices) {
    const json null = node(out.tree.value.id, "null");
    EXPECT_EQ(null["type"], "chardev");
    EXPECT_EQ(null["mode"], (1u << 26) | (1u << 21) | 0600);
    EXPECT_EQ(null["device"], 259);
    const json loop = node(out.tree.value.id, "loop");
    EXPECT_EQ(loop["type"], "dev");
    EXPECT_EQ(loop["mode"], (1u << 26) | 0600);
    EXPECT_EQ(loop["device"], 1992);
    for (const json* device : {&null, &loop}) {
      EXPECT_FALSE(device->contains("size"));
      EXPECT_FALSE(device->contains("content"));
    }
  }

  const json emptyDir = node(out.tree.value.id, "empty dir");
  EXPECT_EQ(emptyDir["type"], "dir");
  EXPECT_EQ(emptyDir["mode"].get<uint64_t>() & 0x80000000u, 0x80000000u);
  EXPECT_EQ(tree(emptyDir["subtree"])["nodes"], json::array());
  const std::string subTree = node(out.tree.value.id, "sub")["subtree"];
  EXPECT_EQ(names(subTree), (std::set<std::string>{"deeper", "inner.txt"}));

  // Counted: three files, two links, the FIFO and the devices; sub, sub/deeper and the empty
  // folder. The excluded folder was never listed and the excluded file never opened.
  const uint64_t files = devices ? 8 : 6;
  EXPECT_EQ(out.counters.totalFilesProcessed, files);
  EXPECT_EQ(out.counters.filesNew, files);
  EXPECT_EQ(out.counters.totalDirsProcessed, 3u);
  EXPECT_EQ(out.counters.dirsNew, 3u);
  EXPECT_EQ(out.counters.filesChanged + out.counters.filesUnmodified + out.counters.dirsChanged +
                out.counters.dirsUnmodified,
            0u);
  EXPECT_EQ(out.counters.treeBlobs, 4u);
  for (const std::string& listed : reader.listings()) {
    EXPECT_EQ(listed.find("skipme"), std::string::npos) << listed;
  }
  // Neither the FIFO nor a device is opened. The socket is passed over as the reference client
  // passes it over: no node, no warning, nothing left out.
  EXPECT_EQ(reader.sourceOpens().size(), 3u);
  EXPECT_TRUE(out.counters.skipped.empty());
  EXPECT_EQ(out.log.find(socketPath), std::string::npos) << out.log;
  EXPECT_EQ(out.log.find("skipme"), std::string::npos) << out.log;
}

// Extended attributes of files and folders go into their nodes, times keep their nanoseconds,
// and neither makes an unchanged file be read again: not against a parent of this build, nor
// against one written when times had seven fraction digits. A nanosecond's change is a change.
TEST_F(DirectoryWalkerTest, AttributesAndNanosecondsLeaveUnchangedFilesUnread) {
  if (!test::userAttributesSupported(source.path())) {
    GTEST_SKIP() << "no user extended attributes in " << source.str();
  }
  test::ScopedEnv tz("TZ", "UTC");
  test::writeFile(source / "plain.txt", "plain");
  test::writeFile(source / "tagged.txt", "tagged");
  fs::create_directory(source / "folder");
  test::writeFile(source / "folder" / "inner.txt", "inner");
  ASSERT_TRUE(test::setAttribute(source / "tagged.txt", "user.xdg.origin.url", "https://x.org/"));
  ASSERT_TRUE(test::setAttribute(source / "tagged.txt", "user.empty", ""));
  ASSERT_TRUE(test::setAttribute(source / "folder", "user.comment", "folder note"));
  auto setNanoTime = [](const fs::path& path, long nanoseconds) {
    const timespec times[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  setNanoTime(source / "plain.txt", 123456789);
  setNanoTime(source / "tagged.txt", 987654321);
  setNanoTime(source / "folder" / "inner.txt", 5);
  setNanoTime(source / "folder", 999999999);

  WalkOutcome first = walk();
  ASSERT_TRUE(first.tree.ok) << first.tree.error.message;
  const std::string rootId = first.tree.value.id;
  const json tagged = node(rootId, "tagged.txt");
  EXPECT_EQ(tagged["mtime"], "2023-11-14T22:13:20.987654321Z");
  std::set<std::string> items;
  for (const json& item : tagged["extended_attributes"]) items.insert(item.dump());
  EXPECT_EQ(items, (std::set<std::string>{R"({"name":"user.empty","value":""})",
                                          R"({"name":"user.xdg.origin.url","value":"aHR0cHM6Ly94Lm9yZy8="})"}));
  const json folder = node(rootId, "folder");
  EXPECT_EQ(folder["mtime"], "2023-11-14T22:13:20.999999999Z");
  EXPECT_EQ(folder["extended_attributes"].dump(),
            R"([{"name":"user.comment","value":"Zm9sZGVyIG5vdGU="}])");
  EXPECT_FALSE(node(rootId, "plain.txt").contains("extended_attributes"));
  EXPECT_EQ(node(folder["subtree"], "inner.txt")["mtime"], "2023-11-14T22:13:20.000000005Z");

  // The same parent tree as a build that wrote seven digits stored it (its top level).
  const json parent = tree(rootId);
  json older = parent;
  for (json& n : older["nodes"]) {
    for (const char* key : {"mtime", "atime", "ctime"}) {
      std::string time = n[key].get<std::string>();
      n[key] = time.erase(time.find('.') + 8, 2);
    }
  }
  ASSERT_EQ(older["nodes"][0]["mtime"], "2023-11-14T22:13:20.9999999Z");
  const json* const parents[] = {&parent, &older};
  for (const json* p : parents) {
    const size_t opensBefore = reader.sourceOpens().size();
    WalkOutcome again = walk(withParent(p));
    ASSERT_TRUE(again.tree.ok) << again.tree.error.message;
    EXPECT_EQ(reader.sourceOpens().size(), opensBefore) << (p == &older ? "seven digits" : "nine");
    EXPECT_EQ(again.counters.filesUnmodified, 3u);
    EXPECT_EQ(again.tree.value.id, rootId);
  }

  // One nanosecond later, still within the same 100 ns: a change against nine digits, and the
  // same instant as far as seven digits can say.
  setNanoTime(source / "plain.txt", 123456790);
  for (const json* p : parents) {
    const size_t opensBefore = reader.sourceOpens().size();
    WalkOutcome again = walk(withParent(p));
    ASSERT_TRUE(again.tree.ok) << again.tree.error.message;
    EXPECT_EQ(reader.sourceOpens().size(), opensBefore + (p == &parent ? 1 : 0));
    EXPECT_EQ(node(again.tree.value.id, "plain.txt")["mtime"], "2023-11-14T22:13:20.123456790Z");
  }
}

// FIFOs and device nodes are nodes like any other, and attributes of every namespace are part
// of a node's metadata: an unchanged re-backup of a folder holding them opens nothing, leaves
// nothing out and stores the same tree. A device node that now stands for another device, or a
// capability taken from a file, is a change.
TEST_F(DirectoryWalkerTest, SpecialNodesAndEveryAttributeNamespaceSurviveAnUnchangedRebackup) {
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
  test::writeFile(source / "tool", "#!/bin/sh\n");
  fs::create_directory(source / "shared");
  const std::vector<std::string> kept = test::setAttributesKept(
      source / "tool", {{"user.note", "u"},
                        {"trusted.note", "root's"},
                        {"security.capability", test::fileCapabilityValue()},
                        {"system.posix_acl_access", test::posixAclValue(6, 1000, 6, 4, 6, 4)}});
  const std::vector<std::string> keptOnFolder = test::setAttributesKept(
      source / "shared", {{"system.posix_acl_default", test::posixAclValue(7, 1000, 5, 5, 5, 0)}});
  if (kept.size() < 4 || keptOnFolder.empty()) {
    std::cout << "[ SKIPPED  ] attributes this file system or process does not keep are not "
                 "compared (kept: "
              << kept.size() << " of 4 on the file, " << keptOnFolder.size()
              << " of 1 on the folder)\n";
  }
  const bool device = ::mknod((source / "tty").c_str(), S_IFCHR | 0620, makedev(5, 0)) == 0;

  WalkOutcome first = walk();
  ASSERT_TRUE(first.tree.ok) << first.tree.error.message;
  EXPECT_TRUE(first.counters.skipped.empty());
  const std::string rootId = first.tree.value.id;
  std::vector<std::string> recorded;
  const json tool = node(rootId, "tool");
  for (const json& item : tool["extended_attributes"]) {
    recorded.push_back(item["name"]);
  }
  std::sort(recorded.begin(), recorded.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected);
  if (!keptOnFolder.empty()) {
    EXPECT_EQ(node(rootId, "shared")["extended_attributes"][0]["name"], "system.posix_acl_default");
  }

  const json parent = tree(rootId);
  const size_t opensBefore = reader.sourceOpens().size();
  WalkOutcome again = walk(withParent(&parent));
  ASSERT_TRUE(again.tree.ok) << again.tree.error.message;
  EXPECT_EQ(again.tree.value.id, rootId);
  EXPECT_TRUE(again.counters.skipped.empty());
  EXPECT_EQ(again.counters.filesUnmodified, device ? 3u : 2u);
  EXPECT_EQ(again.counters.filesChanged + again.counters.filesNew, 0u);
  EXPECT_EQ(again.counters.dirsUnmodified, 1u);
  EXPECT_EQ(reader.sourceOpens().size(), opensBefore);

  const bool capability =
      std::find(kept.begin(), kept.end(), "security.capability") != kept.end();
  if (capability) {
    ASSERT_EQ(::removexattr((source / "tool").c_str(), "security.capability"), 0);
  }
  if (device) {
    // The same name, owner, mode and time; another device.
    struct stat before {};
    ASSERT_EQ(::lstat((source / "tty").c_str(), &before), 0);
    fs::remove(source / "tty");
    ASSERT_EQ(::mknod((source / "tty").c_str(), S_IFCHR | 0620, makedev(5, 1)), 0);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / "tty").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  const size_t opensBeforeChange = reader.sourceOpens().size();
  WalkOutcome changed = walk(withParent(&parent));
  ASSERT_TRUE(changed.tree.ok) << changed.tree.error.message;
  // The file is read again (its bytes are the same, so it counts as unmodified); the device is
  // another one.
  EXPECT_EQ(reader.sourceOpens().size(), opensBeforeChange + (capability ? 1 : 0));
  EXPECT_EQ(changed.counters.filesChanged, device ? 1u : 0u);
  if (device) {
    EXPECT_EQ(node(changed.tree.value.id, "tty")["device"], makedev(5, 1));
  }
}

// An attribute that cannot be read is named as a warning; the file is backed up without it.
TEST_F(DirectoryWalkerTest, AnUnreadableAttributeIsNamedAndTheFileKept) {
  if (!test::userAttributesSupported(source.path())) {
    GTEST_SKIP() << "no user extended attributes in " << source.str();
  }
  test::writeFile(source / "file.txt", "content");
  ASSERT_TRUE(test::setAttribute(source / "file.txt", "user.locked", "secret"));
  FaultyMetadata metadata;
  metadata.fail(source / "file.txt", FaultyMetadata::Call::ReadAttribute, EACCES);
  WalkSetup setup;
  setup.metadata = &metadata;
  WalkOutcome out = walk(setup);
  ASSERT_TRUE(out.tree.ok) << out.tree.error.message;
  const json file = node(out.tree.value.id, "file.txt");
  EXPECT_FALSE(file.contains("extended_attributes"));
  EXPECT_EQ(file["content"].size(), 1u);
  EXPECT_TRUE(out.counters.skipped.empty());
  EXPECT_NE(out.log.find("backupDirect: extended attribute 'user.locked' of '" +
                         (source / "file.txt").string() + "' not backed up: Permission denied"),
            std::string::npos)
      << out.log;
}

// A link node carries the link's own times: editing the file it points to changes the file's
// node only, and the re-backup counts one changed file.
TEST_F(DirectoryWalkerTest, LinkNodesKeepTheirOwnTimesWhenTheirTargetChanges) {
  test::writeFile(source / "target.txt", "first");
  fs::create_symlink("target.txt", source / "link");
  fs::create_symlink("nowhere", source / "dangling");
  setMtime(source / "target.txt", 1700000000);
  for (const char* name : {"link", "dangling"}) setLinkMtime(source / name, 1600000000);

  WalkOutcome first = walk();
  ASSERT_TRUE(first.tree.ok) << first.tree.error.message;
  const json parent = tree(first.tree.value.id);
  const json link = node(first.tree.value.id, "link");
  EXPECT_EQ(link["mtime"], node(first.tree.value.id, "dangling")["mtime"]);
  EXPECT_NE(link["mtime"], node(first.tree.value.id, "target.txt")["mtime"]);

  test::writeFile(source / "target.txt", "second, longer");
  setMtime(source / "target.txt", 1700000100);
  WalkOutcome again = walk(withParent(&parent));
  ASSERT_TRUE(again.tree.ok) << again.tree.error.message;
  EXPECT_EQ(again.counters.filesChanged, 1u);
  EXPECT_EQ(again.counters.filesUnmodified, 2u);
  EXPECT_EQ(node(again.tree.value.id, "link"), link);
}

TEST_F(DirectoryWalkerTest, ParentReuseReadsOnlyWhatMayHaveChanged) {
  const std::vector<std::string> files = {"same.txt", "touched.txt", "edited.txt", "Case.txt",
                                          "becomes dir", "odd \\ \"name\"\n\xff.txt"};
  for (const std::string& name : files) test::writeFile(source / name, "content of " + name);
  fs::create_directories(source / "becomes file");
  test::writeFile(source / "becomes file" / "x", "x");
  fs::create_directories(source / "kept dir");
  test::writeFile(source / "kept dir" / "y", "y");
  for (const auto& entry : fs::recursive_directory_iterator(source.path())) {
    setMtime(entry.path(), 1700000000);
  }

  WalkOutcome first = walk();
  ASSERT_TRUE(first.tree.ok) << first.tree.error.message;
  const json parent = tree(first.tree.value.id);

  // Nothing changed: no file is opened and every tree id repeats.
  const size_t opensBefore = reader.sourceOpens().size();
  WalkOutcome again = walk(withParent(&parent));
  ASSERT_TRUE(again.tree.ok);
  EXPECT_EQ(again.tree.value.id, first.tree.value.id);
  EXPECT_EQ(reader.sourceOpens().size(), opensBefore);
  EXPECT_EQ(again.counters.filesUnmodified, first.counters.filesNew);
  EXPECT_EQ(again.counters.dirsUnmodified, first.counters.dirsNew);
  EXPECT_EQ(again.counters.totalBytesProcessed, 0u);
  EXPECT_EQ(again.counters.dataBlobs, 0u);
  EXPECT_TRUE(again.progress.empty());

  setMtime(source / "touched.txt", 1700000100);
  test::writeFile(source / "edited.txt", "new content");
  setMtime(source / "edited.txt", 1700000000);
  fs::rename(source / "Case.txt", source / "case.txt");
  fs::remove(source / "becomes dir");
  fs::create_directory(source / "becomes dir");
  fs::remove_all(source / "becomes file");
  test::writeFile(source / "becomes file", "now a file");
  for (const char* name : {"becomes dir", "becomes file", "case.txt"}) {
    setMtime(source / name, 1700000000);
  }
  setMtime(source.path(), 1700000000);

  WalkOutcome changed = walk(withParent(&parent));
  ASSERT_TRUE(changed.tree.ok);
  const std::vector<std::string> allOpened = reader.sourceOpens();
  const std::vector<std::string> opened(allOpened.begin() + opensBefore, allOpened.end());
  std::set<std::string> openedNames;
  for (const std::string& path : opened) openedNames.insert(fs::path(path).filename().string());
  EXPECT_EQ(openedNames,
            (std::set<std::string>{"touched.txt", "edited.txt", "case.txt", "becomes file"}));
  // touched: read, same chunks; edited and the new file where a folder was: changed; the
  // renamed one: new (names compare byte for byte); the folder where a file was: changed.
  EXPECT_EQ(changed.counters.filesUnmodified, 4u);  // same, touched, the odd name, kept dir/y
  EXPECT_EQ(changed.counters.filesChanged, 2u);
  EXPECT_EQ(changed.counters.filesNew, 1u);
  EXPECT_EQ(changed.counters.dirsChanged, 1u);
  EXPECT_EQ(changed.counters.dirsUnmodified, 1u);  // kept dir
  EXPECT_EQ(changed.counters.dirsNew, 0u);
}

// A parent whose content is not wholly indexed as data (a lost pack, a blob indexed only as a
// tree) must not be trusted: the file is read and its chunks are stored again.
TEST_F(DirectoryWalkerTest, ParentContentMissingFromTheIndexIsReadAgain) {
  test::writeFile(source / "lost.txt", "chunk that is lost");
  test::writeFile(source / "kept.txt", "chunk that stays");
  WalkOutcome first = walk();
  ASSERT_TRUE(first.tree.ok);
  const json parent = tree(first.tree.value.id);
  const std::string lostChunk = node(first.tree.value.id, "lost.txt")["content"][0];
  ASSERT_TRUE(
      test::editLocations(repo, lostChunk, [](std::vector<BlobLocation>& l) { l.clear(); }).ok);

  const size_t opensBefore = reader.sourceOpens().size();
  WalkOutcome again = walk(withParent(&parent));
  ASSERT_TRUE(again.tree.ok);
  EXPECT_EQ(again.tree.value.id, first.tree.value.id);
  ASSERT_EQ(reader.sourceOpens().size(), opensBefore + 1);
  EXPECT_EQ(fs::path(reader.sourceOpens().back()).filename(), "lost.txt");
  EXPECT_EQ(again.counters.newDataBlobs, 1u);
  EXPECT_EQ(again.counters.filesUnmodified, 2u);
  ASSERT_FALSE(repo.blobLocations(lostChunk).empty());
  EXPECT_EQ(repo.blobLocations(lostChunk)[0].type, "data");
}

// Every kind of unreadable entry, with and without continueOnError, on one thread and on
// several: without it the walk fails with the entry's error; with it the entry is left out
// with its warning, named with the system's reason in the result, and the rest of the folder
// is stored. A folder that cannot be listed is left out, never stored as an empty folder.
TEST_F(DirectoryWalkerTest, UnreadableEntriesFailOrAreSkippedWithTheirPhase) {
  fs::create_directories(source / "sub");
  test::writeFile(source / "sub" / "keep.txt", "keep me");
  test::writeFile(source / "sub" / "victim.txt", std::string(300000, 'v'));
  fs::create_symlink("keep.txt", source / "sub" / "link");
  const fs::path sub = source / "sub";
  const fs::path victim = sub / "victim.txt";
  const fs::path link = sub / "link";

  struct Case {
    const char* what;
    std::function<void(FaultyMetadata&, SourceFiles&)> inject;
    std::string message;  // without continueOnError
    std::string phase;    // with it
    std::string skipped;  // the entry left out with it ("" for sub's own content)
    std::set<std::string> subEntries;  // what sub holds with continueOnError
    std::string reason;                // the skipped list's reason
  };
  const std::set<std::string> all = {"keep.txt", "victim.txt", "link"};
  const std::set<std::string> noVictim = {"keep.txt", "link"};
  const std::set<std::string> noLink = {"keep.txt", "victim.txt"};
  const std::vector<Case> cases = {
      {"type unreadable",
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(victim, FaultyMetadata::Call::StatusOwn, EACCES); },
       "Failed to read file type", "reading file type", victim.string(), noVictim,
       "Permission denied"},
      {"link target unreadable",
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(link, FaultyMetadata::Call::ReadLink, EIO); },
       "Failed to read symlink target", "reading symlink target", link.string(), noLink,
       "Input/output error"},
      // A link's time is its own status, read with its type: one failure for both.
      {"link status unreadable",
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(link, FaultyMetadata::Call::StatusOwn, EIO); },
       "Failed to read file type", "reading file type", link.string(), noLink,
       "Input/output error"},
      {"content cannot be opened",
       [&](FaultyMetadata&, SourceFiles& r) { r.failPath(Step::Open, victim, EACCES); },
       "Unable to open input file", "reading file contents", victim.string(), noVictim,
       "Permission denied"},
      {"content read breaks off",
       [&](FaultyMetadata&, SourceFiles& r) { r.failPath(Step::Read, victim, EIO, 1); },
       "Failed to read input file", "reading file contents", victim.string(), noVictim,
       "Input/output error"},
      {"listing cannot be opened",
       [&](FaultyMetadata&, SourceFiles& r) { r.failPath(Step::List, sub, EACCES); },
       "Failed to open directory", "backing up directory", sub.string(), {}, "Permission denied"},
      {"listing breaks off",
       [&](FaultyMetadata&, SourceFiles& r) { r.failPath(Step::ListRead, sub, EIO, 1); },
       "Failed to read directory", "reading directory", sub.string(), {"keep.txt"},
       "Input/output error"},
      // Looked up again, without following a link, as its walk starts: it went after its
      // parent's listing saw it.
      {"folder vanishes before its walk",
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(sub, FaultyMetadata::Call::StatusOwn, ENOENT, 1); },
       "Directory changed during the backup", "backing up directory", sub.string(), {},
       "changed during the backup: deleted"},
      {"folder time unreadable after its walk",
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(sub, FaultyMetadata::Call::StatusFollow, EIO, 0); },
       "Failed to read file metadata", "reading directory metadata", sub.string(), {},
       "Input/output error"},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      for (bool continueOnError : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + " threads=" + std::to_string(threads) +
                     (continueOnError ? " continueOnError" : ""));
        FaultyMetadata metadata;
        SourceFiles faults;
        c.inject(metadata, faults);
        WalkOutcome out;
        {
          DirectBackupOptions options;
          options.continueOnError = continueOnError;
          BackupWriter writer(repo, options, out.counters);
          const ExcludeFilterContext filter{options, source.path(), source.str()};
          BackupWalkContext context{writer, filter, parentTrees, &metadata, &faults, threads};
          testing::internal::CaptureStdout();
          out.tree = backupDirectory(context, source.str(), nullptr);
          out.log = testing::internal::GetCapturedStdout();
          ASSERT_TRUE(writer.flushPack(writer.treePack()).ok);
          ASSERT_TRUE(writer.flushPack(writer.dataPack()).ok);
        }
        if (!continueOnError) {
          ASSERT_FALSE(out.tree.ok);
          EXPECT_EQ(out.tree.error.code, IoError);
          EXPECT_EQ(out.tree.error.message, c.message);
          continue;
        }
        ASSERT_TRUE(out.tree.ok) << out.tree.error.message;
        EXPECT_NE(out.log.find("backupDirect: skipping '" + c.skipped + "' while " + c.phase + ": "),
                  std::string::npos)
            << out.log;
        EXPECT_EQ(out.counters.skipped, (std::vector<SkippedEntry>{{c.skipped, c.reason}}));
        // Every entry of sub is a file or a link: what is left out is not counted as stored.
        // A folder whose time is lost after its walk had its entries stored and counted first.
        const size_t counted = c.phase == "reading directory metadata" ? all.size() : c.subEntries.size();
        EXPECT_EQ(out.counters.totalFilesProcessed, counted);
        const json subNode = node(out.tree.value.id, "sub");
        if (c.subEntries.empty() && c.skipped == sub.string()) {
          EXPECT_TRUE(subNode.is_null()) << subNode.dump();
        } else {
          ASSERT_TRUE(subNode.is_object());
          EXPECT_EQ(names(subNode["subtree"]), c.subEntries);
        }
      }
    }
  }
}

// The walk lists a folder and reads its files later: by then a name may lead to something
// else. A file that is no longer the one listed is left out and named (never followed, never
// waited for); one that changed while it was read is stored as read, its size that of the
// bytes stored, and named as a warning. Every row must end: a FIFO or /dev/zero read as the
// file would hang the walk.
TEST_F(DirectoryWalkerTest, FilesChangedBetweenListingAndReadAreNamedAndStoredAsRead) {
  const fs::path victim = source / "victim.bin";
  const fs::path keep = source / "keep.txt";
  const Bytes original = noise(1048576, 7);  // several reads of the default buffer
  const uint64_t firstRead = 262144;
  test::TempDir elsewhere;
  const fs::path otherFile = elsewhere / "other.bin";
  auto removeVictim = [&] { fs::remove(victim); };
  struct Case {
    const char* what;
    bool whileReading;  // the change comes after the first read, not before the open
    std::function<void()> change;
    std::string reason;   // the skipped list's reason; "" when the file is kept
    uint64_t storedSize;  // a kept file's size and bytes
  };
  const std::vector<Case> cases = {
      {"replaced by a FIFO", false,
       [&] { removeVictim(); ASSERT_EQ(::mkfifo(victim.c_str(), 0600), 0); },
       "changed during the backup: now a FIFO", 0},
      {"replaced by a link to a file", false,
       [&] { removeVictim(); fs::create_symlink(keep, victim); },
       "changed during the backup: now a symbolic link", 0},
      {"replaced by a link to /dev/zero", false,
       [&] { removeVictim(); fs::create_symlink("/dev/zero", victim); },
       "changed during the backup: now a symbolic link", 0},
      {"replaced by a folder", false, [&] { removeVictim(); fs::create_directory(victim); },
       "changed during the backup: now a folder", 0},
      {"replaced by another file", false,
       [&] { writeBytes(otherFile, original); fs::rename(otherFile, victim); },
       "changed during the backup: now a different file", 0},
      {"deleted", false, removeVictim, "changed during the backup: deleted", 0},
      {"grown while read", true,
       [&] {
         std::ofstream out(victim, std::ios::binary | std::ios::app);
         out << std::string(100000, 'g');
       },
       "", original.size()},
      {"shrunk while read", true, [&] { fs::resize_file(victim, 1024); }, "", firstRead},
      {"rewritten in place while read", true, [&] { setMtime(victim, 1700000000); }, "",
       original.size()},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      for (bool continueOnError : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + " threads=" + std::to_string(threads) +
                     (continueOnError ? " continueOnError" : ""));
        fs::remove_all(victim);
        writeBytes(victim, original);
        setMtime(victim, 1600000000);
        test::writeFile(keep, "keep me");
        reader.clearChanges();
        if (c.whileReading) {
          reader.afterFirstRead(victim.string(), c.change);
        } else {
          reader.beforeOpen(victim.string(), c.change);
        }
        WalkSetup setup;
        setup.threads = threads;
        setup.continueOnError = continueOnError;
        WalkOutcome out = walk(setup);
        if (!c.reason.empty() && !continueOnError) {
          // Without continueOnError it fails the walk, as a file that cannot be read does.
          ASSERT_FALSE(out.tree.ok);
          EXPECT_EQ(out.tree.error.message, "Input file changed during the backup");
          EXPECT_EQ(out.tree.error.detail, victim.string() + ": " + c.reason);
          continue;
        }
        ASSERT_TRUE(out.tree.ok) << out.tree.error.message << ": " << out.tree.error.detail;
        EXPECT_TRUE(node(out.tree.value.id, "keep.txt").is_object());
        const json stored = node(out.tree.value.id, "victim.bin");
        if (!c.reason.empty()) {
          EXPECT_EQ(out.counters.skipped, (std::vector<SkippedEntry>{{victim.string(), c.reason}}));
          EXPECT_TRUE(out.counters.changedWhileRead.empty());
          EXPECT_TRUE(stored.is_null()) << stored.dump();
          continue;
        }
        EXPECT_TRUE(out.counters.skipped.empty());
        EXPECT_EQ(out.counters.changedWhileRead, (std::vector<std::string>{victim.string()}));
        EXPECT_NE(out.log.find("backupDirect: '" + victim.string() + "' changed while it was read"),
                  std::string::npos)
            << out.log;
        ASSERT_TRUE(stored.is_object());
        Bytes restored;
        for (const json& id : stored["content"]) {
          ResticResult<Bytes> blob = repo.loadBlob(id.get<std::string>());
          ASSERT_TRUE(blob.ok) << blob.error.message;
          restored.insert(restored.end(), blob.value.begin(), blob.value.end());
        }
        EXPECT_EQ(stored["size"].get<uint64_t>(), restored.size());
        EXPECT_EQ(restored.size(), c.storedSize);
        EXPECT_TRUE(std::equal(restored.begin(), restored.end(), original.begin()));
      }
    }
  }
}

// The same for a folder replaced between its parent's listing and its own: what is there now
// is named and never followed, so a link to any folder of the machine brings nothing of it in.
TEST_F(DirectoryWalkerTest, FoldersReplacedBeforeTheirOwnListingAreNamedNotFollowed) {
  const fs::path sub = source / "sub";
  test::TempDir elsewhere;
  test::writeFile(elsewhere / "secret.txt", "not for this backup");
  auto removeSub = [&] { fs::remove_all(sub); };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link to another folder", [&] { removeSub(); fs::create_directory_symlink(elsewhere.path(), sub); },
       "changed during the backup: now a symbolic link"},
      {"a file", [&] { removeSub(); test::writeFile(sub, "file"); },
       "changed during the backup: now a file"},
      {"a FIFO", [&] { removeSub(); ASSERT_EQ(::mkfifo(sub.c_str(), 0600), 0); },
       "changed during the backup: now a FIFO"},
      // The old one kept elsewhere, so the new one cannot reuse its inode.
      {"another folder",
       [&] { fs::rename(sub, elsewhere / "old"); fs::create_directory(sub); },
       "changed during the backup: now a different folder"},
      {"nothing", removeSub, "changed during the backup: deleted"},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + " threads=" + std::to_string(threads));
      fs::remove_all(sub);
      fs::remove_all(elsewhere / "old");
      fs::create_directory(sub);
      test::writeFile(sub / "inside.txt", "inside");
      test::writeFile(source / "keep.txt", "keep me");
      FaultyMetadata metadata;
      metadata.afterFirstStatus(sub, c.change);
      WalkSetup setup;
      setup.threads = threads;
      setup.continueOnError = true;
      setup.metadata = &metadata;
      WalkOutcome out = walk(setup);
      ASSERT_TRUE(out.tree.ok) << out.tree.error.message << ": " << out.tree.error.detail;
      EXPECT_EQ(out.counters.skipped, (std::vector<SkippedEntry>{{sub.string(), c.reason}}));
      EXPECT_EQ(names(out.tree.value.id), (std::set<std::string>{"keep.txt"}));
      EXPECT_EQ(out.log.find("secret.txt"), std::string::npos);
    }
  }
}

// A bind mount can make a folder its own descendant; the walk notices the folder it is already
// in and does not follow it again.
TEST_F(DirectoryWalkerTest, FolderAlreadyOnThePathIsSkippedWithAWarning) {
  fs::create_directories(source / "a" / "loop");
  test::writeFile(source / "a" / "file", "f");
  FaultyMetadata metadata;
  platform::FileStatus rootStatus;
  ASSERT_EQ(platform::FileMetadata::real().status(source.path(), true, &rootStatus), 0);
  metadata.pretendIdentity(source / "a" / "loop", rootStatus.deviceId, rootStatus.inode);

  for (bool continueOnError : {false, true}) {
    WalkSetup setup;
    setup.continueOnError = continueOnError;
    setup.metadata = &metadata;
    WalkOutcome out = walk(setup);
    ASSERT_TRUE(out.tree.ok) << out.tree.error.message;
    const json a = node(out.tree.value.id, "a");
    EXPECT_EQ(names(a["subtree"]), (std::set<std::string>{"file"}));
    EXPECT_EQ(out.counters.totalDirsProcessed, 1u);
    EXPECT_NE(out.log.find("backupDirect: skipping '" + (source / "a" / "loop").string() +
                           "' while backing up directory"),
              std::string::npos)
        << out.log;
  }
}

// The pipeline must not change anything a single-threaded walk produces: trees, counters, the
// progress calls, which blobs each pack holds in which order and how packs group into index
// files. Small packs make many of them (more than one index file's worth).
TEST_F(DirectoryWalkerTest, ManyThreadsGiveExactlyTheResultsOfOne) {
  for (int d = 0; d < 6; ++d) {
    const fs::path folder = source / ("folder" + std::to_string(d));
    fs::create_directories(folder / "nested");
    for (int f = 0; f < 25; ++f) {
      writeBytes(folder / ("file" + std::to_string(f)), noise(1000 + 7919 * f, d * 100 + f));
      writeBytes(folder / "nested" / ("dup" + std::to_string(f)), noise(4000, f));  // duplicates
    }
  }
  writeBytes(source / "big.bin", noise(12 * 1024 * 1024, 77));

  struct Run {
    WalkOutcome outcome;
    std::vector<std::vector<std::string>> packs;  // blob ids of each pack, in pack order
    std::vector<std::multiset<std::vector<std::string>>> indexes;  // packs of each index file
  };
  auto run = [&](unsigned threads) {
    test::TempDir repoDir;
    test::TestRepository fresh(repoDir.str());
    ResticRepository target;
    EXPECT_TRUE(target.open(repoDir.str(), "secret").ok);
    ParentTreeCache cache(target);
    Run r;
    DirectBackupOptions options;
    options.dataPackSize = 262144;
    options.progress = [&r](uint64_t bytes, uint64_t files) {
      r.outcome.progress.emplace_back(bytes, files);
    };
    BackupWriter writer(target, options, r.outcome.counters);
    const ExcludeFilterContext filter{options, source.path(), source.str()};
    BackupWalkContext context{writer, filter, cache, nullptr, nullptr, threads};
    r.outcome.tree = backupDirectory(context, source.str(), nullptr);
    EXPECT_TRUE(writer.flushPack(writer.dataPack()).ok);
    EXPECT_TRUE(writer.flushPack(writer.treePack()).ok);
    EXPECT_TRUE(writer.flushIndex().ok);

    std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> byPack;
    for (const auto& [id, locations] : target.viewIndex()) {
      for (const BlobLocation& l : locations) byPack[l.packId].emplace_back(l.offset, id);
    }
    std::map<std::string, std::vector<std::string>> packIds;
    for (auto& [packId, blobs] : byPack) {
      std::sort(blobs.begin(), blobs.end());
      for (auto& blob : blobs) packIds[packId].push_back(blob.second);
      r.packs.push_back(packIds[packId]);
    }
    std::sort(r.packs.begin(), r.packs.end());
    for (const auto& [indexId, blobIds] : target.viewIndex()->indexFileIds()) {
      std::multiset<std::vector<std::string>> grouped;
      for (const auto& [packId, ids] : packIds) {
        if (blobIds.count(ids.front())) grouped.insert(ids);
      }
      r.indexes.push_back(grouped);
    }
    std::sort(r.indexes.begin(), r.indexes.end());
    return r;
  };

  const Run one = run(1);
  ASSERT_TRUE(one.outcome.tree.ok) << one.outcome.tree.error.message;
  EXPECT_GT(one.packs.size(), 32u);
  EXPECT_GE(one.indexes.size(), 2u);
  for (unsigned threads : {2u, 4u, 8u}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    const Run many = run(threads);
    ASSERT_TRUE(many.outcome.tree.ok) << many.outcome.tree.error.message;
    EXPECT_EQ(many.outcome.tree.value.id, one.outcome.tree.value.id);
    const DirectBackupResult& a = one.outcome.counters;
    const DirectBackupResult& b = many.outcome.counters;
    EXPECT_EQ(std::vector<uint64_t>({a.totalFilesProcessed, a.totalDirsProcessed, a.filesNew,
                                     a.dirsNew, a.dataBlobs, a.treeBlobs, a.newDataBlobs,
                                     a.newTreeBlobs, a.totalBytesProcessed, a.dataAdded}),
              std::vector<uint64_t>({b.totalFilesProcessed, b.totalDirsProcessed, b.filesNew,
                                     b.dirsNew, b.dataBlobs, b.treeBlobs, b.newDataBlobs,
                                     b.newTreeBlobs, b.totalBytesProcessed, b.dataAdded}));
    EXPECT_EQ(many.outcome.progress, one.outcome.progress);
    EXPECT_EQ(many.packs, one.packs);
    EXPECT_EQ(many.indexes, one.indexes);
  }
}

// The chunks of a walk come out of the writer's pool. With the smallest budget there is (one
// buffer of each size, one more in reserve) a walk on several threads still finishes, makes the
// trees a roomy one makes and never holds more than the pool's limit; a file that fails half-way
// gives its buffers back whether it is skipped or ends the walk, and so does the walk's end.
TEST_F(DirectoryWalkerTest, ChunkBuffersStayWithinThePoolAndAllComeBack) {
  for (int f = 0; f < 6; ++f) {
    writeBytes(source / ("big" + std::to_string(f)), noise(3 * 1048576 + 12345 * f, f));
  }
  fs::create_directories(source / "small");
  for (int f = 0; f < 40; ++f) {
    writeBytes(source / "small" / ("s" + std::to_string(f)), noise(100 + 3000 * f, 100 + f));
  }
  writeBytes(source / "medium.bin", noise(300000, 7));
  // A window of one repeated byte has one fingerprint, which is all but never a cut: the first
  // chunk runs to the maximum, out of the typical buffer it started in.
  writeBytes(source / "uniform.bin", Bytes(9 * 1048576, 0x5a));
  const fs::path failing = source / "big3";
  const std::vector<BufferPool::SizeClass> tiny = {{kSmallChunkCapacity, 1, 1},
                                                   {kMediumChunkCapacity, 1, 1},
                                                   {kTypicalChunkCapacity, 1, 1},
                                                   {kLargeChunkCapacity, 1, 1}};

  struct Case {
    const char* what;
    bool tinyBudget;
    bool fail;
    bool continueOnError;
  };
  const Case cases[] = {
      {"roomy budget", false, false, false},
      {"tiny budget", true, false, false},
      {"tiny budget, a file fails and is skipped", true, true, true},
      {"tiny budget, a file fails the walk", true, true, false},
  };
  std::string reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceFiles faults;
    if (c.fail) faults.failPath(Step::Read, failing, EIO, 1);
    DirectBackupResult counters;
    DirectBackupOptions options;
    options.continueOnError = c.continueOnError;
    BackupWriter writer(repo, options, counters);
    if (c.tinyBudget) writer.setChunkBudgetForTesting(tiny);
    const ExcludeFilterContext filter{options, source.path(), source.str()};
    BackupWalkContext context{writer, filter, parentTrees, nullptr, &faults, 4};
    testing::internal::CaptureStdout();
    ResticResult<WrittenBlobInfo> tree = backupDirectory(context, source.str(), nullptr);
    testing::internal::GetCapturedStdout();

    const BufferPool::Stats stats = writer.chunkPool().stats();
    EXPECT_EQ(stats.inUse, 0u);
    EXPECT_LE(stats.peakInUse, writer.chunkPool().limit());
    if (c.fail && !c.continueOnError) {
      ASSERT_FALSE(tree.ok);
      EXPECT_EQ(tree.error.message, "Failed to read input file");
      continue;
    }
    ASSERT_TRUE(tree.ok) << tree.error.message << " " << tree.error.detail;
    if (reference.empty()) reference = tree.value.id;
    if (c.fail) {
      EXPECT_NE(tree.value.id, reference);
      EXPECT_EQ(counters.skipped, (std::vector<SkippedEntry>{{failing.string(), "Input/output error"}}));
    } else {
      EXPECT_EQ(tree.value.id, reference);
    }
    ASSERT_TRUE(writer.flushPack(writer.dataPack()).ok);
    ASSERT_TRUE(writer.flushPack(writer.treePack()).ok);
    ASSERT_TRUE(writer.flushIndex().ok);
  }
}

// The committed ids the sealers ask about: every id put in is found again, past the table's
// growth too, whatever its form; an id never put in is found only when it shares the first 16
// digits of one that was.
TEST(CommittedIdPrefixesTest, FindsEveryIdPutInAndOnlySharedPrefixesBesides) {
  CommittedIdPrefixes ids;
  EXPECT_FALSE(ids.mayContain(sha256Hex(test::toBytes("nothing yet"))));
  std::vector<std::string> added;
  for (int i = 0; i < 5000; ++i) added.push_back(sha256Hex(test::toBytes("chunk " + std::to_string(i))));
  added.push_back(std::string(64, '0'));  // a prefix of zero bits
  added.push_back("not-an-id");
  for (const std::string& id : added) ids.insert(id);
  for (const std::string& id : added) EXPECT_TRUE(ids.mayContain(id)) << id;
  EXPECT_FALSE(ids.mayContain(sha256Hex(test::toBytes("chunk 5000"))));
  EXPECT_FALSE(ids.mayContain("another-non-id"));
  EXPECT_TRUE(ids.mayContain(added[7].substr(0, 16) + std::string(48, 'f')));
}

}  // namespace
}  // namespace brimlow
