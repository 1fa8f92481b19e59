/*
 * Locates the runtime library on disk, fills a RuntimeApi with its functions, picks the driver
 * service and gets it running, and lists the device names to try. The library path comes from a
 * file test on fixed candidates, and the module handle that symbols are resolved from is passed in
 * by the caller. The service name found here is meant to feed both the start step and the device
 * list. Nothing is kept between calls: system access goes through the environment, loader and
 * service objects passed in, and results go to return values and out-parameters.
 */
#include "mount/WinFspRuntime.h"

#include <algorithm>

#include "mount/MountText.h"

namespace brimlow::mount {
namespace {

#ifndef BRIMLOW_SYSTEM_LIBDIR
// A build can define this macro itself to name another folder; the value here applies only when it
// has not.
#define BRIMLOW_SYSTEM_LIBDIR "/usr/local/lib"
#endif

// The slot is written even when the lookup fails, so a missing optional function leaves a null
// pointer that callers must test before calling. `missingName` is touched only for a required one.
template <typename Fn>
bool resolveOne(MountRuntimeLoader& loader, void* module, const char* name, Fn* slot,
                bool required, std::string* missingName) {
  *slot = reinterpret_cast<Fn>(loader.symbol(module, name));
  if (*slot == nullptr && required) {
    *missingName = name;
    return false;
  }
  return true;
}

bool contains(const std::u16string& text, const std::u16string& part) {
  return text.find(part) != std::u16string::npos;
}

}  // namespace

std::vector<std::string> runtimeLibraryCandidates(const std::string& executableFolder) {
  const std::string file = fsp::kRuntimeLibraryName;
  return {executableFolder + "/libs/winfsp/" + file, executableFolder + "/winfsp/" + file,
          std::string(BRIMLOW_SYSTEM_LIBDIR) + "/" + file};
}

std::string locateWinFspDll(const MountEnvironment& environment) {
  // Without a directory callback the search is relative to the current folder, starting at
  // "./libs/winfsp/".
  const std::string folder =
      environment.executableDirectory ? environment.executableDirectory() : std::string(".");
  for (const std::string& candidate : runtimeLibraryCandidates(folder)) {
    if (environment.loader->isFile(candidate)) return candidate;
  }
  return {};
}

bool resolveWinFspExports(MountRuntimeLoader& loader, void* module, RuntimeApi* api,
                          std::string* missingName) {
  missingName->clear();
  // The && chain stops at the first missing required function, so the slots after it keep their
  // former values and `api` is complete only when this returns true.
  return resolveOne(loader, module, "FspFileSystemCreate", &api->create, true, missingName) &&
         resolveOne(loader, module, "FspFileSystemSetMountPoint", &api->setMountPoint, true,
                    missingName) &&
         resolveOne(loader, module, "FspFileSystemSetMountPointEx", &api->setMountPointEx,
                    false, missingName) &&
         resolveOne(loader, module, "FspFileSystemStartDispatcher", &api->startDispatcher, true,
                    missingName) &&
         resolveOne(loader, module, "FspFileSystemStopDispatcher", &api->stopDispatcher, true,
                    missingName) &&
         resolveOne(loader, module, "FspFileSystemDelete", &api->deleteFileSystem, true,
                    missingName) &&
         resolveOne(loader, module, "FspFileSystemAddDirInfo", &api->addDirInfo, true,
                    missingName) &&
         resolveOne(loader, module, "FspFileSystemAcquireDirectoryBuffer",
                    &api->acquireDirectoryBuffer, true, missingName) &&
         resolveOne(loader, module, "FspFileSystemFillDirectoryBuffer",
                    &api->fillDirectoryBuffer, true, missingName) &&
         resolveOne(loader, module, "FspFileSystemReadDirectoryBuffer",
                    &api->readDirectoryBuffer, true, missingName) &&
         resolveOne(loader, module, "FspFileSystemReleaseDirectoryBuffer",
                    &api->releaseDirectoryBuffer, true, missingName) &&
         resolveOne(loader, module, "FspFileSystemDeleteDirectoryBuffer",
                    &api->deleteDirectoryBuffer, true, missingName);
}

bool findWinFspServiceName(MountDriverService& service, std::u16string* name) {
  if (service.queryState(u"WinFsp.Disk")) {
    *name = u"WinFsp.Disk";
    return true;
  }
  for (const DriverServiceKey& key : service.serviceKeys()) {
    // A name shorter than six characters compares unequal, so it is skipped as well.
    if (key.name.compare(0, 6, u"WinFsp") != 0) continue;
    // Type and image path are optional; an entry lacking either cannot be identified and is passed
    // over.
    if (!key.type || (*key.type != 1 && *key.type != 2) || !key.imagePath) continue;
    // A substring test, so the folders before the file name do not matter. Both names are needed,
    // as "winfsp-x64.sys" does not contain "winfsp.sys".
    if (contains(*key.imagePath, u"winfsp-x64.sys") || contains(*key.imagePath, u"winfsp.sys")) {
      *name = key.name;
      return true;
    }
  }
  return false;
}

bool ensureWinFspServiceRunning(MountDriverService& service, const std::u16string& serviceName,
                                std::string* detail) {
  detail->clear();
  const std::string name = wideToUtf8(serviceName);
  if (serviceName.empty()) {
    *detail = "Invalid WinFSP driver service name.";
    return false;
  }
  std::optional<uint32_t> state = service.queryState(serviceName);
  if (!state) {
    *detail = "Failed to query service state: " + name;
    return false;
  }
  if (*state == MountDriverService::kRunning) return true;
  const uint32_t startError = service.start(serviceName);
  // The service may have come up between the query and the start, so "already running" goes on to
  // the wait like a success.
  if (startError != 0 && startError != MountDriverService::kAlreadyRunning) {
    *detail = "StartServiceW failed for " + name + ", errno=" + std::to_string(startError);
    return false;
  }
  for (int round = 0; round < 50; ++round) {
    state = service.queryState(serviceName);
    if (!state) break;
    if (*state == MountDriverService::kRunning) return true;
    // Only the two pending states are worth waiting for; any other, or a failed query, ends the
    // wait early with the same text as a timeout.
    if (*state != MountDriverService::kStartPending &&
        *state != MountDriverService::kContinuePending) {
      break;
    }
    service.pause(std::chrono::milliseconds(100));
  }
  *detail = "WinFSP driver service is not running after start attempt: " + name;
  return false;
}

std::vector<std::u16string> winFspDeviceCandidates(const std::u16string& serviceName) {
  std::vector<std::u16string> names = {u"", u"WinFsp.Disk", u"\\Device\\WinFsp.Disk"};
  if (!serviceName.empty()) {
    names.push_back(serviceName);
    names.push_back(u"\\Device\\" + serviceName);
    // A name without a known suffix is also tried with ".Disk". "WinFsp" yields seven names, of
    // which the last two repeat the fixed ones, leaving five; "WinFsp.Disk" leaves just the three
    // fixed ones.
    if (!contains(serviceName, u".Disk") && !contains(serviceName, u".Net") &&
        !contains(serviceName, u".Mup")) {
      names.push_back(serviceName + u".Disk");
      names.push_back(u"\\Device\\" + serviceName + u".Disk");
    }
  }
  std::vector<std::u16string> unique;
  for (std::u16string& name : names) {
    // A linear search keeps each name at its first position, which preserves the order of
    // preference.
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) {
      unique.push_back(std::move(name));
    }
  }
  return unique;
}

}  // namespace brimlow::mount
