#include "backup/DirectBackup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackupOptions.h"
#include "backup/DirectoryWalker.h"
#include "backup/MetadataCapture.h"
#include "backup/WriteSession.h"
#include "core/Encoding.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "platform/FileMetadata.h"
#include "platform/ProcessIdentity.h"
#include "platform/System.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The source's file system: the real one, counting the files it opens, with chosen opens
// failing and chosen files changed as they are opened.
using SourceFiles = test::FaultyFileSystem;

// The real metadata with a range of one path's calls of one kind failing.
class FaultyMetadata final : public platform::FileMetadata {
 public:
  enum class Call { StatusFollow, StatusOwn, ReadLink };
  // Calls number `from` .. `from + count - 1` (0-based; count -1: all later ones) fail.
  void fail(const fs::path& path, Call call, int err, int from, int count = -1) {
    path_ = path.native();
    call_ = call;
    err_ = err;
    from_ = from;
    count_ = count;
  }
  int status(const std::string& path, bool followLinks, platform::FileStatus* out) override {
    if (int err = injected(path, followLinks ? Call::StatusFollow : Call::StatusOwn)) return err;
    return real().status(path, followLinks, out);
  }
  int listAttributes(const std::string& path, bool followLinks,
                     std::vector<std::string>* names) override {
    return real().listAttributes(path, followLinks, names);
  }
  int readAttribute(const std::string& path, bool followLinks, const std::string& name,
                    std::vector<uint8_t>* value) override {
    return real().readAttribute(path, followLinks, name, value);
  }
  int readLinkTarget(const std::string& path, std::string* target) override {
    if (int err = injected(path, Call::ReadLink)) return err;
    return real().readLinkTarget(path, target);
  }

 private:
  int injected(const fs::path& path, Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path.native() != path_ || call != call_) return 0;
    const int n = seen_++;
    return n >= from_ && (count_ < 0 || n < from_ + count_) ? err_ : 0;
  }
  std::mutex mutex_;
  std::string path_;
  Call call_ = Call::StatusFollow;
  int err_ = 0;
  int from_ = 0;
  int count_ = -1;
  int seen_ = 0;
};

std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

DirectBackupOptions plainOptions(bool useParent = true) {
  DirectBackupOptions options;
  options.useParent = useParent;
  return options;
}

// The names of a tree's nodes.
std::set<std::string> names(const json& tree) {
  std::set<std::string> out;
  for (const json& node : tree["nodes"]) out.insert(node["name"].get<std::string>());
  return out;
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

class DirectBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
    useEnvironment(nullptr);
  }
  void TearDown() override { setDirectBackupEnvironmentForTesting({}); }

  void useEnvironment(platform::FileMetadata* metadata, unsigned threads = 0) {
    DirectBackupEnvironment environment;
    environment.metadata = metadata;
    environment.files = &reader;
    environment.workerThreads = threads;
    setDirectBackupEnvironmentForTesting(environment);
  }

  ResticResult<DirectBackupResult> backup(const std::string& path, const std::string& root,
                                          const DirectBackupOptions& options) {
    testing::internal::CaptureStdout();
    ResticResult<DirectBackupResult> result = repo.backupDirect(path, root, options);
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  json tree(const std::string& id) {
    auto loaded = repo.loadTreeObject(id);
    EXPECT_TRUE(loaded.ok) << id << ": " << loaded.error.message;
    return loaded.value;
  }
  json snapshot(const std::string& id) {
    auto loaded = repo.loadSnapshotObject(id);
    EXPECT_TRUE(loaded.ok) << loaded.error.message;
    return loaded.value;
  }
  // One source of each kind side by side: a folder holding f.txt, file.txt and a link to it.
  struct SourceKinds {
    fs::path folder;
    fs::path file;
    fs::path link;
  };
  SourceKinds makeSourceKinds() {
    SourceKinds kinds{source / "folder", source / "file.txt", source / "link"};
    fs::create_directories(kinds.folder);
    test::writeFile(kinds.folder / "f.txt", "f");
    test::writeFile(kinds.file, "content");
    fs::create_symlink("file.txt", kinds.link);
    return kinds;
  }

  bool markerPresent() const { return fs::exists(dir.path() / kRecoveryMarkerName); }
  size_t lockCount() const { return filesIn(dir.path() / "locks").size(); }
  size_t snapshotCount() const { return filesIn(dir.path() / "snapshots").size(); }

  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  test::TempDir source;
  ResticRepository repo;
  SourceFiles reader;
  std::string log;
};

TEST(DirectBackupIdentity, NamesFollowTheEnvironmentWithSystemFallbacks) {
  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  const std::string systemHost =
      platform::systemHostName().empty() ? "unknown" : platform::systemHostName();
  const std::string systemUser =
      platform::systemUserName().empty() ? "unknown" : platform::systemUserName();
  const std::function<std::string()> snapshotHost = [] {
    return platform::processIdentity(platform::IdentityUse::Snapshot).hostName;
  };
  const std::function<std::string()> snapshotUser = [] {
    return platform::processIdentity(platform::IdentityUse::Snapshot).userName;
  };
  struct Case {
    Env env;
    std::function<std::string()> read;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"COMPUTERNAME", "PC1"}, {"HOSTNAME", "h"}}, snapshotHost, "PC1"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "h2"}}, snapshotHost, "h2"},
      {{{"COMPUTERNAME", std::nullopt}, {"HOSTNAME", std::nullopt}}, snapshotHost, systemHost},
      {{{"USERDOMAIN", "DOM"}, {"USERNAME", "alice"}, {"USER", "x"}}, snapshotUser, "DOM\\alice"},
      {{{"USERDOMAIN", std::nullopt}, {"USERNAME", "bob"}}, snapshotUser, "bob"},
      {{{"USERDOMAIN", "DOM"}, {"USERNAME", std::nullopt}, {"USER", "carol"}}, snapshotUser,
       "carol"},
      {{{"USERDOMAIN", "DOM"}, {"USERNAME", ""}, {"USER", std::nullopt}}, snapshotUser,
       systemUser},
      {{{"BRIMLOW_PROGRAM_VERSION", "b 3"}, {"VELLACOR_PROGRAM_VERSION", "v"}},
       programVersionString, "b 3"},
      {{{"BRIMLOW_PROGRAM_VERSION", ""}, {"VELLACOR_PROGRAM_VERSION", "v 2"}},
       programVersionString, "v 2"},
      {{{"BRIMLOW_PROGRAM_VERSION", ""}, {"VELLACOR_PROGRAM_VERSION", std::nullopt}},
       programVersionString, "brimlow 1.0"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<test::ScopedEnv>> guards;
    for (const auto& [name, value] : c.env) guards.push_back(std::make_unique<test::ScopedEnv>(name, value));
    EXPECT_EQ(c.read(), c.expected);
  }
}

// Only a repository with no snapshot yet (temporary leftovers are none) unlocks with the ample
// memory of an initial backup; one with a snapshot, or whose folder cannot be listed, stays
// compact.
TEST(DirectBackupUnlock, AmpleOnlyWithoutSnapshots) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in "snapshots"
    bool folder;
    UnlockMemory expected;
  };
  const std::string snapshot(64, 'a');
  const Case cases[] = {
      {"empty folder", {}, true, UnlockMemory::Ample},
      {"a temporary leftover", {snapshot + ".tmp.12.34.1"}, true, UnlockMemory::Ample},
      {"a snapshot", {snapshot}, true, UnlockMemory::Compact},
      {"a snapshot and a leftover", {snapshot, snapshot + ".tmp.1.2.3"}, true,
       UnlockMemory::Compact},
      {"no snapshots folder", {}, false, UnlockMemory::Compact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir repository;
    if (c.folder) std::filesystem::create_directory(repository / "snapshots");
    for (const std::string& name : c.files) test::writeFile(repository / "snapshots" / name, "x");
    EXPECT_EQ(unlockMemoryForBackup(repository.str()), c.expected);
  }
}

TEST_F(DirectBackupTest, SnapshotDocumentHoldsEveryFieldWithItsType) {
  test::ScopedEnv host("COMPUTERNAME", "HOSTX");
  test::ScopedEnv domain("USERDOMAIN", "DOM");
  test::ScopedEnv user("USERNAME", "alice");
  test::ScopedEnv version("BRIMLOW_PROGRAM_VERSION", "brimlow 9");
  test::writeFile(source / "a.txt", "alpha");
  fs::create_directory(source / "sub");
  test::writeFile(source / "sub" / "b.txt", "beta");

  DirectBackupOptions options = plainOptions(false);
  options.tags = {"", "daily", ""};
  const std::string given = source.str() + "/";
  auto result = backup(given, "/", options);
  ASSERT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
  const DirectBackupResult& r = result.value;
  EXPECT_TRUE(isObjectId(r.snapshotId));
  EXPECT_TRUE(r.parentSnapshotId.empty());

  const json doc = snapshot(r.snapshotId);
  std::set<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"hostname", "paths", "program_version", "summary", "tags",
                                         "time", "tree", "username"}));
  EXPECT_EQ(doc["paths"], json::array({given}));
  EXPECT_EQ(doc["hostname"], "HOSTX");
  EXPECT_EQ(doc["username"], "DOM\\alice");
  EXPECT_EQ(doc["tags"], json::array({"daily"}));
  EXPECT_EQ(doc["program_version"], "brimlow 9");
  EXPECT_EQ(doc["tree"], r.treeId);

  const json& summary = doc["summary"];
  EXPECT_EQ(summary["backup_start"], doc["time"]);
  ASSERT_TRUE(summary["backup_end"].is_string());
  EXPECT_GE(summary["backup_end"].get<std::string>(), doc["time"].get<std::string>());
  const std::map<std::string, uint64_t> counters = {
      {"files_new", r.filesNew},           {"files_changed", r.filesChanged},
      {"files_unmodified", r.filesUnmodified}, {"files_removed", 0},
      {"dirs_new", r.dirsNew},             {"dirs_changed", r.dirsChanged},
      {"dirs_unmodified", r.dirsUnmodified}, {"data_blobs", r.dataBlobs},
      {"tree_blobs", r.treeBlobs},         {"data_added", r.dataAdded},
      {"data_added_packed", r.dataAdded},  {"total_files_processed", r.totalFilesProcessed},
      {"total_bytes_processed", r.totalBytesProcessed},
  };
  EXPECT_EQ(summary.size(), counters.size() + 2);
  for (const auto& [key, value] : counters) {
    ASSERT_TRUE(summary.contains(key)) << key;
    EXPECT_TRUE(summary[key].is_number_unsigned()) << key;
    EXPECT_EQ(summary[key].get<uint64_t>(), value) << key;
  }
  EXPECT_EQ(r.filesNew, 2u);
  EXPECT_EQ(r.dirsNew, 2u);  // the source folder and sub
  EXPECT_EQ(r.totalDirsProcessed, 2u);
  EXPECT_EQ(r.treeBlobs, 2u);
  EXPECT_EQ(r.totalBytesProcessed, 9u);

  // Committed: the marker is gone and the lock released.
  EXPECT_FALSE(markerPresent());
  EXPECT_EQ(lockCount(), 0u);
}

TEST_F(DirectBackupTest, SourceKindsAndSnapshotRootWrapping) {
  fs::create_directories(source / "folder" / "inner");
  test::writeFile(source / "folder" / "inner" / "f.txt", "in the folder");
  test::writeFile(source / "single.txt", "a single file");
  fs::create_symlink("single.txt", source / "link");
  const std::string folder = (source / "folder").string();
  auto folderTree = backup(folder, "/", plainOptions(false));
  ASSERT_TRUE(folderTree.ok) << folderTree.error.message;
  const std::string folderTime = readFileTime(folder).value;

  struct Case {
    std::string path;
    std::string root;
    std::vector<std::string> wrappers;
  };
  const std::vector<Case> cases = {
      {folder, "", {}},
      {folder, "/a//b/", {"a", "b"}},
      {folder, "x", {"x"}},
      {(source / "single.txt").string(), "/", {}},
      {(source / "link").string(), "/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " under '" + c.root + "'");
    auto result = backup(c.path, c.root, plainOptions(false));
    ASSERT_TRUE(result.ok) << result.error.message;
    const DirectBackupResult& r = result.value;
    std::string id = r.treeId;
    for (const std::string& name : c.wrappers) {
      const json nodes = tree(id)["nodes"];
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes[0]["name"], name);
      EXPECT_EQ(nodes[0]["type"], "dir");
      // A folder that others may not write into (0x80000000 with 0755).
      EXPECT_EQ(nodes[0]["mode"], 2147484141u);
      EXPECT_EQ(nodes[0]["mtime"], folderTime);
      EXPECT_FALSE(nodes[0].contains("generic_attributes"));
      id = nodes[0]["subtree"];
    }
    const json nodes = tree(id)["nodes"];
    if (c.path == folder) {
      EXPECT_EQ(id, folderTree.value.treeId);
      EXPECT_EQ(r.treeBlobs, folderTree.value.treeBlobs + c.wrappers.size());
      EXPECT_EQ(r.totalDirsProcessed, 2u);
      EXPECT_EQ(r.dirsNew, 2u);
      continue;
    }
    // A file or link source is the one node of the root tree; no folder is counted.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["name"], fs::path(c.path).filename().string());
    EXPECT_EQ(nodes[0]["type"], c.path.ends_with("link") ? "symlink" : "file");
    EXPECT_EQ(r.totalFilesProcessed, 1u);
    EXPECT_EQ(r.filesNew, 1u);
    EXPECT_EQ(r.totalDirsProcessed + r.dirsNew + r.dirsChanged + r.dirsUnmodified, 0u);
  }
}

// The second backup of an unchanged source reads no file, repeats every tree id and adds no
// data. The source's name holds ", ": parent choice compares whole paths, it never splits them.
TEST_F(DirectBackupTest, SecondBackupOfAnUnchangedSourceReadsNothing) {
  const fs::path folder = source / "photos, 2024";
  fs::create_directories(folder / "nested");
  test::writeFile(folder / "one.jpg", std::string(700000, 'j'));
  test::writeFile(folder / "nested" / "two.jpg", "two");
  test::writeFile(source / "single.txt", "single");

  for (const fs::path& path : {folder, source / "single.txt"}) {
    SCOPED_TRACE(path.string());
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    DirectBackupOptions options = plainOptions();
    options.progress = [&calls](uint64_t bytes, uint64_t files) { calls.emplace_back(bytes, files); };
    auto first = backup(path.string(), "/", options);
    ASSERT_TRUE(first.ok) << first.error.message;
    EXPECT_TRUE(first.value.parentSnapshotId.empty());
    const int opensAfterFirst = static_cast<int>(reader.sourceOpens().size());

    calls.clear();
    auto second = backup(path.string(), "/", options);
    ASSERT_TRUE(second.ok) << second.error.message;
    const DirectBackupResult& r = second.value;
    EXPECT_EQ(static_cast<int>(reader.sourceOpens().size()), opensAfterFirst);
    EXPECT_EQ(r.parentSnapshotId, first.value.snapshotId);
    EXPECT_EQ(snapshot(r.snapshotId)["parent"], first.value.snapshotId);
    EXPECT_EQ(r.treeId, first.value.treeId);
    EXPECT_EQ(r.filesUnmodified, first.value.filesNew);
    EXPECT_EQ(r.filesNew + r.filesChanged, 0u);
    EXPECT_EQ(r.dirsUnmodified, first.value.dirsNew);
    EXPECT_EQ(r.dataAdded + r.dataBlobs + r.newDataBlobs + r.totalBytesProcessed, 0u);
    EXPECT_EQ(r.treeBlobs, first.value.treeBlobs);
    EXPECT_EQ(r.newTreeBlobs, 0u);
    // A single-file source reports progress after reuse too; a folder's reused files do not.
    EXPECT_EQ(calls.size(), path == folder ? 0u : 1u);
  }
}

// The source itself is counted against the parent snapshot as any entry is, whatever its kind:
// new without a parent, unmodified when it is as the parent has it, changed after an edit.
TEST_F(DirectBackupTest, TheSourceItselfIsNewUnmodifiedOrChangedAgainstItsParent) {
  const auto [folder, file, link] = makeSourceKinds();

  struct Case {
    fs::path path;
    bool folder;
    std::function<void()> change;
  };
  const Case cases[] = {
      {folder, true, [&] { test::writeFile(folder / "g.txt", "g"); }},
      {file, false, [&] { test::writeFile(file, "another content"); }},
      {link, false, [&] { fs::remove(link); fs::create_symlink("folder", link); }},
  };
  // New, unmodified and changed, as (files or folders) counted for the source itself.
  using Counts = std::array<uint64_t, 3>;
  const auto own = [](const DirectBackupResult& r, bool folder) {
    return folder ? Counts{r.dirsNew, r.dirsUnmodified, r.dirsChanged}
                  : Counts{r.filesNew, r.filesUnmodified, r.filesChanged};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto first = backup(c.path.string(), "/", plainOptions());
    ASSERT_TRUE(first.ok) << first.error.message;
    EXPECT_EQ(own(first.value, c.folder), (Counts{1, 0, 0}));
    auto same = backup(c.path.string(), "/", plainOptions());
    ASSERT_TRUE(same.ok) << same.error.message;
    EXPECT_EQ(own(same.value, c.folder), (Counts{0, 1, 0}));
    c.change();
    auto changed = backup(c.path.string(), "/", plainOptions());
    ASSERT_TRUE(changed.ok) << changed.error.message;
    EXPECT_EQ(own(changed.value, c.folder), (Counts{0, 0, 1}));
  }
}

// The parent is the newest snapshot whose first path is the source after normalisation; a
// snapshot holding the source only as a later path does not count.
TEST_F(DirectBackupTest, ParentIsTheNewestSnapshotOfTheSameFirstPath) {
  test::writeFile(source / "f.txt", "f");
  auto base = backup(source.str(), "/", plainOptions());
  ASSERT_TRUE(base.ok);
  auto fake = [&](json paths, const std::string& time) {
    json doc = snapshot(base.value.snapshotId);
    doc["paths"] = std::move(paths);
    doc["time"] = time;
    auto saved = repo.saveSnapshot(doc);
    EXPECT_TRUE(saved.ok);
    return saved.value;
  };
  fake({"/elsewhere", source.str()}, "2999-12-31T00:00:00Z");
  fake({source.str() + "/other"}, "2999-12-31T00:00:00Z");
  const std::string respelled = fake({source.str() + "//"}, "2999-01-01T00:00:00Z");
  fake({source.str()}, "2001-01-01T00:00:00Z");

  auto chosen = backup(source.str(), "/", plainOptions());
  ASSERT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.value.parentSnapshotId, respelled);
  EXPECT_EQ(chosen.value.filesUnmodified, 1u);

  // Another snapshot root: the parent is still chosen, but it has no subtree there.
  auto moved = backup(source.str(), "/new/place", plainOptions());
  ASSERT_TRUE(moved.ok);
  EXPECT_FALSE(moved.value.parentSnapshotId.empty());
  EXPECT_EQ(moved.value.filesNew, 1u);
  EXPECT_EQ(moved.value.dirsChanged, 1u);
}

TEST_F(DirectBackupTest, FailuresLeaveLockMarkerAndPacksAsDocumented) {
  test::writeFile(source / "a.bin", noise(2000000, 1));
  test::writeFile(source / "b.txt", "b");
  reader.failPath(test::FaultyFileSystem::Step::Open, source / "b.txt", EACCES);

  {
    ResticRepository closed;
    auto result = closed.backupDirect(source.str(), "/", plainOptions());
    EXPECT_EQ(result.error.code, IoError);
    EXPECT_EQ(result.error.message, "Repository is not open");
  }

  auto missing = backup((source / "missing").string(), "/", plainOptions());
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.code, InvalidArgument);
  EXPECT_EQ(missing.error.message, "Source path not found");
  EXPECT_EQ(missing.error.detail, (source / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(markerPresent());
  EXPECT_EQ(lockCount(), 0u);

  DirectBackupOptions excluded = plainOptions();
  excluded.snapshotPath = "/virtual/root";
  excluded.excludes = {"/VIRTUAL/*"};
  auto refused = backup(source.str(), "/", excluded);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.code, InvalidArgument);
  EXPECT_EQ(refused.error.message, "Source path excluded by backup filters");
  EXPECT_EQ(refused.error.detail, "/virtual/root");
  EXPECT_TRUE(markerPresent());
  EXPECT_EQ(lockCount(), 0u);
  ASSERT_TRUE(clearRecoveryMarker(repo).ok);

  // A failure half-way keeps what was written (the next open's recovery sorts it out), writes
  // no snapshot, leaves the marker and releases the lock.
  DirectBackupOptions small = plainOptions();
  small.dataPackSize = 65536;
  auto broken = backup(source.str(), "/", small);
  ASSERT_FALSE(broken.ok);
  EXPECT_EQ(broken.error.code, IoError);
  EXPECT_EQ(broken.error.message, "Unable to open input file");
  EXPECT_FALSE(filesIn(dir.path() / "data").empty());
  EXPECT_EQ(snapshotCount(), 0u);
  EXPECT_TRUE(markerPresent());
  EXPECT_EQ(lockCount(), 0u);
  EXPECT_NE(log.find("ended without commit"), std::string::npos);
  ASSERT_TRUE(clearRecoveryMarker(repo).ok);

  // A lock that vanishes during the backup (someone judged it stale) stops the commit.
  reader.clearPathFaults();
  DirectBackupOptions stolen = plainOptions();
  stolen.progress = [this](uint64_t, uint64_t) {
    for (const auto& entry : fs::directory_iterator(dir.path() / "locks")) fs::remove(entry.path());
  };
  auto lost = backup(source.str(), "/", stolen);
  ASSERT_FALSE(lost.ok);
  EXPECT_EQ(lost.error.code, Locked);
  EXPECT_EQ(snapshotCount(), 0u);
  EXPECT_TRUE(markerPresent());
}

// continueOnError at the source itself: only an unreadable root time is passed over (the
// start time stands in, the snapshot is made and nothing is named as left out). Whatever else
// of the source cannot be read fails the backup with the step's error either way: a snapshot
// that holds nothing of its source is no backup.
TEST_F(DirectBackupTest, UnreadableSourceFailsEvenWithContinueOnError) {
  const auto [folder, file, link] = makeSourceKinds();
  using Call = FaultyMetadata::Call;

  struct Case {
    const char* what;
    fs::path path;
    std::function<void(FaultyMetadata&, SourceFiles&)> inject;
    std::string message;
    bool skippedWithContinueOnError;
  };
  // Calls on the source in order: the existence check and the root time (following links),
  // the walk's look at the entry (the link itself; a file's time and everything else of its
  // node come from it), then a folder's own look at itself (following links).
  const std::vector<Case> cases = {
      {"root time", folder,
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(folder, Call::StatusFollow, EIO, 1, 1); },
       "Failed to read file metadata", true},
      {"folder walk", folder,
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(folder, Call::StatusFollow, ENOENT, 2); },
       "Directory not found", false},
      {"file status", file,
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(file, Call::StatusOwn, EIO, 0); },
       "Failed to read source file type", false},
      {"file content", file,
       [&](FaultyMetadata&, SourceFiles& r) { r.failPath(test::FaultyFileSystem::Step::Open, file, EACCES); },
       "Unable to open input file", false},
      {"file replaced by a link", file,
       [&](FaultyMetadata&, SourceFiles& r) {
         r.beforeOpen(file, [&] { fs::remove(file); fs::create_symlink("/dev/zero", file); });
       },
       "Input file changed during the backup", false},
      {"link target", link,
       [&](FaultyMetadata& m, SourceFiles&) { m.fail(link, Call::ReadLink, EIO, 0); },
       "Failed to read symlink target", false},
  };
  for (const Case& c : cases) {
    for (bool continueOnError : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (continueOnError ? " continueOnError" : ""));
      fs::remove(file);
      test::writeFile(file, "content");
      FaultyMetadata metadata;
      SourceFiles faults;
      c.inject(metadata, faults);
      DirectBackupEnvironment environment;
      environment.metadata = &metadata;
      environment.files = &faults;
      setDirectBackupEnvironmentForTesting(environment);
      DirectBackupOptions options = plainOptions(false);
      options.continueOnError = continueOnError;
      const size_t snapshotsBefore = snapshotCount();
      auto result = backup(c.path.string(), "/", options);
      ASSERT_TRUE(clearRecoveryMarker(repo).ok);
      if (!(continueOnError && c.skippedWithContinueOnError)) {
        ASSERT_FALSE(result.ok);
        EXPECT_EQ(result.error.code, IoError);
        EXPECT_EQ(result.error.message, c.message);
        // The error names the source.
        EXPECT_EQ(result.error.detail.rfind(c.path.string() + ": ", 0), 0u) << result.error.detail;
        EXPECT_EQ(snapshotCount(), snapshotsBefore);
        continue;
      }
      ASSERT_TRUE(result.ok) << result.error.message;
      EXPECT_NE(log.find("backupDirect: skipping '" + c.path.string() +
                         "' while reading source metadata: "),
                std::string::npos)
          << log;
      EXPECT_EQ(names(tree(result.value.treeId)), (std::set<std::string>{"f.txt"}));
      EXPECT_TRUE(result.value.skipped.empty());
      EXPECT_EQ(result.value.dirsNew, 1u);
    }
  }
}

// A file source cut short after it was looked at is stored with the bytes there were, its
// node's size theirs, and named as changed while read.
TEST_F(DirectBackupTest, FileSourceChangedBeforeItsReadIsStoredAsRead) {
  const fs::path file = source / "file.txt";
  test::writeFile(file, "content");
  reader.beforeOpen(file, [&] { fs::resize_file(file, 3); });
  auto result = backup(file.string(), "/", plainOptions(false));
  ASSERT_TRUE(result.ok) << result.error.message << ": " << result.error.detail;
  EXPECT_EQ(result.value.changedWhileRead, (std::vector<std::string>{file.string()}));
  const json nodes = tree(result.value.treeId)["nodes"];
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["size"], 3);
  ASSERT_EQ(nodes[0]["content"].size(), 1u);
  ResticResult<Bytes> blob = repo.loadBlob(nodes[0]["content"][0].get<std::string>());
  ASSERT_TRUE(blob.ok) << blob.error.message;
  EXPECT_EQ(test::toString(blob.value), "con");
}

// A repository that cannot take the backup's packs fails it, continueOnError or not, on one
// thread and on several: the disk's refusal is never mistaken for a file that cannot be read.
// The error says why in the system's words.
TEST_F(DirectBackupTest, FullDiskFailsTheBackupEvenWithContinueOnError) {
  for (int i = 0; i < 6; ++i) {
    test::writeFile(source / ("file" + std::to_string(i)), noise(100000, i));
  }
  // Only the packs find the disk full: the lock and the recovery marker are written.
  test::FaultyFileSystem full(test::FaultyFileSystem::Step::Append, ENOSPC, "/data/");
  repo = ResticRepository(full);
  ASSERT_TRUE(repo.open(dir.str(), "secret").ok);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    useEnvironment(nullptr, threads);
    DirectBackupOptions options = plainOptions(false);
    options.continueOnError = true;
    options.dataPackSize = 150000;  // packs are written during the walk
    auto result = backup(source.str(), "/", options);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.code, IoError);
    EXPECT_NE(result.error.detail.find("No space left on device"), std::string::npos)
        << result.error.message << ": " << result.error.detail;
    EXPECT_EQ(log.find("skipping"), std::string::npos) << log;
    EXPECT_EQ(snapshotCount(), 0u);
    ASSERT_TRUE(clearRecoveryMarker(repo).ok);
  }
}

// A power cut may lose a folder's new entries until the folder itself is synced: a data/XX
// folder made for a pack must be durable in data/ before an index file names that pack, or the
// index would name packs whose folder is gone (the pack's own name in it is synced by its
// rename). The backup's index files come after a sync of data/ that follows every data/XX
// folder made before them, on one thread and on several.
TEST_F(DirectBackupTest, DataFolderIsSyncedBeforeAnIndexNamesItsNewFolders) {
  for (int i = 0; i < 8; ++i) {
    test::writeFile(source / ("file" + std::to_string(i)), noise(60000, 40 + i));
  }
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    test::TempDir repoDir;
    test::TestRepository made{repoDir.str()};
    test::FaultyFileSystem files;
    files.skipSyncs();
    repo = ResticRepository(files);
    ASSERT_TRUE(repo.open(repoDir.str(), "secret").ok);
    useEnvironment(nullptr, threads);
    DirectBackupOptions options = plainOptions(false);
    options.dataPackSize = 100000;  // several packs, in several data/XX folders
    auto result = backup(source.str(), "/", options);
    ASSERT_TRUE(result.ok) << result.error.message << " " << result.error.detail;

    const std::vector<std::string> changes = files.changes();
    const std::string data = (repoDir.path() / "data").string();
    const std::string dataSync = "syncfolder " + data;
    size_t indexes = 0;
    for (size_t i = 0; i < changes.size(); ++i) {
      if (changes[i].rfind("rename " + (repoDir.path() / "index").string(), 0) != 0) continue;
      ++indexes;
      for (size_t j = 0; j < i; ++j) {
        if (changes[j].rfind("mkdir " + data + "/", 0) != 0) continue;
        EXPECT_NE(std::find(changes.begin() + static_cast<long>(j) + 1,
                            changes.begin() + static_cast<long>(i), dataSync),
                  changes.begin() + static_cast<long>(i))
            << changes[j] << " is not synced before " << changes[i];
      }
    }
    EXPECT_GT(indexes, 0u);
  }
}

}  // namespace
}  // namespace brimlow
