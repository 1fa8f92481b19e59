#pragma once
// Finding and loading the file-system runtime, resolving its functions, and making sure its
// kernel driver is there: the steps the mount sequence runs, in this order, on its own thread.
// Each reports through its result and texts only; the controller turns them into error texts
// and trace lines.

#include <string>
#include <vector>

#include "mount/MountContext.h"
#include "mount/MountEnvironment.h"

namespace brimlow::mount {

// The runtime's library in the places the program looks, in order: the executable's folder +
// "/libs/winfsp/", + "/winfsp/", then the system library folder. There is no bare-name
// candidate: it would load whatever library the current folder holds.
std::vector<std::string> runtimeLibraryCandidates(const std::string& executableFolder);

// The first candidate that is a file (a directory of that name is passed over); "" when none.
std::string locateWinFspDll(const MountEnvironment& environment);

// Resolves the twelve functions into `api` in table order. Only FspFileSystemSetMountPointEx
// may be missing; at the first other missing name returns false with that name.
bool resolveWinFspExports(MountRuntimeLoader& loader, void* module, RuntimeApi* api,
                          std::string* missingName);

// The driver's service name: "WinFsp.Disk" when the service can be queried, else the first
// installed driver entry named "WinFsp..." of type 1 or 2 whose image is the runtime's driver.
bool findWinFspServiceName(MountDriverService& service, std::u16string* name);

// Starts the service when it is not running and waits up to 50 x 100 ms for it.
bool ensureWinFspServiceRunning(MountDriverService& service, const std::u16string& serviceName,
                                std::string* detail);

// The device names to try, in order, without repeats; "" is the runtime's default device.
std::vector<std::u16string> winFspDeviceCandidates(const std::u16string& serviceName);

}  // namespace brimlow::mount
