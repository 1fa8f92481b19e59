// Prune and the recovery of an interrupted write, judged by the format's reference client: a
// pruned repository passes its full check and every kept snapshot restores as it was taken, a
// backup killed half-way is cleaned up by the next open, a prune killed anywhere leaves an index
// that restic can back up against, and a repository that restic wrote and pruned itself stays
// sound after our prune.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackupOptions.h"
#include "backup/WriteSession.h"
#include "core/Encoding.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/Restore.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"

// The tests build a repository in a temporary folder, change it through ResticRepository or
// restic, and compare the result with maps of the source trees taken when the snapshots were made.
// Free functions read the disk directly, so the comparisons do not rest on the code under test. An
// interruption comes about in two ways: a separate backup process is killed by a signal, or a
// prune inside the test process has its file changes fail from a chosen position on. Snapshots are
// forgotten before a prune, because only then does it have data to drop.
extern char** environ;

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by our engine, the peer and the environment of the spawned backup; all three must use the
// same one to open the same repository.
constexpr const char* kPassword = "prune interop password";

void writeBytes(const fs::path& path, const Bytes& data) {
  fs::create_directories(path.parent_path());
  writeFile(path, data);
}

// Every file and symbolic link below `root` with its content or target, by relative path.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    // The link test comes first because is_regular_file follows links: a link to b.txt would
    // otherwise be recorded with that file's content instead of as "-> b.txt".
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      entries[name] = readFile(entry.path());
    } else if (entry.is_directory()) {
      // The entry makes a lost empty folder show up as a difference, and the slash keeps a folder
      // "sub" apart from an empty file "sub".
      entries[name + "/"] = "";
    }
  }
  return entries;
}

uint64_t dataBytes(const fs::path& repo) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repo / "data")) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Every file in the subfolders of data/, temporary ones included.
std::vector<std::string> packFiles(const fs::path& repo) {
  std::vector<std::string> packs;
  std::error_code ec;  // a backup may rename files away while we look
  // An error ends the walk, so the list may be short while a backup is running; the polling loop
  // simply counts again. Once no writer is active the list is complete.
  for (fs::recursive_directory_iterator it(repo / "data", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) packs.push_back(it->path().filename().string());
  }
  return packs;
}

size_t completePackCount(const fs::path& repo) {
  size_t count = 0;
  // Only names that are object ids count, so a pack still being written under a temporary name
  // does not end the wait for the first finished one.
  for (const std::string& name : packFiles(repo)) count += isObjectId(name) ? 1 : 0;
  return count;
}

// The index names exactly the pack files on disk: no orphan, no entry for a missing pack.
void expectIndexMatchesPackFiles(const ResticRepository& repository, const fs::path& repo) {
  // A set, since many blobs lie in one pack. This loop goes from the index to the disk, the next
  // one from the disk to the index; either alone would miss half of the mismatches.
  std::unordered_set<std::string> indexed;
  for (const auto& [blob, locations] : repository.viewIndex()) {
    for (const BlobLocation& location : locations) {
      indexed.insert(location.packId);
      EXPECT_TRUE(fs::exists(repository.packPath(location.packId)))
          << "blob " << blob << " lies in missing pack " << location.packId;
    }
  }
  // Temporary names are in this list too, so a leftover of an interrupted write is reported as an
  // orphan.
  for (const std::string& pack : packFiles(repo)) {
    EXPECT_EQ(indexed.count(pack), 1u) << "orphan pack " << pack;
  }
}

// Restores a snapshot whose root is "/src" through our engine into `target`.
void expectOurRestore(const ResticRepository& repository, const std::string& snapshot,
                      const fs::path& target, const std::map<std::string, std::string>& expected) {
  RestoreRequest request;
  request.snapshotId = snapshot;
  request.target = target.string();
  request.overwrite = "overwrite";
  // Removes the snapshot's top folder from the restored paths, which is why `target` itself is
  // compared here, while restic's restores are compared one folder further down. `target` must be
  // new: a stray entry in it would make the maps differ.
  request.rootFolder = "src";
  VoidResult restored = restoreSnapshot(repository, request);
  ASSERT_TRUE(restored.ok) << restored.error.message << " " << restored.error.detail;
  EXPECT_EQ(contents(target), expected) << "snapshot " << snapshot;
}

// The repository is not created in SetUp, because the tests differ in who makes it: initOurs or
// the peer's init. Repository and source lie side by side, so a backup of the source does not take
// in the repository.
class PruneInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    repoPath = dir / "repo";
    source = dir / "src";
    fs::create_directories(source);
  }

  void initOurs() {
    VoidResult created = ResticRepository::initRepository(repoPath.string(), kPassword);
    ASSERT_TRUE(created.ok) << created.error.message;
  }

  // Opening is itself under test, as it also repairs what a killed writer left. A function that
  // returns a value cannot use ASSERT, so a failed open is recorded and the object is returned all
  // the same.
  ResticRepository openOurs() {
    ResticRepository repository;
    VoidResult opened = repository.open(repoPath.string(), kPassword);
    EXPECT_TRUE(opened.ok) << opened.error.message << " " << opened.error.detail;
    return repository;
  }

  // A failure is recorded but does not stop the caller; a test that must not go on without a
  // snapshot has to assert on the id itself.
  std::string backupOurs(ResticRepository& repository) {
    ResticResult<DirectBackupResult> backup =
        repository.backupDirect(source.string(), "/src", DirectBackupOptions{});
    EXPECT_TRUE(backup.ok) << backup.error.message << " " << backup.error.detail;
    return backup.value.snapshotId;
  }

  json pruneOurs(ResticRepository& repository, const std::string& maxUnused) {
    DirectPruneOptions options;
    options.apply = true;
    options.maxUnused = maxUnused;
    ResticResult<json> report = repository.pruneOrphanPacks(options);
    EXPECT_TRUE(report.ok) << report.error.message << " " << report.error.detail;
    // After a failure the empty object lets callers look up keys with a default; value() on a JSON
    // value that is not an object would throw.
    return report.ok ? report.value : json::object();
  }

  void expectResticCheck(bool readData) {
    ResticRun check = peer.check(repoPath, readData);
    EXPECT_TRUE(check.ok()) << check.describe() << "\n" << check.out;
  }

  TempDir dir;
  fs::path repoPath;
  fs::path source;
  ResticPeer peer{kPassword};
};

TEST_F(PruneInterop, PruneAfterForgettingTheOldestSnapshotKeepsTheOthersWhole) {
  initOurs();
  ResticRepository repository = openOurs();
  writeBytes(source / "a.bin", deterministicBytes(3 << 20, 1));
  writeFile(source / "b.txt", "kept by every snapshot\n");
  writeBytes(source / "sub" / "c.bin", deterministicBytes(2 << 20, 2));
  const std::string first = backupOurs(repository);

  // Another seed under the same name: the 3 MiB written with seed 1 now belong to the first
  // snapshot alone, as do the 2 MiB of c.bin removed next.
  writeBytes(source / "a.bin", deterministicBytes(3 << 20, 3));
  fs::remove(source / "sub" / "c.bin");
  writeBytes(source / "d.bin", deterministicBytes(1 << 20, 4));
  const std::string second = backupOurs(repository);
  const auto secondTree = contents(source);

  // The folder is still there, since only c.bin was removed from it.
  writeFile(source / "sub" / "e.txt", "added last\n");
  fs::create_symlink("b.txt", source / "link");
  const std::string third = backupOurs(repository);
  const auto thirdTree = contents(source);
  ASSERT_FALSE(first.empty() || second.empty() || third.empty());

  // Deleting the snapshot file forgets the snapshot but leaves its packs and index entries, which
  // is the state a prune starts from.
  ASSERT_TRUE(fs::remove(repoPath / "snapshots" / first));
  const uint64_t before = dataBytes(repoPath);
  ResticRepository pruning = openOurs();
  // Of about 9 MiB of source data written (3 + 2 + 3 + 1), 5 belong only to the forgotten
  // snapshot, far above the 5% allowed to stay unused.
  const json report = pruneOurs(pruning, "5%");
  // A missing key defaults to null, so a report without a repack and one with a null repack both
  // fail here.
  EXPECT_FALSE(report.value("repack", json()).is_null()) << report.dump();
  EXPECT_EQ(report.value("ok", false), true);

  // Checked before our engine opens the repository again, because an open may repair things and
  // hide what the prune left behind.
  expectResticCheck(true);
  EXPECT_LT(dataBytes(repoPath), before);
  ResticRepository reopened = openOurs();
  expectIndexMatchesPackFiles(reopened, repoPath);
  expectOurRestore(reopened, second, dir / "ours2", secondTree);
  expectOurRestore(reopened, third, dir / "ours3", thirdTree);
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> kept = {
      {second, secondTree}, {third, thirdTree}};
  for (const auto& [snapshot, tree] : kept) {
    const fs::path target = dir / ("restic-" + snapshot.substr(0, 8));
    VoidResult restored = peer.restore(repoPath, snapshot, target);
    ASSERT_TRUE(restored.ok) << restored.error.message << " " << restored.error.detail;
    // restic restores the snapshot's full paths, so the source's entries lie below "src".
    EXPECT_EQ(contents(target / "src"), tree) << "snapshot " << snapshot;
  }
}

// Starts `brimlow-bench backup REPO SOURCE` with the password in its environment.
pid_t startBenchBackup(const std::string& bench, const fs::path& repo, const fs::path& source) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited password is left out, as with two entries of one name it would be unclear which
    // the child reads.
    if (std::string(*e).rfind("BRIMLOW_PASSWORD=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("BRIMLOW_PASSWORD=") + kPassword);
  std::vector<char*> envp;
  // The pointers lead into the strings' own storage, so `env` must be complete before this loop:
  // growing it could move the strings. The same holds for `args` and `argv`.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {bench, "backup", repo.string(), source.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so `bench` must be a path. It returns its error instead of
  // setting errno.
  const int rc = posix_spawn(&pid, bench.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The caller must reject -1 before using it: kill(-1, ...) would signal every process this user
  // may signal.
  return rc == 0 ? pid : -1;
}

TEST_F(PruneInterop, NextOpenRecoversFromABackupKilledHalfWay) {
  const char* bench = std::getenv("BRIMLOW_BENCH");
  if (bench == nullptr || *bench == '\0') GTEST_SKIP() << "BRIMLOW_BENCH is not set";
  initOurs();
  writeFile(source / "small.txt", "the snapshot taken before\n");
  writeBytes(source / "one.bin", deterministicBytes(1 << 20, 10));
  std::string earlier;
  {
    ResticRepository repository = openOurs();
    earlier = backupOurs(repository);
  }
  const auto earlierTree = contents(source);
  // Far more than one pack, so that the backup is still running when its first pack lands.
  for (int i = 0; i < 32; ++i) {
    // 32 parts of 8 MiB make 256 MiB, and seeds 100 to 131 keep the parts from being deduplicated
    // against each other.
    writeBytes(source / "big" / ("part" + std::to_string(i) + ".bin"),
               deterministicBytes(8 << 20, 100 + i));
  }
  const size_t packsBefore = completePackCount(repoPath);

  const pid_t pid = startBenchBackup(bench, repoPath, source);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool exited = false;
  while (completePackCount(repoPath) <= packsBefore) {
    // WNOHANG keeps the poll from blocking. If the child has ended, this call has reaped it, and
    // `exited` then prevents a signal to a pid that may already belong to another process.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so the child gets no chance to clean up. The blocking waitpid
  // afterwards makes sure that it no longer writes when the repository is examined.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_FALSE(exited) << "the backup ended before it could be killed";
  // Shows that the kill did leave an unfinished write; without the marker the next open would have
  // nothing to recover and the test would prove nothing.
  ASSERT_TRUE(fs::exists(recoveryMarkerPath(repoPath.string())));

  ResticRepository recovered = openOurs();
  EXPECT_FALSE(fs::exists(recoveryMarkerPath(repoPath.string())));
  expectIndexMatchesPackFiles(recovered, repoPath);
  expectResticCheck(false);
  expectOurRestore(recovered, earlier, dir / "earlier", earlierTree);

  fs::remove_all(source / "big");
  writeFile(source / "after.txt", "after the recovery\n");
  // Written through the very object that did the recovery, then read through a newly opened one,
  // so both its state in memory and the state on disk are tested.
  const std::string next = backupOurs(recovered);
  ASSERT_FALSE(next.empty());
  expectOurRestore(openOurs(), next, dir / "next", contents(source));
  expectResticCheck(true);
}

// A prune killed at the points where the old and the new index and packs meet: after each, the
// reference client, unlocking the dead writer's lock, backs up the content the prune was
// dropping (its deduplication trusts our index), and that snapshot passes its full check and
// restores whole. A prune that removed packs before the index stopped naming them would make
// restic store nothing of it.
TEST_F(PruneInterop, ResticBackupAfterAKilledPruneRestores) {
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  writeBytes(first / "big.bin", deterministicBytes(3 << 20, 30));
  // The same seed in both folders gives the same blobs. Once the first snapshot is dropped,
  // big.bin is unused while shared.bin must be kept.
  writeBytes(first / "shared.bin", deterministicBytes(200000, 31));
  writeBytes(second / "shared.bin", deterministicBytes(200000, 31));
  writeFile(second / "small.txt", "the snapshot that stays\n");
  initOurs();
  std::string dropped;
  for (const fs::path& folder : {first, second}) {
    ResticRepository repository = openOurs();
    ResticResult<DirectBackupResult> backup =
        repository.backupDirect(folder.string(), "/src", DirectBackupOptions{});
    ASSERT_TRUE(backup.ok) << backup.error.message;
    // Only the first pass finds it empty, so it holds the snapshot of `first`, and the order of
    // the folders matters.
    if (dropped.empty()) dropped = backup.value.snapshotId;
  }
  ASSERT_TRUE(fs::remove(repoPath / "snapshots" / dropped));

  // True only if the prune succeeded and repacked something. The clean run needs true; a killed
  // run gives false whether the open or the prune failed.
  const auto prune = [&](const fs::path& repo, FaultyFileSystem& files) {
    ResticRepository repository(files);
    if (!repository.open(repo.string(), kPassword).ok) return false;
    DirectPruneOptions options;
    options.apply = true;
    options.maxUnused = "0%";
    ResticResult<json> report = repository.pruneOrphanPacks(options);
    return report.ok && !report.value["repack"].is_null();
  };
  // One undisturbed run on a copy records the order of the file changes, counted from the open on.
  // Its positions serve as failure points for later runs on other copies, so a prune must make its
  // changes in the same order each time.
  std::vector<std::string> changes;
  {
    const fs::path clean = dir / "clean";
    fs::copy(repoPath, clean, fs::copy_options::recursive);
    FaultyFileSystem files;
    ASSERT_TRUE(prune(clean, files));
    changes = files.changes();
    for (std::string& change : changes) {
      const size_t at = change.find(clean.string());
      if (at != std::string::npos) change.replace(at, clean.string().size(), repoPath.string());
    }
  }
  const auto positions = [&](const std::string& prefix) {
    std::vector<size_t> found;
    for (size_t i = 0; i < changes.size(); ++i) {
      // Changes to temporary files are passed over, so a position stands for a change to a real
      // index or pack file.
      if (changes[i].rfind(prefix, 0) == 0 && changes[i].find(".tmp.") == std::string::npos) {
        found.push_back(i);
      }
    }
    return found;
  };
  const std::vector<size_t> indexWrites = positions("rename " + (repoPath / "index").string());
  const std::vector<size_t> indexRemovals = positions("remove " + (repoPath / "index").string());
  const std::vector<size_t> packRemovals = positions("remove " + (repoPath / "data").string());
  ASSERT_FALSE(indexWrites.empty());
  ASSERT_GE(indexRemovals.size(), 2u);
  ASSERT_GE(packRemovals.size(), 2u);
  // A position names the first change that fails. If the first old index file went at position 12,
  // changes 0 to 11 take effect and nothing from 12 on does.
  const std::vector<std::pair<const char*, size_t>> killPoints = {
      {"before the new index is in place", indexWrites.front()},
      {"before the first old index file goes", indexRemovals[0]},
      {"between the old index files", indexRemovals[1]},
      {"before the first old pack goes", packRemovals[0]},
      {"between the old packs", packRemovals[1]},
  };
  const auto firstTree = contents(first);
  for (const auto& [name, point] : killPoints) {
    SCOPED_TRACE(std::string("killed ") + name + ": " + changes[point]);
    const fs::path repo = dir / ("killed-" + std::to_string(point));
    fs::copy(repoPath, repo, fs::copy_options::recursive);
    FaultyFileSystem files;
    // With no limit, later changes fail too, so the prune cannot tidy up after the first error,
    // just as a dead process could not.
    files.failChanges(static_cast<int>(point), FaultyFileSystem::kNoLimit);
    EXPECT_FALSE(prune(repo, files));

    // The process that made the lock is this test and still runs, so restic might not judge the
    // lock stale; --remove-all removes it regardless.
    ResticRun unlocked = peer.run(repo, {"unlock", "--remove-all"});
    ASSERT_TRUE(unlocked.ok()) << unlocked.describe();
    ResticResult<std::string> backup = peer.backup(repo, first);
    ASSERT_TRUE(backup.ok) << backup.error.message << " " << backup.error.detail;
    ResticRun check = peer.check(repo, true);
    EXPECT_TRUE(check.ok()) << check.describe() << "\n" << check.out;
    const fs::path target = dir / ("restored-" + std::to_string(point));
    VoidResult restored = peer.restore(repo, backup.value, target);
    ASSERT_TRUE(restored.ok) << restored.error.message << " " << restored.error.detail;
    EXPECT_EQ(contents(target / "first"), firstTree);
  }
}

TEST_F(PruneInterop, OurPruneOfAResticPrunedRepositoryPassesItsCheck) {
  ASSERT_TRUE(peer.init(repoPath).ok);
  writeBytes(source / "a.bin", deterministicBytes(2 << 20, 20));
  writeFile(source / "b.txt", "restic wrote this\n");
  ASSERT_TRUE(peer.backup(repoPath, source).ok);
  writeBytes(source / "a.bin", deterministicBytes(2 << 20, 21));
  ASSERT_TRUE(peer.backup(repoPath, source).ok);
  // forget groups snapshots by host and paths. Both backups come from the same source folder, so
  // they form one group and only the newer stays.
  ResticRun pruned = peer.run(repoPath, {"forget", "--keep-last", "1", "--prune"});
  ASSERT_TRUE(pruned.ok()) << pruned.describe();
  // One more forgotten snapshot that restic does not prune: our prune has work to do.
  writeBytes(source / "c.bin", deterministicBytes(1 << 20, 22));
  // The last snapshot has no a.bin, so its 2 MiB become unused once the next forget, run without
  // --prune, drops the snapshot that held them.
  fs::remove(source / "a.bin");
  ResticResult<std::string> last = peer.backup(repoPath, source);
  ASSERT_TRUE(last.ok);
  ResticRun forgot = peer.run(repoPath, {"forget", "--keep-last", "1"});
  ASSERT_TRUE(forgot.ok()) << forgot.describe();
  const auto lastTree = contents(source);

  ResticRepository repository = openOurs();
  const json report = pruneOurs(repository, "0%");
  EXPECT_EQ(report.value("ok", false), true) << report.dump();
  // Proves that the prune found the data restic had left; with nothing unused the checks below
  // would say little.
  EXPECT_GT(report.value("totalUnusedBytes", 0), 0) << report.dump();

  expectResticCheck(true);
  expectIndexMatchesPackFiles(openOurs(), repoPath);
  const fs::path target = dir / "restored";
  VoidResult restored = peer.restore(repoPath, last.value, target);
  ASSERT_TRUE(restored.ok) << restored.error.message;
  EXPECT_EQ(contents(target / "src"), lastTree);
}

}  // namespace
}  // namespace brimlow::test
