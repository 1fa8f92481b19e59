// Backups made by our engine, judged by the format's reference client: they pass its full check
// (every pack read and verified) and its restore gives back the tree we backed up.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackup.h"
#include "backup/DirectBackupOptions.h"
#include "backup/DirectoryWalker.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ResticRun;

constexpr const char* kPassword = "interop backup password";

// The source's file system: the real one, remembering which files it opened, with chosen opens
// failing and chosen files cut short while they are read.
class RecordingReader final : public test::FaultyFileSystem {
 public:
  // err 0 lets the file open again.
  void failOpen(const fs::path& path, int err) { failPath(Step::Open, path, err); }
  // Someone else cuts the file to `size` bytes right after its first read.
  void shrinkWhileRead(const fs::path& path, uint64_t size) {
    afterFirstRead(path, [path, size] { fs::resize_file(path, size); });
  }
  // The files opened since the last call.
  std::set<std::string> takeOpened() {
    const std::vector<std::string> all = sourceOpens();
    std::set<std::string> opened(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end());
    taken_ = all.size();
    return opened;
  }

 private:
  size_t taken_ = 0;
};

void writeBytes(const fs::path& path, const Bytes& data) {
  test::writeFile(path, std::string(data.begin(), data.end()));
}

// What a restore must reproduce of one entry.
struct Observed {
  char kind = '?';  // f file, d folder, l link
  std::string content;  // file bytes or link target
  mode_t permissions = 0;
  int64_t mtimeNs = 0;  // the file system's nanoseconds, which the repository keeps
  std::map<std::string, std::string> attributes;
  ino_t inode = 0;
  nlink_t links = 0;
};

std::map<std::string, Observed> observeTree(const fs::path& root) {
  std::map<std::string, Observed> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    Observed o;
    o.permissions = st.st_mode & 07777;
    o.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    o.inode = st.st_ino;
    o.links = st.st_nlink;
    if (S_ISLNK(st.st_mode)) {
      o.kind = 'l';
      o.content = fs::read_symlink(it->path()).native();
    } else if (S_ISDIR(st.st_mode)) {
      o.kind = 'd';
      o.attributes = test::attributesOf(it->path(), "user.");
    } else {
      o.kind = 'f';
      o.content = test::readFile(it->path());
      o.attributes = test::attributesOf(it->path(), "user.");
    }
    out[it->path().lexically_relative(root).native()] = std::move(o);
  }
  return out;
}

// Every entry of `expected` restored in `restored` with its content, names, link targets,
// permission bits, times to the nanosecond and extended attributes, and hard links linked again.
void expectSameTree(const fs::path& expected, const fs::path& restored) {
  const std::map<std::string, Observed> want = observeTree(expected);
  const std::map<std::string, Observed> got = observeTree(restored);
  std::set<std::string> wantNames, gotNames;
  for (const auto& [name, o] : want) wantNames.insert(name);
  for (const auto& [name, o] : got) gotNames.insert(name);
  ASSERT_EQ(gotNames, wantNames);
  std::map<ino_t, std::set<ino_t>> linkGroups;  // original inode -> restored inodes
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    const Observed& g = got.at(name);
    ASSERT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.content == w.content, true);
    if (w.kind == 'l') continue;  // a link's own mode and time are not the format's concern
    EXPECT_EQ(g.permissions, w.permissions);
    EXPECT_EQ(g.mtimeNs, w.mtimeNs);
    EXPECT_EQ(g.attributes, w.attributes);
    if (w.kind == 'f' && w.links > 1) linkGroups[w.inode].insert(g.inode);
  }
  for (const auto& [inode, restoredInodes] : linkGroups) EXPECT_EQ(restoredInodes.size(), 1u);
}

class BackupInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    ASSERT_TRUE(peer.init(repoPath()).ok);
    ASSERT_TRUE(repo.open(repoPath().string(), kPassword).ok);
    DirectBackupEnvironment environment;
    environment.files = &reader;
    setDirectBackupEnvironmentForTesting(environment);
  }
  void TearDown() override { setDirectBackupEnvironmentForTesting({}); }

  fs::path repoPath() const { return work.path() / "repo"; }
  fs::path sourcePath() const { return work.path() / "source"; }

  // The standard tree plus every kind of entry and name the backup must carry through.
  void buildFixture(bool includeHugeFile) {
    test::FixtureOptions options;
    options.includeHugeFile = includeHugeFile;
    test::writeStandardFixture(sourcePath(), options);
    const fs::path s = sourcePath();
    fs::create_directory(s / "empty folder");
    const Bytes duplicate = test::deterministicBytes(1048576 + 17, 99);
    writeBytes(s / "dup one.bin", duplicate);
    writeBytes(s / "nested" / "dup two.bin", duplicate);
    test::writeFile(s / "hard a", "one file, two names\n");
    ASSERT_EQ(::link((s / "hard a").c_str(), (s / "hard b").c_str()), 0);
    fs::create_symlink("does/not/exist", s / "dangling link");
    test::writeFile(s / "colon:name.txt", "colon\n");
    test::writeFile(s / "line\nbreak.txt", "newline\n");
    test::writeFile(s / "bad \xff\xfe name.txt", "not utf-8\n");
    fs::create_directory(s / "folder \xfe\x80");
    test::writeFile(s / "folder \xfe\x80" / "inside.txt", "inside a folder that is not utf-8\n");
    test::writeFile(s / "read-only.txt", "read only\n");
    ::chmod((s / "read-only.txt").c_str(), 0444);
    test::writeFile(s / "run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((s / "run.sh").c_str(), 0755);
    ::chmod((s / "nested").c_str(), 0750);

    // A user's own attributes (text, empty, every byte value, on a folder) and the named
    // streams of older snapshots.
    std::string everyByte(256, '\0');
    for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<char>(i);
    xattrs = test::userAttributesSupported(s);
    if (xattrs) {
      ASSERT_TRUE(test::setAttribute(s / "small.txt", "user.comment", "hello"));
      ASSERT_TRUE(test::setAttribute(s / "small.txt", "user.xdg.origin.url",
                                     "https://example.org/small.txt"));
      ASSERT_TRUE(test::setAttribute(s / "small.txt", "user.empty", ""));
      ASSERT_TRUE(test::setAttribute(s / "small.txt", "user.binary", everyByte));
      ASSERT_TRUE(test::setAttribute(s / "run.sh", "user.ads.zone", "3"));
      ASSERT_TRUE(test::setAttribute(s / "nested", "user.folder", "a folder's note"));
    } else {
      std::cout << "[ SKIPPED  ] extended attributes: not supported where the test runs; "
                   "attributes are not compared\n";
    }
  }

  ResticResult<DirectBackupResult> backup(DirectBackupOptions options = {},
                                          const std::string& root = "/",
                                          const fs::path& path = {}) {
    options.useParent = true;
    testing::internal::CaptureStdout();
    auto result = repo.backupDirect(path.empty() ? sourcePath().string() : path.string(), root,
                                    options);
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  void expectCheckPasses() {
    ResticRun check = peer.check(repoPath(), true);
    EXPECT_TRUE(check.ok()) << check.describe() << check.out;
  }

  void expectRestoresTo(const std::string& snapshotId, const fs::path& expected) {
    const fs::path target = work.path() / ("restore-" + snapshotId.substr(0, 8));
    ASSERT_TRUE(peer.restore(repoPath(), snapshotId, target).ok);
    expectSameTree(expected, target);
  }

  size_t regularFileCount() const {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(sourcePath())) {
      if (entry.is_regular_file() && !entry.is_symlink()) ++count;
    }
    return count;
  }

  test::TempDir work;
  test::ResticPeer peer{kPassword};
  ResticRepository repo;
  RecordingReader reader;
  bool xattrs = false;
  std::string log;
};

TEST_F(BackupInteropTest, OurBackupPassesCheckRestoresExactlyAndRepeatsWithoutReading) {
  buildFixture(true);
  auto first = backup();
  ASSERT_TRUE(first.ok) << first.error.message << " " << first.error.detail;
  EXPECT_EQ(log.find("skipping"), std::string::npos) << log;
  EXPECT_EQ(reader.takeOpened().size(), regularFileCount());
  expectCheckPasses();
  expectRestoresTo(first.value.snapshotId, sourcePath());

  auto snapshots = peer.snapshotsJson(repoPath());
  ASSERT_TRUE(snapshots.ok);
  ASSERT_EQ(snapshots.value.size(), 1u);
  EXPECT_EQ(snapshots.value[0]["tree"], first.value.treeId);
  EXPECT_EQ(snapshots.value[0]["paths"], json::array({sourcePath().string()}));

  // Unchanged: nothing opened, the same root tree, no data.
  auto second = backup();
  ASSERT_TRUE(second.ok) << second.error.message;
  EXPECT_TRUE(reader.takeOpened().empty());
  EXPECT_EQ(second.value.treeId, first.value.treeId);
  EXPECT_EQ(second.value.parentSnapshotId, first.value.snapshotId);
  EXPECT_EQ(second.value.filesUnmodified, first.value.totalFilesProcessed);
  EXPECT_EQ(second.value.dataAdded, 0u);
  EXPECT_EQ(second.value.newDataBlobs + second.value.newTreeBlobs, 0u);
  ResticRun check = peer.check(repoPath(), false);
  EXPECT_TRUE(check.ok()) << check.describe();
}

// A file cut short while it is read is stored with the bytes read and a size that says so: the
// reference client's check reads every pack, and its restore gives back exactly those bytes (a
// size larger than the content would have it pad the file with zeros).
TEST_F(BackupInteropTest, AFileShrunkWhileReadRestoresAsStored) {
  fs::create_directories(sourcePath());
  const Bytes original = test::deterministicBytes(3 * 1048576, 5);
  const fs::path shrunk = sourcePath() / "shrunk.bin";
  writeBytes(shrunk, original);
  test::writeFile(sourcePath() / "steady.txt", "steady\n");
  reader.shrinkWhileRead(shrunk, 1024);
  auto done = backup();
  ASSERT_TRUE(done.ok) << done.error.message << " " << done.error.detail;
  EXPECT_EQ(done.value.changedWhileRead, (std::vector<std::string>{shrunk.string()}));
  EXPECT_TRUE(done.value.skipped.empty());
  expectCheckPasses();

  const fs::path target = work.path() / "restored";
  ASSERT_TRUE(peer.restore(repoPath(), done.value.snapshotId, target).ok);
  const Bytes restored = test::toBytes(test::readFile(target / "shrunk.bin"));
  // The first read's worth, whatever the buffer: more than the cut, at most the original.
  ASSERT_GT(restored.size(), 1024u);
  ASSERT_LT(restored.size(), original.size());
  EXPECT_TRUE(std::equal(restored.begin(), restored.end(), original.begin()));
  EXPECT_EQ(test::readFile(target / "steady.txt"), "steady\n");
}

TEST_F(BackupInteropTest, ChangesAreCountedAndTheIncrementalSnapshotRestoresCompletely) {
  buildFixture(false);
  auto first = backup();
  ASSERT_TRUE(first.ok) << first.error.message;
  reader.takeOpened();

  const fs::path s = sourcePath();
  // Touched but equal, changed, a file turned folder, a folder turned file, a new file, and
  // excluded entries (which leave no trace).
  const auto touched = fs::last_write_time(s / "small.txt") + std::chrono::seconds(5);
  fs::last_write_time(s / "small.txt", touched);
  test::writeFile(s / "name with spaces.txt", "changed content\n");
  fs::remove(s / "empty.txt");
  fs::create_directory(s / "empty.txt");
  test::writeFile(s / "empty.txt" / "now inside.txt", "a folder now\n");
  fs::remove_all(s / "empty folder");
  test::writeFile(s / "empty folder", "a file now\n");
  test::writeFile(s / "brand new.txt", "new\n");
  test::writeFile(s / "scratch.tmp", "excluded\n");
  fs::create_directory(s / "cache");
  test::writeFile(s / "cache" / "blob", "excluded with its folder\n");

  DirectBackupOptions options;
  options.excludes = {"*.tmp", "cache"};
  auto second = backup(options);
  ASSERT_TRUE(second.ok) << second.error.message;
  std::set<std::string> opened;
  for (const std::string& path : reader.takeOpened()) opened.insert(fs::path(path).lexically_relative(s).native());
  EXPECT_EQ(opened, (std::set<std::string>{"small.txt", "name with spaces.txt", "empty folder",
                                           "empty.txt/now inside.txt", "brand new.txt"}));
  const DirectBackupResult& r = second.value;
  EXPECT_EQ(r.filesNew, 2u);      // brand new.txt, empty.txt/now inside.txt
  // name with spaces.txt and empty folder (was a folder); the link to small.txt carries its
  // own time, so touching its target leaves it unchanged.
  EXPECT_EQ(r.filesChanged, 2u);
  // One file fewer (empty.txt), three more (empty folder, now inside.txt, brand new.txt).
  EXPECT_EQ(r.totalFilesProcessed, first.value.totalFilesProcessed + 2);
  EXPECT_EQ(r.filesUnmodified, r.totalFilesProcessed - 4);  // small.txt and the link among them
  EXPECT_EQ(r.dirsNew, 0u);
  EXPECT_GE(r.dirsChanged, 2u);  // the source folder and empty.txt (was a file)

  expectCheckPasses();
  fs::remove(s / "scratch.tmp");
  fs::remove_all(s / "cache");
  expectRestoresTo(second.value.snapshotId, s);
}

// A pack lost from the repository and its index: the parent still names its blobs, but they are
// no longer there, so the next backup reads the files that used them and stores them again,
// which makes both snapshots whole.
TEST_F(BackupInteropTest, LostPackIsStoredAgainByTheNextBackup) {
  buildFixture(false);
  DirectBackupOptions smallPacks;
  smallPacks.dataPackSize = 2097152;
  auto first = backup(smallPacks);
  ASSERT_TRUE(first.ok) << first.error.message;
  reader.takeOpened();

  // The pack that holds the first chunk of the large file.
  auto bigNode = repo.loadTreeObject(first.value.treeId);
  ASSERT_TRUE(bigNode.ok);
  std::string chunk;
  for (const json& node : bigNode.value["nodes"]) {
    if (node["name"] == "big.bin") chunk = node["content"][0].get<std::string>();
  }
  ASSERT_FALSE(chunk.empty());
  std::string packId;
  std::set<std::string> lostBlobs;
  {
    packId = repo.blobLocations(chunk).at(0).packId;
    for (const auto& [id, locations] : repo.viewIndex()) {
      for (const BlobLocation& location : locations) {
        if (location.packId == packId) lostBlobs.insert(id);
      }
    }
  }
  ASSERT_TRUE(fs::remove(repoPath() / "data" / packId.substr(0, 2) / packId));
  ResticRun rebuilt = peer.run(repoPath(), {"rebuild-index"});
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.describe();

  // The files whose content used the lost blobs, anywhere in the tree.
  std::set<std::string> affected;
  std::function<void(const std::string&, const std::string&)> collect =
      [&](const std::string& treeId, const std::string& prefix) {
        auto tree = repo.loadTreeObject(treeId);
        ASSERT_TRUE(tree.ok);
        for (const json& node : tree.value["nodes"]) {
          const std::string name = prefix + unescapeNodeName(node["name"].get<std::string>());
          if (node["type"] == "dir") collect(node["subtree"], name + "/");
          if (node["type"] != "file") continue;
          for (const json& id : node["content"]) {
            if (lostBlobs.count(id.get<std::string>())) affected.insert(name);
          }
        }
      };
  collect(first.value.treeId, "");
  ASSERT_FALSE(affected.empty());

  ResticRepository reopened;
  ASSERT_TRUE(reopened.open(repoPath().string(), kPassword).ok);
  auto healed = reopened.backupDirect(sourcePath().string(), "/", [] {
    DirectBackupOptions options;
    options.useParent = true;
    return options;
  }());
  ASSERT_TRUE(healed.ok) << healed.error.message;
  std::set<std::string> opened;
  for (const std::string& path : reader.takeOpened()) {
    opened.insert(fs::path(path).lexically_relative(sourcePath()).native());
  }
  EXPECT_EQ(opened, affected);
  EXPECT_EQ(healed.value.treeId, first.value.treeId);
  EXPECT_GE(healed.value.newDataBlobs, 1u);

  expectCheckPasses();
  expectRestoresTo(healed.value.snapshotId, sourcePath());
  expectRestoresTo(first.value.snapshotId, sourcePath());
}

// What the reference client makes of each kind of source under each snapshot root, of the
// snapshot document, and of a backup that skipped what it could not read.
TEST_F(BackupInteropTest, SourceKindsRootsDocumentAndSkipsAsTheReferenceClientSeesThem) {
  const fs::path s = sourcePath();
  fs::create_directories(s / "folder" / "inner");
  test::writeFile(s / "folder" / "inner" / "deep.txt", "deep\n");
  test::writeFile(s / "folder" / "unreadable.txt", "cannot be opened\n");
  test::writeFile(s / "single.txt", "single\n");
  fs::create_symlink("single.txt", s / "link");
  reader.failOpen(s / "folder" / "unreadable.txt", EACCES);

  struct Case {
    fs::path path;
    std::string root;
    std::set<std::string> listed;  // restic ls: the path and type of every node
  };
  const std::vector<Case> cases = {
      {s / "folder", "/", {"/inner dir", "/inner/deep.txt file"}},
      {s / "folder", "/a/b",
       {"/a dir", "/a/b dir", "/a/b/inner dir", "/a/b/inner/deep.txt file"}},
      {s / "single.txt", "/", {"/single.txt file"}},
      {s / "link", "/x", {"/x dir", "/x/link symlink"}},
  };
  std::vector<std::string> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " under " + c.root);
    DirectBackupOptions options;
    options.continueOnError = true;
    options.tags = {"interop", ""};
    auto result = backup(options, c.root, c.path);
    ASSERT_TRUE(result.ok) << result.error.message;
    made.push_back(result.value.snapshotId);
    auto nodes = peer.lsJson(repoPath(), result.value.snapshotId);
    ASSERT_TRUE(nodes.ok) << nodes.error.message;
    std::set<std::string> listed;
    for (const json& node : nodes.value) {
      listed.insert(node["path"].get<std::string>() + " " + node["type"].get<std::string>());
    }
    EXPECT_EQ(listed, c.listed);
    if (c.path == s / "folder") {
      EXPECT_NE(log.find("while reading file contents"), std::string::npos) << log;
    }
  }
  expectCheckPasses();

  test::ScopedEnv host("COMPUTERNAME", "INTEROP-PC");
  test::ScopedEnv user("USERNAME", "tester");
  test::ScopedEnv domain("USERDOMAIN", std::nullopt);
  auto again = backup(DirectBackupOptions{}, "/a/b", s / "folder");
  ASSERT_FALSE(again.ok);  // without continueOnError the unreadable file fails the backup
  EXPECT_EQ(again.error.message, "Unable to open input file");
  reader.takeOpened();
  reader.failOpen(s / "folder" / "unreadable.txt", 0);
  fs::remove(s / "folder" / "unreadable.txt");
  ResticRepository reopened;
  ASSERT_TRUE(reopened.open(repoPath().string(), kPassword).ok);
  DirectBackupOptions options;
  options.useParent = true;
  options.tags = {"second"};
  auto second = reopened.backupDirect((s / "folder").string(), "/a/b", options);
  ASSERT_TRUE(second.ok) << second.error.message;
  EXPECT_EQ(second.value.parentSnapshotId, made[1]);

  auto snapshots = peer.snapshotsJson(repoPath());
  ASSERT_TRUE(snapshots.ok);
  const json* found = nullptr;
  for (const json& snap : snapshots.value) {
    if (snap["id"] == second.value.snapshotId) found = &snap;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["hostname"], "INTEROP-PC");
  EXPECT_EQ((*found)["username"], "tester");
  EXPECT_EQ((*found)["tags"], json::array({"second"}));
  EXPECT_EQ((*found)["paths"], json::array({(s / "folder").string()}));
  EXPECT_EQ((*found)["parent"], made[1]);
  EXPECT_EQ((*found)["tree"], second.value.treeId);
  EXPECT_TRUE((*found)["time"].is_string());
}

}  // namespace
}  // namespace brimlow
