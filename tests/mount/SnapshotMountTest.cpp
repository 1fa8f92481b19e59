// The mount controller's sequence against a fake runtime and driver service and a real
// repository: every failing step leaves nothing behind and says why, a new mount takes the old
// one down, and a volume ended from outside ends the session.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/ResticCredentialVault.h"
#include "mount/MountCallbacks.h"
#include "mount/MountTrace.h"
#include "mount/SnapshotMount.h"
#include "tests/mount/FakeRuntime.h"
#include "tests/mount/MountTestSupport.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a real repository with one snapshot, and fakes for the runtime loader and the
// driver service that let a mount succeed. A test then breaks one part, mounts through mountWith,
// and checks the result, the fake runtime's counters and the trace log.
class SnapshotMountSequence : public ::testing::Test {
 protected:
  // Runs once per test by the framework and again by hand for each row of the failure table, so it
  // builds new fakes and stores the good password again.
  void SetUp() override {
    mount::setMountTraceFolderForTesting(traceDir.str());
    const std::string blob = repo.addBlob("data", test::toBytes("hello"));
    const json file = {{"name", "a.txt"}, {"type", "file"}, {"size", 5}, {"content", {blob}}};
    const std::string root = repo.addTree({{"nodes", json::array({file})}});
    // The pack is flushed before the index is written, so that the index can name the blobs in it;
    // the snapshot comes last because it refers to the finished tree.
    repo.flushPack();
    repo.writeIndex();
    snapshotId = repo.writeSnapshot({{"time", "2024-01-01T00:00:00Z"}, {"tree", root}});
    vault->storePassword(repoDir.str(), u"secret");

    loader = std::make_shared<test::FakeRuntimeLoader>();
    // The fake loader knows just this path, which lies in the winfsp folder under the executable's
    // folder.
    loader->files = {exeDir.str() + "/winfsp/libbrimlow-fsp.so"};
    service = std::make_shared<test::FakeDriverService>();
    service->states[u"WinFsp.Disk"] = {MountDriverService::kRunning};
    environment.loader = loader;
    environment.driverService = service;
    // This function and the next capture the fixture, so the environment and a controller made
    // from it must not be used after the fixture is gone.
    environment.executableDirectory = [this] { return exeDir.str(); };
    // Letter S becomes <mountDir>/base/S; the base level does not exist until a mount or a test
    // creates it.
    environment.mountFolder = [this](char16_t letter) {
      return mountDir.str() + "/base/" + std::string(1, static_cast<char>(letter));
    };
  }

  // The trace folder is shared by the whole process and has to be reset while traceDir still
  // exists.
  void TearDown() override { mount::setMountTraceFolderForTesting(""); }

  // Reads the vault at the time of the call, so a test can swap it or change its password
  // beforehand. The letter is S each time, so repeated mounts compete for the same folder.
  MountResult mountWith(SnapshotMount& controller, const std::string& id) {
    return controller.mount(RepositoryConfig{repoDir.str(), ""}, vault, id, u'S', "", u"");
  }

  std::string traceLog() const {
    return test::readText(traceDir.str() + "/" + mount::kMountTraceFileName);
  }

  // Nothing of a failed mount is left: runtime unloaded, no file system alive, no registry entry.
  void expectNothingLeft(SnapshotMount& controller) {
    EXPECT_FALSE(controller.isMounted());
    // Comparing the two counts also covers failures that come before the load, where both are 0.
    EXPECT_EQ(loader->loads, loader->unloads);
    test::FakeRuntimeState& runtime = test::fakeRuntime();
    EXPECT_TRUE(runtime.live.empty());
    for (fsp::FSP_FILE_SYSTEM* fileSystem : runtime.live) {
      EXPECT_EQ(mount::findMountContext(fileSystem), nullptr);
    }
  }

  test::TempDir repoDir, traceDir, exeDir, mountDir;
  // Members are initialised in the order they are declared, so repoDir has to stand before repo,
  // which takes its path.
  test::TestRepository repo{repoDir.str()};
  std::string snapshotId;
  std::shared_ptr<ResticCredentialVault> vault = std::make_shared<ResticCredentialVault>();
  std::shared_ptr<test::FakeRuntimeLoader> loader;
  std::shared_ptr<test::FakeDriverService> service;
  MountEnvironment environment;
};

TEST_F(SnapshotMountSequence, MountsAndUnmountsThroughTheRuntime) {
  test::ScopedEnv threads("BRIMLOW_MOUNT_THREADS", "4");
  SnapshotMount controller(environment);
  const MountResult result = mountWith(controller, snapshotId);
  ASSERT_TRUE(result.ok) << result.errorText;
  EXPECT_EQ(result.driveLetter, u'S');
  EXPECT_EQ(result.mountFolder, mountDir.str() + "/base/S");
  EXPECT_TRUE(controller.isMounted());
  test::FakeRuntimeState& runtime = test::fakeRuntime();
  // One entry means that the first attempt, with no device name, succeeded. The trace log below
  // shows the same device as <default>.
  EXPECT_EQ(runtime.devices, std::vector<std::u16string>{u"<null>"});
  EXPECT_TRUE(runtime.usedMountPointEx);
  EXPECT_EQ(runtime.threadCounts, std::vector<uint32_t>{4});
  EXPECT_EQ(runtime.callbacks, &mount::mountInterface());
  ASSERT_EQ(runtime.live.size(), 1u);
  mount::MountContext* context = mount::findMountContext(*runtime.live.begin());
  ASSERT_NE(context, nullptr);
  // The two nodes are the root and a.txt, as in the trace line with nodes=2.
  EXPECT_EQ(context->nodes.size(), 2u);
  EXPECT_EQ(context->volumeLabel, u"Brimlow");

  controller.unmount();
  EXPECT_FALSE(controller.isMounted());
  // One stop and one delete show that the dispatcher was ended and the volume freed exactly once.
  EXPECT_EQ(runtime.stopped, 1);
  EXPECT_EQ(runtime.deleted, 1);
  expectNothingLeft(controller);
  const std::string log = traceLog();
  EXPECT_NE(log.find("INFO  Start mount stage: runtime ready, dispatcherThreads=4\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("INFO  Start mount stage: snapshot index ready, nodes=2\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO  Start mount success: drive=S: device=<default> dispatcherThreads=4"),
            std::string::npos);
  EXPECT_NE(log.find("INFO  Stop mount finished\n"), std::string::npos);

  // Nothing mounted: unmount does nothing and writes nothing.
  const size_t size = log.size();
  controller.unmount();
  EXPECT_EQ(traceLog().size(), size);
}

// Each row breaks one step of the mount and names the message for the user and the stage in the
// trace log. The rows share one fixture, so the loop rebuilds the fakes before a row and removes
// the folder and the log after it.
TEST_F(SnapshotMountSequence, EveryFailingStepLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;      // exact, or a prefix when it ends with "*"
    std::string traceLine;  // the ERROR line's stage
    std::string id;         // the snapshot to mount; empty: the good one
  };
  const std::string library = exeDir.str() + "/winfsp/libbrimlow-fsp.so";
  // The functions refer to the fixture's members and run after SetUp, so they change the fakes of
  // their own row. The "no device" row queues three failures because the service WinFsp.Disk gives
  // three device names to try: the default, the name itself and the name below \Device\.
  const std::vector<Case> cases = {
      {"runtime vanished", [&] { loader->vanishAfter = 3; },
       "WinFSP runtime not found (libbrimlow-fsp.so).", "libbrimlow-fsp.so not found", ""},
      {"load fails", [&] { loader->loadFails = true; }, "Failed to load WinFSP DLL: " + library,
       "dlopen failed for " + library, ""},
      {"missing export", [&] { loader->missingExports = {"FspFileSystemStopDispatcher"}; },
       "Missing WinFSP export: FspFileSystemStopDispatcher",
       "missing export FspFileSystemStopDispatcher", ""},
      {"no driver", [&] { service->states.clear(); },
       "WinFSP file-system driver service is not installed.*", "WinFSP driver service not found",
       ""},
      {"driver will not start",
       [&] {
         // A single stopped state together with a start error makes the start itself fail, so
         // there is nothing to wait for.
         service->states[u"WinFsp.Disk"] = {MountDriverService::kStopped};
         service->startError = 13;
       },
       "WinFSP driver service is present but could not be started: WinFsp.Disk\n"
       "StartServiceW failed for WinFsp.Disk, errno=13",
       "cannot start driver service WinFsp.Disk", ""},
      {"no password", [&] { vault = std::make_shared<ResticCredentialVault>(); },
       "Failed to retrieve repository password: Password not found for credential",
       "password retrieval error", ""},
      {"wrong password", [&] { vault->storePassword(repoDir.str(), u"wrong"); },
       "Failed to open repository: *", "repository open error", ""},
      {"unknown snapshot", [] {}, "Failed to list snapshot files: *", "build snapshot index",
       std::string(64, 'a')},
      {"no device",
       [] { test::fakeRuntime().createStatus.assign(3, fsp::STATUS_NO_SUCH_DEVICE); },
       "FspFileSystemCreate failed, status=0xC000000E\n"
       "Attempts: <default> -> 0xC000000E; WinFsp.Disk -> 0xC000000E; "
       "\\Device\\WinFsp.Disk -> 0xC000000E\n"
       "WinFSP device is unavailable. Confirm WinFSP driver service is running and device path "
       "is valid.",
       "FspFileSystemCreate status=0xC000000E attempts=<default> -> 0xC000000E", ""},
      {"folder in use",
       [&] {
         // Both levels are made private to the owner, as a mount folder has to be. The file x is
         // then the one reason for the refusal, and the message is "is not empty" and not one
         // about the mode.
         fs::create_directories(mountDir / "base/S");
         fs::permissions(mountDir / "base", fs::perms::owner_all);
         fs::permissions(mountDir / "base/S", fs::perms::owner_all);
         test::writeFile(mountDir / "base/S/x", "x");
       },
       "Mount folder " + mountDir.str() + "/base/S is not empty", "mount folder", ""},
      {"mount point refused",
       [] { test::fakeRuntime().setMountPointStatus = fsp::STATUS_ACCESS_DENIED; },
       "FspFileSystemSetMountPoint failed, status=0xC0000022", "SetMountPoint status=0xC0000022",
       ""},
      {"dispatcher fails",
       [] { test::fakeRuntime().startDispatcherStatus = fsp::STATUS_INSUFFICIENT_RESOURCES; },
       "FspFileSystemStartDispatcher failed, status=0xC000009A",
       "StartDispatcher status=0xC000009A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the row before did to the loader, the service and the vault. Without it the row
    // after "wrong password" would stop at the repository and never reach the unknown snapshot.
    SetUp();
    // Has to follow SetUp, which would overwrite the change, and to precede the mount that is
    // meant to fail.
    c.arrange();
    SnapshotMount controller(environment);
    const MountResult result = mountWith(controller, c.id.empty() ? snapshotId : c.id);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.driveLetter, 0);
    EXPECT_TRUE(result.mountFolder.empty());
    if (!c.error.empty() && c.error.back() == '*') {
      // Searching backwards from position 0 can match at the very start alone, so this is a test
      // for a prefix; the part behind it comes from other layers and is left open.
      EXPECT_EQ(result.errorText.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << result.errorText;
    } else {
      EXPECT_EQ(result.errorText, c.error);
    }
    expectNothingLeft(controller);
    const std::string log = traceLog();
    EXPECT_NE(log.find("ERROR Start mount failed: " + c.traceLine), std::string::npos) << log;
    // The file x of the "folder in use" row would make the later rows fail at the mount folder
    // too.
    fs::remove_all(mountDir / "base");
    // Without this an ERROR line of an earlier row could satisfy the search of a later one.
    fs::remove(traceDir / mount::kMountTraceFileName);
  }
}

// Here the library is missing from the start, so the mount ends before a load and before the log
// is touched. In the "runtime vanished" row above it is found at first and then lost, which does
// leave an ERROR line.
TEST_F(SnapshotMountSequence, NoRuntimeAnywhereIsReportedWithoutATraceLine) {
  loader->files.clear();
  SnapshotMount controller(environment);
  const MountResult result = mountWith(controller, snapshotId);
  EXPECT_EQ(result.errorText, "WinFSP is not available");
  EXPECT_EQ(loader->loads, 0);
  EXPECT_EQ(traceLog(), "");
}

TEST_F(SnapshotMountSequence, ANewMountTakesTheOldOneDownFirst) {
  SnapshotMount controller(environment);
  ASSERT_TRUE(mountWith(controller, snapshotId).ok);
  test::FakeRuntimeState& runtime = test::fakeRuntime();
  // Kept as a key for the registry lookup below; the volume behind it is deleted by then.
  fsp::FSP_FILE_SYSTEM* first = *runtime.live.begin();

  // Starting the dispatcher comes after the volume is created, so the failed second mount has a
  // volume of its own to delete. The old volume is gone by then and does not come back.
  runtime.startDispatcherStatus = fsp::STATUS_UNSUCCESSFUL;
  const MountResult second = mountWith(controller, snapshotId);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(runtime.deleted, 2) << "the first volume and the failed second one";
  EXPECT_EQ(mount::findMountContext(first), nullptr);
  expectNothingLeft(controller);

  // The same controller has to be usable again after a failed mount.
  runtime.startDispatcherStatus = fsp::STATUS_SUCCESS;
  ASSERT_TRUE(mountWith(controller, snapshotId).ok);
  EXPECT_TRUE(controller.isMounted());
}

TEST_F(SnapshotMountSequence, AVolumeUnmountedFromOutsideEndsTheSession) {
  SnapshotMount controller(environment);
  ASSERT_TRUE(mountWith(controller, snapshotId).ok);
  test::FakeRuntimeState& runtime = test::fakeRuntime();
  // Plays the runtime's part and reports the end of the dispatcher. The test never calls unmount,
  // yet the volume has to be deleted and the runtime unloaded.
  runtime.callbacks->DispatcherStopped(*runtime.live.begin(), false);
  EXPECT_FALSE(controller.isMounted());
  EXPECT_EQ(runtime.deleted, 1);
  expectNothingLeft(controller);
}

TEST_F(SnapshotMountSequence, ARuntimeFileThatIsNoLibraryFailsToLoad) {
  // The system loader looks at the disk, where the fake one consults its list, so a real file is
  // needed. The message has to be the one that the fake loader's failure gives.
  environment.loader = MountEnvironment::system().loader;
  fs::create_directories(exeDir / "winfsp");
  test::writeFile(exeDir / "winfsp/libbrimlow-fsp.so", "not a library");
  SnapshotMount controller(environment);
  const MountResult result = mountWith(controller, snapshotId);
  EXPECT_EQ(result.errorText, "Failed to load WinFSP DLL: " + exeDir.str() + "/winfsp/libbrimlow-fsp.so");
}

}  // namespace
}  // namespace brimlow
