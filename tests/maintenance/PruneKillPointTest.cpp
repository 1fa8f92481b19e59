// Kill points of the writers that remove packs (prune, repack, the recovery's prune): the
// writer is stopped at each change it makes to the disk, either for good (a kill: nothing after
// that point reaches the disk) or for that one step (a failed write or removal it lives
// through). After each, every index file on disk names only packs that are there, read each
// on its own as a reader that ignores "supersedes" would, and the repository still takes a
// backup that restores.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackupOptions.h"
#include "backup/WriteSession.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/Restore.h"
#include "tests/maintenance/FaultyFileRestore.h"
#include "tests/maintenance/RestoreTestSupport.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const Bytes kKeptContent = test::noiseBytes(1000, 1);
const Bytes kDroppedContent = test::noiseBytes(3000, 2);
const Bytes kUnreferencedContent = test::noiseBytes(700, 3);
const Bytes kOrphanContent = test::noiseBytes(500, 4);

// One snapshot whose only file is `kept`. Its pack also holds the unreferenced `dropped`; a
// second pack holds nothing any snapshot needs; the trees lie in a third, indexed by a second
// index file; a fourth pack is named by no index at all.
void buildRepository(test::TestRepository& repo) {
  repo.addBlob("data", kKeptContent);
  repo.addBlob("data", kDroppedContent);
  repo.flushPack();
  repo.addBlob("data", kUnreferencedContent);
  repo.flushPack();
  repo.writeIndex();
  const json node = {{"name", "kept"}, {"type", "file"}, {"mode", 420},
                     {"content", {sha256Hex(kKeptContent)}}};
  const std::string root = repo.addTree({{"nodes", json::array({node})}});
  repo.flushPack();
  repo.writeIndex();
  repo.writeSnapshot({{"time", "2024-05-01T10:00:00Z"}, {"tree", root}, {"paths", {"/src"}}});
  repo.addBlob("data", kOrphanContent);
  repo.flushPack();
}

// The pack ids every index file in the folder names, file by file.
std::map<std::string, std::set<std::string>> packsNamedByIndexFiles(const fs::path& repo,
                                                                    const MasterKey& key) {
  std::map<std::string, std::set<std::string>> named;
  for (const auto& entry : fs::directory_iterator(repo / "index")) {
    const std::string name = entry.path().filename();
    if (!isObjectId(name)) continue;
    ResticResult<Bytes> stored = readFileBytes(entry.path().string());
    EXPECT_TRUE(stored.ok) << name;
    ResticResult<Bytes> plain = decryptResticBlob(stored.value, key);
    EXPECT_TRUE(plain.ok) << name << ": " << plain.error.message;
    ResticResult<Bytes> text = decodeRepositoryJson(plain.value, name);
    EXPECT_TRUE(text.ok) << name << ": " << text.error.message;
    if (!text.ok) continue;
    const json document = json::parse(test::toString(text.value));
    std::set<std::string>& packs = named[name];
    for (const json& pack : document.value("packs", json::array())) {
      packs.insert(pack.at("id").get<std::string>());
    }
  }
  return named;
}

void expectEveryIndexEntryHasItsPack(const fs::path& repo, const MasterKey& key) {
  for (const auto& [file, packs] : packsNamedByIndexFiles(repo, key)) {
    for (const std::string& pack : packs) {
      EXPECT_TRUE(fs::exists(repo / "data" / pack.substr(0, 2) / pack))
          << "index " << file << " names missing pack " << pack;
    }
  }
}

// The regular files below `root` by name, with their content.
std::map<std::string, std::string> filesByName(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().filename()] = test::readFile(entry.path());
  }
  return files;
}

// A restore that does not wait for the device.
class UnsyncedRestore : public test::FaultyFileRestore {
 public:
  UnsyncedRestore() : FaultyFileRestore(Step::None, 0) {}
  int sync(int) override { return 0; }
};

// The repository as the next writer finds it: the dead writer's lock goes (as an unlock of a
// process that is gone would remove it), the open recovers what the marker asks for, and a
// backup of the very contents the prune was dropping must restore, as must every snapshot.
void expectBackupRestores(const fs::path& repo, const fs::path& scratch) {
  for (const auto& entry : fs::directory_iterator(repo / "locks")) fs::remove(entry.path());
  test::FaultyFileSystem files;
  files.skipSyncs();
  ResticRepository repository(files);
  VoidResult opened = repository.open(repo.string(), "secret");
  ASSERT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;

  const fs::path source = scratch / "source";
  fs::create_directories(source);
  test::writeFile(source / "kept", kKeptContent);
  test::writeFile(source / "dropped", kDroppedContent);
  test::writeFile(source / "unreferenced", kUnreferencedContent);
  test::writeFile(source / "orphan", kOrphanContent);
  ResticResult<DirectBackupResult> backup =
      repository.backupDirect(source.string(), "/source", DirectBackupOptions{});
  ASSERT_TRUE(backup.ok) << backup.error.message << " " << backup.error.detail;

  ResticResult<std::vector<SnapshotInfo>> snapshots = repository.listSnapshots();
  ASSERT_TRUE(snapshots.ok);
  for (const SnapshotInfo& snapshot : snapshots.value) {
    const fs::path target = scratch / ("restored-" + snapshot.id);
    UnsyncedRestore restoreFiles;
    RestoreOptions options;
    options.files = &restoreFiles;
    VoidResult restored =
        restoreSnapshot(repository, test::restoreRequest(snapshot.id, target), options);
    ASSERT_TRUE(restored.ok) << snapshot.id << ": " << restored.error.message << " "
                             << restored.error.detail;
    const auto files = filesByName(target);
    const std::map<std::string, std::string> original = {{"kept", test::toString(kKeptContent)}};
    EXPECT_EQ(files, snapshot.id == backup.value.snapshotId ? filesByName(source) : original);
  }
}

struct Operation {
  const char* name;
  bool marker;  // a write session's marker lies in the repository: the open recovers first
  std::function<bool(ResticRepository&)> run;  // after the open; true when it succeeded
};

bool pruneAll(ResticRepository& repository) {
  DirectPruneOptions options;
  options.apply = true;
  options.maxUnused = "0%";
  ResticResult<json> report = repository.pruneOrphanPacks(options);
  return report.ok && report.value["ok"] == true && !report.value["repack"].is_null();
}

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      {"prune with repack", false, pruneAll},
      {"repack of every pack", false,
       [](ResticRepository& repository) { return repository.repack(true, {}).ok; }},
      // The recovery rebuilds the index (naming the unindexed pack), then its prune repacks.
      {"recovery's repair and prune", true, [](ResticRepository&) { return true; }},
  };
  return table;
}

class PruneKillPoints : public ::testing::Test {
 protected:
  void SetUp() override { buildRepository(fixture_); }

  // A fresh copy of the fixture at `to`.
  void copyFixture(const fs::path& to, bool marker) const {
    fs::copy(template_.path() / "repo", to, fs::copy_options::recursive);
    if (marker) test::writeFile(recoveryMarkerPath(to.string()), R"({"operation":"backup-direct"})");
  }

  // Opens and runs `op` with every disk change going through `files`; true when both succeeded.
  static bool runThrough(test::FaultyFileSystem& files, const fs::path& repo,
                         const Operation& op) {
    ResticRepository repository(files);
    if (!repository.open(repo.string(), "secret").ok) return false;
    return op.run(repository);
  }

  test::ScopedEnv tz_{"TZ", "UTC"};
  test::TempDir template_;
  test::TestRepository fixture_{(template_.path() / "repo").string()};
};

TEST_F(PruneKillPoints, EveryIndexEntryKeepsItsPackAndABackupAfterwardsRestores) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // A run without faults tells the changes it makes, in order.
    std::vector<std::string> changes;
    {
      test::TempDir dir;
      copyFixture(dir / "repo", op.marker);
      test::FaultyFileSystem files;
      files.skipSyncs();
      ASSERT_TRUE(runThrough(files, dir / "repo", op));
      changes = files.changes();
      expectEveryIndexEntryHasItsPack(dir / "repo", fixture_.key());
    }
    ASSERT_FALSE(changes.empty());
    for (size_t n = 0; n < changes.size(); ++n) {
      // Further appends to the same file are the same point as its first.
      if (n > 0 && changes[n] == changes[n - 1] && changes[n].rfind("append ", 0) == 0) continue;
      for (const bool kill : {true, false}) {
        SCOPED_TRACE((kill ? "killed at change " : "failed change ") + std::to_string(n) + ": " +
                     changes[n]);
        test::TempDir dir;
        copyFixture(dir / "repo", op.marker);
        test::FaultyFileSystem files;
        files.skipSyncs();
        files.failChanges(static_cast<int>(n),
                          kill ? test::FaultyFileSystem::kNoLimit : static_cast<int>(n));
        runThrough(files, dir / "repo", op);
        expectEveryIndexEntryHasItsPack(dir / "repo", fixture_.key());
        expectBackupRestores(dir / "repo", dir.path());
        if (HasFailure()) return;
      }
    }
  }
}

// What a kill cannot show, a power cut can: the syncs between the steps. In the clean runs the
// data folder is synced after the last pack before an index file names it (a new data/XX
// folder is durable first), an index file is written before any index file goes, the index
// folder is synced after the removals in it and before any pack goes, and each pack folder is
// synced after the removals in it.
TEST_F(PruneKillPoints, EachStepIsSyncedBeforeTheNextCountsOnIt) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    test::TempDir dir;
    const fs::path repo = dir / "repo";
    copyFixture(repo, op.marker);
    test::FaultyFileSystem files;
    ASSERT_TRUE(runThrough(files, repo, op));
    const std::vector<std::string> changes = files.changes();

    const std::string data = (repo / "data").string();
    const std::string index = (repo / "index").string();
    const auto startsWith = [](const std::string& text, const std::string& prefix) {
      return text.rfind(prefix, 0) == 0;
    };
    const auto isFinalName = [](const std::string& change) {
      return change.find(".tmp.") == std::string::npos;
    };
    const auto isPackRename = [&](const std::string& c) { return startsWith(c, "rename " + data); };
    const auto isIndexRename = [&](const std::string& c) { return startsWith(c, "rename " + index); };
    const auto isPackRemoval = [&](const std::string& c) {
      return startsWith(c, "remove " + data) && isFinalName(c);
    };
    const auto isIndexRemoval = [&](const std::string& c) {
      return startsWith(c, "remove " + index) && isFinalName(c);
    };
    // The position of the last change before `end` that `what` picks, or -1.
    const auto lastBefore = [&](size_t end, const std::function<bool(const std::string&)>& what) {
      for (size_t j = end; j-- > 0;) {
        if (what(changes[j])) return static_cast<long>(j);
      }
      return -1L;
    };
    const auto between = [&](long from, size_t to, const std::string& change) {
      return std::find(changes.begin() + (from + 1), changes.begin() + static_cast<long>(to),
                       change) != changes.begin() + static_cast<long>(to);
    };
    size_t packRemovals = 0;
    for (size_t i = 0; i < changes.size(); ++i) {
      const std::string& c = changes[i];
      if (isIndexRename(c)) {
        const long pack = lastBefore(i, isPackRename);
        if (pack >= 0) {
          EXPECT_TRUE(between(pack, i, "syncfolder " + data)) << c;
        }
      }
      if (isIndexRemoval(c)) {
        EXPECT_GE(lastBefore(i, isIndexRename), 0) << c;
        EXPECT_NE(std::find(changes.begin() + static_cast<long>(i), changes.end(),
                            "syncfolder " + index),
                  changes.end())
            << c;
      }
      if (isPackRemoval(c)) {
        ++packRemovals;
        const long removal = lastBefore(i, isIndexRemoval);
        if (removal >= 0) {
          EXPECT_TRUE(between(removal, i, "syncfolder " + index)) << c;
        }
        const std::string folder = fs::path(c.substr(7)).parent_path().string();
        EXPECT_NE(std::find(changes.begin() + static_cast<long>(i), changes.end(),
                            "syncfolder " + folder),
                  changes.end())
            << c;
      }
    }
    EXPECT_GT(packRemovals, 0u);
    expectEveryIndexEntryHasItsPack(repo, fixture_.key());
  }
}

}  // namespace
}  // namespace brimlow
