// What a root backup of a system folder holds besides files and folders, both ways against the
// format's reference client: extended attributes of every namespace (file capabilities,
// "trusted.", POSIX access and default ACLs, the user's own), FIFOs and device nodes. Our
// snapshot stores each node as the reference client stores it and restores through it exactly;
// the reference client's snapshot restores through our engine exactly; a socket is passed over
// by both without a word, and an unchanged re-backup is complete and unchanged.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/DirectBackup.h"
#include "backup/DirectBackupOptions.h"
#include "core/NodeName.h"
#include "core/ResticRepository.h"
#include "maintenance/Restore.h"
#include "tests/interop/ResticPeer.h"
#include "tests/support/TestSupport.h"

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPassword = "system metadata interop";

// What a restore must give back of one entry.
struct Observed {
  mode_t mode = 0;  // file type and every permission bit
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t device = 0;
  int64_t mtimeNs = 0;
  std::string content;
  std::map<std::string, std::string> attributes;

  bool operator==(const Observed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Observed& o) {
  out << "mode " << std::oct << o.mode << std::dec << " owner " << o.uid << ":" << o.gid
      << " device " << o.device << " mtime " << o.mtimeNs << " attributes";
  for (const auto& [name, value] : o.attributes) out << " " << name << "(" << value.size() << ")";
  return out;
}

// Every entry below `root` by relative path; sockets are left out (nothing restores them).
std::map<std::string, Observed> observe(const fs::path& root) {
  std::map<std::string, Observed> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    if (S_ISSOCK(st.st_mode)) continue;
    Observed o;
    o.mode = st.st_mode;
    o.uid = st.st_uid;
    o.gid = st.st_gid;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) o.device = st.st_rdev;
    o.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) o.content = readFile(entry.path());
    o.attributes = attributesOf(entry.path());
    out[entry.path().lexically_relative(root).native()] = std::move(o);
  }
  return out;
}

void expectSameTree(const fs::path& expected, const fs::path& restored) {
  const std::map<std::string, Observed> want = observe(expected);
  const std::map<std::string, Observed> got = observe(restored);
  for (const auto& [name, w] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << name << " was not restored";
    } else {
      EXPECT_EQ(it->second, w) << name;
    }
  }
  for (const auto& [name, g] : got) EXPECT_TRUE(want.count(name)) << name << " was made up";
}

class SystemMetadataInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BRIMLOW_REQUIRE_RESTIC();
    if (::geteuid() != 0) GTEST_SKIP() << "capabilities, owners and device nodes need root";
    ASSERT_TRUE(peer.init(repoPath()).ok);
    ASSERT_TRUE(repo.open(repoPath().string(), kPassword).ok);
    buildSource();
  }

  fs::path repoPath() const { return work.path() / "repo"; }
  fs::path source() const { return work.path() / "system"; }

  // Sets attributes where the file system takes them, and says which it did not.
  void keep(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& wanted) {
    const std::vector<std::string> kept = setAttributesKept(path, wanted);
    if (kept.size() == wanted.size()) return;
    std::cout << "[ SKIPPED  ] " << path.filename().native() << ": " << wanted.size() - kept.size()
              << " attribute(s) not kept by the temporary folder's file system\n";
  }

  void buildSource() {
    const fs::path s = source();
    fs::create_directories(s / "shared");
    // A helper binary as a package installs it: another owner, setuid, capabilities last (a
    // change of owner would clear them).
    writeFile(s / "helper", "#!/bin/sh\necho helper\n");
    ASSERT_EQ(::chown((s / "helper").c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod((s / "helper").c_str(), 04755), 0);
    keep(s / "helper", {{"security.capability", fileCapabilityValue()},
                        {"trusted.origin", "package"},
                        {"user.note", "a user's own"}});
    // A file with an access ACL (user 1000 may write, masked to reading) and a folder whose
    // default ACL its new files inherit.
    writeFile(s / "acl.txt", "shared with one user\n");
    ASSERT_EQ(::chmod((s / "acl.txt").c_str(), 0640), 0);
    keep(s / "acl.txt", {{"system.posix_acl_access", posixAclValue(6, 1000, 6, 4, 4, 0)}});
    writeFile(s / "shared" / "inside.txt", "inside\n");
    ASSERT_EQ(::chmod((s / "shared").c_str(), 02770), 0);
    keep(s / "shared", {{"system.posix_acl_access", posixAclValue(7, 1000, 7, 7, 7, 0)},
                        {"system.posix_acl_default", posixAclValue(7, 1000, 5, 5, 5, 0)}});

    ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((s / "pipe").c_str(), 0640), 0);
    ASSERT_EQ(::lchown((s / "pipe").c_str(), 1000, 1001), 0);
    keep(s / "pipe", {{"trusted.pipe", "fifo's own"}});
    devices = ::mknod((s / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
              ::mknod((s / "loop7").c_str(), S_IFBLK | 0660, makedev(7, 200)) == 0 &&
              ::mknod((s / "big").c_str(), S_IFCHR | 0600, makedev(4095, 1048575)) == 0;
    if (devices) {
      ASSERT_EQ(::chmod((s / "null").c_str(), 0666), 0);
      ASSERT_EQ(::lchown((s / "loop7").c_str(), 0, 6), 0);
    } else {
      std::cout << "[ SKIPPED  ] device nodes: this process may not make them\n";
    }

    ASSERT_TRUE(makeSocket(s / "sock"));

    // Times with nanoseconds, folders last.
    long nanoseconds = 1;
    for (const auto& entry : fs::recursive_directory_iterator(s)) {
      const struct timespec times[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
      nanoseconds += 111111111;
    }
    for (const fs::path& folder : {s / "shared", s}) {
      const struct timespec times[2] = {{1600000000, 5}, {1600000000, 5}};
      ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    }
  }

  ResticResult<DirectBackupResult> backup() {
    DirectBackupOptions options;
    options.useParent = true;
    testing::internal::CaptureStdout();
    auto result = repo.backupDirect(source().string(), "/", options);
    log = testing::internal::GetCapturedStdout();
    return result;
  }

  // The nodes of a tree stored in the repository, by name.
  std::map<std::string, json> treeNodes(const std::string& treeId) {
    ResticResult<json> tree = peer.catJson(repoPath(), {"blob", treeId});
    EXPECT_TRUE(tree.ok) << tree.error.message;
    std::map<std::string, json> out;
    if (!tree.ok) return out;
    for (const json& node : tree.value["nodes"]) {
      out[unescapeNodeName(node["name"].get<std::string>())] = node;
    }
    return out;
  }

  TempDir work;
  ResticPeer peer{kPassword};
  ResticRepository repo;
  bool devices = false;
  std::string log;
};

TEST_F(SystemMetadataInteropTest, OurSnapshotStoresNodesAsTheReferenceClientAndRestoresThroughIt) {
  auto ours = backup();
  ASSERT_TRUE(ours.ok) << ours.error.message << " " << ours.error.detail;
  // Complete: nothing left out, the socket not even named.
  EXPECT_TRUE(ours.value.skipped.empty());
  EXPECT_EQ(log.find((source() / "sock").native()), std::string::npos) << log;
  ResticRun check = peer.check(repoPath(), true);
  EXPECT_TRUE(check.ok()) << check.describe() << check.out;

  // Unchanged: every node unmodified, nothing left out, the same tree.
  auto again = backup();
  ASSERT_TRUE(again.ok) << again.error.message;
  EXPECT_TRUE(again.value.skipped.empty());
  EXPECT_EQ(again.value.treeId, ours.value.treeId);
  EXPECT_EQ(again.value.filesChanged + again.value.filesNew, 0u);
  EXPECT_EQ(again.value.filesUnmodified, devices ? 7u : 4u);

  const fs::path target = work.path() / "restored by the peer";
  ASSERT_TRUE(peer.restore(repoPath(), ours.value.snapshotId, target).ok);
  expectSameTree(source(), target);

  // The reference client's own nodes for the same entries: the same type, mode bits, device
  // number, owner and attributes (values and listing order), and neither has a size or content
  // for a FIFO or a device.
  ResticResult<std::string> theirs = peer.backup(repoPath(), source());
  ASSERT_TRUE(theirs.ok) << theirs.error.message;
  ResticResult<json> snapshot = peer.catJson(repoPath(), {"snapshot", theirs.value});
  ASSERT_TRUE(snapshot.ok);
  const std::map<std::string, json> top = treeNodes(snapshot.value["tree"]);
  ASSERT_EQ(top.count("system"), 1u);
  const std::map<std::string, json> reference = treeNodes(top.at("system")["subtree"]);
  const std::map<std::string, json> written = treeNodes(ours.value.treeId);
  std::vector<std::string> names;
  for (const auto& [name, node] : reference) names.push_back(name);
  std::vector<std::string> ourNames;
  for (const auto& [name, node] : written) ourNames.push_back(name);
  EXPECT_EQ(ourNames, names);  // the socket in neither
  for (const auto& [name, node] : reference) {
    SCOPED_TRACE(name);
    if (!written.count(name)) continue;
    const json& mine = written.at(name);
    for (const char* key : {"type", "mode", "device", "uid", "gid", "extended_attributes"}) {
      EXPECT_EQ(mine.value(key, json()), node.value(key, json())) << key;
    }
    if (node["type"] != "file" && node["type"] != "dir") {
      EXPECT_FALSE(mine.contains("size"));
      EXPECT_FALSE(node.contains("size"));
      EXPECT_TRUE(mine.value("content", json()).is_null());
    }
  }

}

TEST_F(SystemMetadataInteropTest, TheReferenceClientsSnapshotRestoresThroughOurEngine) {
  ResticResult<std::string> theirs = peer.backup(repoPath(), source());
  ASSERT_TRUE(theirs.ok) << theirs.error.message;
  ResticRepository reopened;
  ASSERT_TRUE(reopened.open(repoPath().string(), kPassword).ok);
  const fs::path target = work.path() / "restored by us";
  RestoreRequest request;
  request.snapshotId = theirs.value;
  request.target = target.string();
  request.overwrite = "overwrite";
  testing::internal::CaptureStdout();
  VoidResult restored = restoreSnapshot(reopened, request);
  const std::string restoreLog = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(restored.ok) << restored.error.message << " " << restored.error.detail;
  EXPECT_EQ(restoreLog.find("[WARNING]"), std::string::npos) << restoreLog;
  expectSameTree(source(), target / "system");
}

}  // namespace
}  // namespace brimlow::test
