/*
 * Checks the steps that come before a volume exists: finding the runtime library, resolving its
 * exports, finding and starting the driver service, and listing the device names to try. The rules
 * for thread count, volume parameters and mount folder follow. Loader and driver service are fakes
 * where a failure has to be staged, while library lookup and mount folder work on real temporary
 * folders. The functions return a bool or a plain value, and several give the reason for a failure
 * through an output string.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "mount/MountSequence.h"
#include "mount/WinFspRuntime.h"
#include "tests/mount/FakeRuntime.h"
#include "tests/support/TestSupport.h"

namespace brimlow::mount {
namespace {

namespace fs = std::filesystem;

TEST(WinFspRuntime, LooksInTheProgramsFoldersFirstAndPassesOverDirectories) {
  test::TempDir dir;
  MountEnvironment environment = MountEnvironment::system();
  environment.executableDirectory = [&] { return dir.str(); };
  const std::vector<std::string> candidates = runtimeLibraryCandidates(dir.str());
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], dir.str() + "/libs/winfsp/libbrimlow-fsp.so");
  EXPECT_EQ(candidates[1], dir.str() + "/winfsp/libbrimlow-fsp.so");
  // Just the file name of the last candidate is fixed here; its folder is left open.
  EXPECT_EQ(candidates[2].rfind('/'), candidates[2].size() - std::string("/libbrimlow-fsp.so").size());

  // The first candidate exists but is no regular file, so the search has to go on to the second.
  fs::create_directories(dir / "libs/winfsp/libbrimlow-fsp.so");  // a directory of that name
  fs::create_directories(dir / "winfsp");
  test::writeFile(dir / "winfsp/libbrimlow-fsp.so", "x");
  EXPECT_EQ(locateWinFspDll(environment), candidates[1]);
  fs::remove(dir / "libs/winfsp/libbrimlow-fsp.so");
  // With two usable files the order of the candidates decides, and the libs folder wins.
  test::writeFile(dir / "libs/winfsp/libbrimlow-fsp.so", "x");
  EXPECT_EQ(locateWinFspDll(environment), candidates[0]);
}

TEST(WinFspRuntime, ResolvesEveryExportButTheOptionalOne) {
  test::FakeRuntimeLoader loader;
  RuntimeApi api;
  std::string missing;
  // Without this export the resolving still succeeds and its pointer stays null, so callers have
  // to test it before use.
  loader.missingExports = {"FspFileSystemSetMountPointEx"};
  EXPECT_TRUE(resolveWinFspExports(loader, &loader, &api, &missing));
  EXPECT_EQ(api.setMountPointEx, nullptr);
  EXPECT_NE(api.deleteDirectoryBuffer, nullptr);

  // Never called, still required.
  loader.missingExports = {"FspFileSystemReadDirectoryBuffer"};
  // Starts from an empty table, because pointers left by the first call would hide which entries
  // the failed call filled.
  api = RuntimeApi();
  EXPECT_FALSE(resolveWinFspExports(loader, &loader, &api, &missing));
  EXPECT_EQ(missing, "FspFileSystemReadDirectoryBuffer");
  EXPECT_EQ(api.releaseDirectoryBuffer, nullptr) << "entries after the missing one stay empty";
}

TEST(WinFspRuntime, FindsTheDriverServiceByQueryOrByItsInstalledEntry) {
  test::FakeDriverService service;
  std::u16string name;
  EXPECT_FALSE(findWinFspServiceName(service, &name));
  // The first three entries each miss one condition. The last one passes with a folder in front of
  // its image name, so the file name is what counts.
  service.keys = {{u"winfsp", 2, u"C:\\winfsp-x64.sys"},        // wrong case
                  {u"WinFsp+1.0", 3, u"winfsp-x64.sys"},         // not a driver
                  {u"WinFsp+1.5", 2, std::nullopt},              // no image
                  {u"WinFsp+2.0", 2, u"\\drivers\\winfsp-x64.sys"}};
  ASSERT_TRUE(findWinFspServiceName(service, &name));
  EXPECT_EQ(name, u"WinFsp+2.0");
  // A service that answers to the fixed name is preferred to the installed entries, even when it
  // is stopped; starting it is a separate step.
  service.states[u"WinFsp.Disk"] = {MountDriverService::kStopped};
  ASSERT_TRUE(findWinFspServiceName(service, &name));
  EXPECT_EQ(name, u"WinFsp.Disk");
}

TEST(WinFspRuntime, StartsAStoppedServiceAndWaitsForIt) {
  using S = MountDriverService;
  struct Case {
    std::vector<uint32_t> states;
    uint32_t startError;
    bool ok;
    std::string detail;
    int starts;
  };
  const std::string late = "WinFSP driver service is not running after start attempt: WinFsp.Disk";
  // The states are the answers to successive queries. A start refused with kAlreadyRunning is no
  // failure as long as a later query says running. With no states the first query fails, and no
  // start is tried.
  const std::vector<Case> cases = {
      {{S::kRunning}, 0, true, "", 0},
      {{S::kStopped, S::kStartPending, S::kRunning}, 0, true, "", 1},
      {{S::kStopped, S::kRunning}, S::kAlreadyRunning, true, "", 1},
      {{S::kStopped, S::kStartPending}, 0, false, late, 1},
      {{S::kStopped, S::kStopped}, 0, false, late, 1},
      {{S::kStopped}, 13, false, "StartServiceW failed for WinFsp.Disk, errno=13", 1},
      {{}, 0, false, "Failed to query service state: WinFsp.Disk", 0},
  };
  for (const Case& c : cases) {
    test::FakeDriverService service;
    if (!c.states.empty()) service.states[u"WinFsp.Disk"] = c.states;
    service.startError = c.startError;
    std::string detail;
    EXPECT_EQ(ensureWinFspServiceRunning(service, u"WinFsp.Disk", &detail), c.ok) << detail;
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(service.starts, c.starts);
    // A service that stays pending is polled for 50 pauses before the attempt is given up.
    if (c.detail == late && c.states.back() == S::kStartPending) {
      EXPECT_EQ(service.pauses, 50);
    }
  }
  test::FakeDriverService service;
  std::string detail;
  // An empty name is refused with a message of its own.
  EXPECT_FALSE(ensureWinFspServiceRunning(service, u"", &detail));
  EXPECT_EQ(detail, "Invalid WinFSP driver service name.");
}

TEST(WinFspRuntime, ListsDeviceCandidatesWithoutRepeats) {
  // The empty entry stands for the default device and comes first. The service's own name equals
  // the fixed one here, so its forms are not listed twice.
  EXPECT_EQ(winFspDeviceCandidates(u"WinFsp.Disk"),
            (std::vector<std::u16string>{u"", u"WinFsp.Disk", u"\\Device\\WinFsp.Disk"}));
  EXPECT_EQ(winFspDeviceCandidates(u"WinFsp+2.0"),
            (std::vector<std::u16string>{u"", u"WinFsp.Disk", u"\\Device\\WinFsp.Disk",
                                         u"WinFsp+2.0", u"\\Device\\WinFsp+2.0",
                                         u"WinFsp+2.0.Disk", u"\\Device\\WinFsp+2.0.Disk"}));
  // Five is two fewer than for WinFsp+2.0, whose list also holds two .Disk forms of its name.
  EXPECT_EQ(winFspDeviceCandidates(u"X.Net").size(), 5u);
}

TEST(MountSequenceRules, ReadsTheDispatcherThreadCount) {
  // Whole numbers from 1 to 64 count, and anything else gives 1 and no error. Leading blanks and a
  // plus sign are allowed, trailing characters are not. Text of 15 characters is still read, while
  // 16 are refused even though the value would be 8.
  const std::vector<std::pair<std::optional<std::string>, uint32_t>> cases = {
      {"8", 8},   {" 8", 8},  {"+8", 8},   {"\t+64", 64}, {"1", 1},  {"0", 1},
      {"65", 1},  {"4x", 1},  {"", 1},     {"+", 1},      {"-4", 1}, {"8 ", 1},
      {"000000000000008", 8}, {"0000000000000008", 1},    {std::nullopt, 1},
      {"99999999999", 1},
  };
  for (const auto& [value, threads] : cases) {
    EXPECT_EQ(parseDispatcherThreads(value), threads) << value.value_or("<unset>");
  }
}

TEST(MountSequenceRules, FormatsStatusesAndVolumeParameters) {
  EXPECT_EQ(formatNtStatus(fsp::STATUS_NO_SUCH_DEVICE), "0xC000000E");
  EXPECT_EQ(formatNtStatus(0), "0x00000000");
  const fsp::FSP_FSCTL_VOLUME_PARAMS params = makeVolumeParams();
  EXPECT_EQ(params.Version, 504);
  EXPECT_EQ(params.SectorSize, 4096);
  EXPECT_EQ(params.MaxComponentLength, 255);
  EXPECT_EQ(params.FileInfoTimeout, 1000u);
  EXPECT_EQ(params.Flags, 0x20Eu);
  // Building the string from the array reads up to the first zero, so this also needs the name to
  // be terminated.
  EXPECT_EQ(std::u16string(params.FileSystemName), u"ResticVFS");
  EXPECT_EQ(params.Prefix[0], 0);
}

TEST(MountSequenceRules, AcceptsOnlyAnEmptyPrivateMountFolder) {
  test::TempDir dir;
  const std::string base = dir.str() + "/base";
  std::string error;
  // Creates both levels, and each has to end up with mode 0700 exactly.
  ASSERT_TRUE(prepareMountFolder(base + "/S", &error)) << error;
  EXPECT_EQ(fs::status(base).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(base + "/S").permissions(), fs::perms::owner_all);

  test::writeFile(base + "/S/file", "x");
  EXPECT_FALSE(prepareMountFolder(base + "/S", &error));
  EXPECT_NE(error.find("is not empty"), std::string::npos) << error;
  // With the file gone, the mode set next is the only reason left to refuse the folder.
  fs::remove(base + "/S/file");

  // One extra read bit for the group is enough; an existing folder is refused and not corrected.
  fs::permissions(base + "/S", fs::perms::owner_all | fs::perms::group_read);
  EXPECT_FALSE(prepareMountFolder(base + "/S", &error));
  EXPECT_NE(error.find("mode 0700"), std::string::npos) << error;

  fs::create_directories(dir / "elsewhere");
  // The link leads to a real directory and is still refused, so the check looks at the link itself
  // and does not follow it.
  fs::create_directory_symlink(dir / "elsewhere", base + "/L");
  EXPECT_FALSE(prepareMountFolder(base + "/L", &error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
  EXPECT_FALSE(prepareMountFolder("relative/S", &error));
}

}  // namespace
}  // namespace brimlow::mount
