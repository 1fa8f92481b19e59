// A repository on a file system with no room left, holding the marker of a backup that the full
// disk broke off: everything that only reads (listing, statistics, check, restore) still works,
// with neither a recovery nor a lock written; a writer fails with the system's reason and leaves
// the marker; once there is room again, the next writer recovers. On a real, small tmpfs, which
// takes root to mount (CI runs as root); elsewhere the test skips.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/WriteSession.h"
#include "core/ResticCredentialVault.h"
#include "maintenance/MaintenanceOptions.h"
#include "maintenance/ResticRepositoryAccessor.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;

std::string describe(const ResticError& e) { return e.message + " (" + e.detail + ")"; }

// A tmpfs of `size` mounted on `folder` for the guard's lifetime.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, const char* size) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// Writes `path` until the file system has no room for another byte: smaller and smaller
// writes, the last ones filling the file's last page, so that no new file can get any.
void fillUp(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::vector<char> block(65536, 'f');
  for (size_t size : {block.size(), size_t{4096}, size_t{1}}) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(err, ENOSPC) << std::strerror(err);
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    if (!disk.mounted()) GTEST_SKIP() << "could not mount a tmpfs: " << disk.why();
    fs::create_directories(source);
    test::writeFile(source / "a.txt", "the first file\n");
    test::writeFile(source / "b.bin", test::noiseBytes(300000, 4));
    ASSERT_TRUE(vault->storePassword(repo.string(), u"secret").ok);
  }

  test::ScopedEnv tz{"TZ", "UTC"};
  test::TempDir dir;
  fs::path source = dir / "source";
  fs::path repo = dir / "disk" / "repo";
  SmallDisk disk{dir / "disk", "6m"};
  std::shared_ptr<ResticCredentialVault> vault = std::make_shared<ResticCredentialVault>();
  ResticRepositoryAccessor accessor{vault};
  RepositoryConfig config{repo.string(), ""};
};

TEST_F(FullDisk, ReadsGoOnAndTheNextWriterWithRoomRecovers) {
  ASSERT_TRUE(accessor.initRepository(config).ok);
  auto first = accessor.backupDirect(config, source.string(), "/source", {});
  ASSERT_TRUE(first.ok) << describe(first.error);

  // A backup larger than the disk: it fails for want of room and leaves its marker.
  const fs::path large = dir / "large";
  fs::create_directories(large);
  test::writeFile(large / "big.bin", test::noiseBytes(12 << 20, 5));
  auto broken = accessor.backupDirect(config, large.string(), "/large", {});
  ASSERT_FALSE(broken.ok);
  ASSERT_NE(broken.error.detail.find("No space left on device"), std::string::npos)
      << describe(broken.error);
  const fs::path marker = recoveryMarkerPath(repo.string());
  ASSERT_TRUE(fs::exists(marker));
  // And the user's other files take what room there was.
  ASSERT_NO_FATAL_FAILURE(fillUp(dir / "disk" / "filler"));

  testing::internal::CaptureStdout();
  auto listed = accessor.listSnapshots(config);
  auto stats = accessor.getRepositoryStats(config);
  auto checked = accessor.checkRepository(config, kCheckModeDeep, {}, {});
  const fs::path target = dir / "restored";
  VoidResult restored = listed.ok && listed.value.size() == 1
                            ? accessor.restoreSnapshot(config, listed.value[0].id, target.string(),
                                                       {}, {}, "overwrite", {}, {}, false, "")
                            : VoidResult(ResticError(InvalidArgument, "no snapshot", ""));
  const std::string log = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(listed.ok) << describe(listed.error);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].id, first.value.snapshotId);
  EXPECT_TRUE(stats.ok) << describe(stats.error);
  ASSERT_TRUE(checked.ok) << describe(checked.error);
  EXPECT_EQ(checked.value["badPacks"], 0) << checked.value.dump();
  EXPECT_EQ(checked.value["badBlobs"], 0) << checked.value.dump();
  ASSERT_TRUE(restored.ok) << describe(restored.error);
  EXPECT_EQ(test::readFile(target / "source" / "a.txt"), "the first file\n");
  EXPECT_EQ(test::toBytes(test::readFile(target / "source" / "b.bin")),
            test::noiseBytes(300000, 4));
  EXPECT_NE(log.find("reading without one"), std::string::npos) << log;
  EXPECT_NE(log.find("recovery of an interrupted write postponed"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(repo / "locks"));

  // A writer recovers first, and cannot: it says why and changes nothing.
  auto refused = accessor.backupDirect(config, source.string(), "/source", {});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.code, IoError);
  EXPECT_NE(refused.error.detail.find("No space left on device"), std::string::npos)
      << describe(refused.error);
  EXPECT_TRUE(fs::exists(marker));

  fs::remove(dir / "disk" / "filler");
  DirectBackupOptions withParent;
  withParent.useParent = true;
  auto again = accessor.backupDirect(config, source.string(), "/source", withParent);
  ASSERT_TRUE(again.ok) << describe(again.error);
  EXPECT_FALSE(fs::exists(marker));
  auto after = accessor.listSnapshots(config);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value.size(), 2u);
  auto clean = accessor.checkRepository(config, kCheckModeDeep, {}, {});
  ASSERT_TRUE(clean.ok) << describe(clean.error);
  EXPECT_EQ(clean.value["orphanPacks"], 0) << clean.value.dump();
}

}  // namespace
}  // namespace brimlow
