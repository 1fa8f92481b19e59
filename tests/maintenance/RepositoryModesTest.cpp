// The modes of what the engine puts into a repository: folders 0700 and files 0400 whatever the
// umask, so that no other local user can copy the key files, or 0750 and 0440 where the owner
// made the repository group-readable; what exists already keeps its modes. And a repository like that stays fully usable by its owner when the owner is an
// ordinary user (root passes every permission check, so that case runs in a child process
// that gives root up).

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backup/DirectBackupOptions.h"
#include "core/ResticCredentialVault.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Permission bits of every entry below `root`, and of `root` itself under "".
std::map<std::string, mode_t> modesBelow(const fs::path& root) {
  std::map<std::string, mode_t> modes;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) modes[""] = st.st_mode & 07777;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (::lstat(entry.path().c_str(), &st) == 0) {
      modes[fs::relative(entry.path(), root).string()] = st.st_mode & 07777;
    }
  }
  return modes;
}

// Every folder at `root` and below is 0700 and every file 0400.
void expectPrivate(const fs::path& root) {
  for (const auto& [path, mode] : modesBelow(root)) {
    const bool folder = fs::is_directory(root / path);
    EXPECT_EQ(mode, folder ? 0700u : 0400u) << (path.empty() ? "the repository folder" : path);
  }
}

std::string describe(const ResticError& e) { return e.message + " (" + e.detail + ")"; }

class RepositoryModes : public ::testing::Test {
 protected:
  RepositoryModes() {
    fs::create_directories(source / "sub");
    test::writeFile(source / "a.txt", "first file\n");
    test::writeFile(source / "sub" / "b.txt", "second file\n");
  }

  RepositoryConfig configFor(const fs::path& repo) {
    EXPECT_TRUE(vault->storePassword(repo.string(), u"secret").ok);
    return RepositoryConfig{repo.string(), ""};
  }

  test::ScopedEnv tz{"TZ", "UTC"};
  test::TempDir dir;
  fs::path source = dir / "source";
  std::shared_ptr<ResticCredentialVault> vault = std::make_shared<ResticCredentialVault>();
  ResticRepositoryAccessor accessor{vault};
};

TEST_F(RepositoryModes, WhatTheEngineCreatesIsTheOwnersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Missing parents are made too, and as privately.
    const fs::path parent = dir / ("made-" + std::to_string(mask));
    const fs::path repo = parent / "repo";
    const RepositoryConfig config = configFor(repo);
    ScopedUmask umask(mask);

    VoidResult made = accessor.initRepository(config);
    ASSERT_TRUE(made.ok) << describe(made.error);
    expectPrivate(parent);
    EXPECT_TRUE(fs::is_regular_file(repo / "config"));
    EXPECT_FALSE(fs::is_empty(repo / "keys"));

    auto backup = accessor.backupDirect(config, source.string(), "/source", {});
    ASSERT_TRUE(backup.ok) << describe(backup.error);
    expectPrivate(parent);
    EXPECT_FALSE(fs::is_empty(repo / "snapshots"));
    EXPECT_FALSE(fs::is_empty(repo / "index"));
  }
}

// A repository whose folders and files are open to everyone (as an earlier build made them,
// or as its owner chose) keeps them so. What a backup adds follows the config: readable by the
// group there, it is 0750 and 0440; private there, it is private. An empty folder the
// repository is created in keeps its mode too.
TEST_F(RepositoryModes, ModesThatExistAlreadyAreLeftAsTheyAre) {
  for (mode_t configMode : {mode_t{0644}, mode_t{0600}}) {
    SCOPED_TRACE("config " + std::to_string(configMode));
    const fs::path repo = dir / ("open repo " + std::to_string(configMode));
    fs::create_directory(repo);
    fs::permissions(repo, fs::perms(0755));
    const RepositoryConfig config = configFor(repo);
    ASSERT_TRUE(accessor.initRepository(config).ok);
    for (const auto& [path, mode] : modesBelow(repo)) {
      if (!path.empty()) {
        fs::permissions(repo / path, fs::perms(fs::is_directory(repo / path) ? 0755 : 0644));
      }
    }
    fs::permissions(repo / "config", fs::perms(configMode));
    const std::map<std::string, mode_t> before = modesBelow(repo);
    EXPECT_EQ(before.at(""), 0755u);

    auto backup = accessor.backupDirect(config, source.string(), "/source", {});
    ASSERT_TRUE(backup.ok) << describe(backup.error);
    const bool group = (configMode & 0040) != 0;
    size_t added = 0;
    for (const auto& [path, mode] : modesBelow(repo)) {
      auto old = before.find(path);
      if (old != before.end()) {
        EXPECT_EQ(mode, old->second) << path;
      } else {
        ++added;
        const bool folder = fs::is_directory(repo / path);
        EXPECT_EQ(mode, folder ? (group ? 0750u : 0700u) : (group ? 0440u : 0400u)) << path;
      }
    }
    EXPECT_GT(added, 3u);  // at least a data folder, a pack, an index file and a snapshot
  }
}

// A repository its owner shared with the group, as the reference client lays one out (config
// and keys 0440, folders 0750), stays readable by the group: what a backup, a tag and a prune
// add is 0750 and 0440 too, whatever the umask.
TEST_F(RepositoryModes, AGroupReadableRepositoryStaysGroupReadable) {
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path repo = dir / ("shared-" + std::to_string(mask));
    const RepositoryConfig config = configFor(repo);
    ScopedUmask umask(mask);
    ASSERT_TRUE(accessor.initRepository(config).ok);
    for (const auto& [path, mode] : modesBelow(repo)) {
      fs::permissions(repo / path, fs::perms(fs::is_directory(repo / path) ? 0750 : 0440));
    }

    auto first = accessor.backupDirect(config, source.string(), "/source", {});
    ASSERT_TRUE(first.ok) << describe(first.error);
    test::writeFile(source / "a.txt", "first file, changed\n");
    auto second = accessor.backupDirect(config, source.string(), "/source", {});
    ASSERT_TRUE(second.ok) << describe(second.error);
    VoidResult tagged = accessor.tagSnapshot(config, second.value.snapshotId, {"kept"});
    ASSERT_TRUE(tagged.ok) << describe(tagged.error);
    ForgetPolicy keepOne;
    keepOne.keepLast = 1;
    ASSERT_TRUE(accessor.forgetSnapshots(config, keepOne, "protected").ok);
    DirectPruneOptions prune;
    prune.apply = true;
    prune.maxUnused = "0%";
    auto pruned = accessor.pruneOrphanPacks(config, prune);
    ASSERT_TRUE(pruned.ok) << describe(pruned.error);

    for (const auto& [path, mode] : modesBelow(repo)) {
      EXPECT_EQ(mode, fs::is_directory(repo / path) ? 0750u : 0440u)
          << (path.empty() ? "the repository folder" : path);
    }
    EXPECT_GT(modesBelow(repo / "data").size(), 2u);
    test::writeFile(source / "a.txt", "first file\n");
  }
}

// Runs `work` as an ordinary user: in a child process that drops to nobody (after handing
// `home` to it) when this one runs as root, here otherwise. Its result is `work`'s text:
// empty for success, otherwise what failed.
std::string runAsOrdinaryUser(const fs::path& home, const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return "chown failed";
  }
  if (::chown(home.c_str(), kNobody, kNobody) != 0) return "chown failed";
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string result;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      result = "could not give root up";
    } else {
      result = work();
    }
    if (::write(fds[1], result.data(), result.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child process failed";
  return result;
}

// Everything that replaces or removes repository files (locks, the recovery marker, snapshots
// on forget and tagging, packs and index files on prune) works on 0400 files in 0700 folders
// for an owner without root's privileges.
TEST_F(RepositoryModes, AnOrdinaryOwnerCanDoEverythingWithThePrivateRepository) {
  const fs::path repo = dir / "repo";
  const fs::path target = dir / "restored";
  const RepositoryConfig config = configFor(repo);
  const std::string failed = runAsOrdinaryUser(dir.path(), [&]() -> std::string {
    if (::geteuid() == 0) return "still root";
    if (VoidResult made = accessor.initRepository(config); !made.ok) {
      return "init: " + describe(made.error);
    }
    auto first = accessor.backupDirect(config, source.string(), "/source", {});
    if (!first.ok) return "first backup: " + describe(first.error);
    test::writeFile(source / "a.txt", "first file, changed\n");
    DirectBackupOptions withParent;
    withParent.useParent = true;
    auto second = accessor.backupDirect(config, source.string(), "/source", withParent);
    if (!second.ok) return "second backup: " + describe(second.error);
    if (VoidResult tagged = accessor.tagSnapshot(config, second.value.snapshotId, {"kept"});
        !tagged.ok) {
      return "tag: " + describe(tagged.error);
    }
    ForgetPolicy keepOne;
    keepOne.keepLast = 1;
    auto forgotten = accessor.forgetSnapshots(config, keepOne, "protected");
    if (!forgotten.ok) return "forget: " + describe(forgotten.error);
    if (forgotten.value != 1) return "forget removed " + std::to_string(forgotten.value);
    DirectPruneOptions prune;
    prune.apply = true;
    prune.maxUnused = "0%";
    auto pruned = accessor.pruneOrphanPacks(config, prune);
    if (!pruned.ok) return "prune: " + describe(pruned.error);
    auto check = accessor.checkRepository(config, kCheckModeDeep, {}, {});
    if (!check.ok) return "check: " + describe(check.error);
    auto listed = accessor.listSnapshots(config);
    if (!listed.ok || listed.value.size() != 1) return "the snapshots are not the one kept";
    VoidResult restored = accessor.restoreSnapshot(config, listed.value[0].id, target.string(),
                                                   {}, {}, "overwrite", {}, {}, false, "");
    if (!restored.ok) return "restore: " + describe(restored.error);
    return "";
  });
  ASSERT_EQ(failed, "");
  expectPrivate(repo);
  EXPECT_EQ(test::readFile(target / "source" / "a.txt"), "first file, changed\n");
  EXPECT_EQ(test::readFile(target / "source" / "sub" / "b.txt"), "second file\n");
}

}  // namespace
}  // namespace brimlow
