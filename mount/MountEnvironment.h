#pragma once
// What the mount sequence reaches outside the process, behind small interfaces so that tests can
// run every step and every failure of it: the file-system runtime library (found, loaded and
// resolved at run time), the kernel driver the runtime needs, the program's folder and the
// folder a drive letter stands for. `MountEnvironment::system()` gives the real ones.
//
// Thread safety: the controller calls these only on its mounting thread, one call at a time;
// implementations need no locking of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimlow {

// Loads the runtime library. A module is an opaque handle; null means "not loaded".
class MountRuntimeLoader {
 public:
  virtual ~MountRuntimeLoader() = default;
  // The path names a file that is not a directory.
  virtual bool isFile(const std::string& path) = 0;
  // Loads the library at `path`; null with the loader's text in `error` when it cannot.
  virtual void* load(const std::string& path, std::string* error) = 0;
  // An exported function of a loaded module, or null when it has none by that name.
  virtual void* symbol(void* module, const char* name) = 0;
  virtual void unload(void* module) = 0;
};

// One entry of the system's list of installed drivers, as far as it could be read.
struct DriverServiceKey {
  std::u16string name;
  std::optional<uint32_t> type;           // the driver kind; absent when not a number
  std::optional<std::u16string> imagePath;  // the driver's file; absent when not text
};

// The kernel driver the runtime needs, seen as a service that is installed, stopped or running.
class MountDriverService {
 public:
  static constexpr uint32_t kStopped = 1;
  static constexpr uint32_t kStartPending = 2;
  static constexpr uint32_t kRunning = 4;
  static constexpr uint32_t kContinuePending = 5;
  static constexpr uint32_t kAlreadyRunning = 1056;

  virtual ~MountDriverService() = default;
  // The service's state, or nothing when no such service can be queried.
  virtual std::optional<uint32_t> queryState(const std::u16string& name) = 0;
  // Asks the service to start: 0 when asked, else the system's error number.
  virtual uint32_t start(const std::u16string& name) = 0;
  // Every installed driver entry, in the system's order.
  virtual std::vector<DriverServiceKey> serviceKeys() = 0;
  // Waits between two state queries while a start is pending.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

struct MountEnvironment {
  std::shared_ptr<MountRuntimeLoader> loader;
  std::shared_ptr<MountDriverService> driverService;
  // The running program's folder (UTF-8), where the runtime is looked for first.
  std::function<std::string()> executableDirectory;
  // The folder a drive letter stands for (UTF-8).
  std::function<std::string(char16_t driveLetter)> mountFolder;

  // dlopen for the runtime, the FUSE device for the driver, /proc/self/exe for the program's
  // folder and $XDG_RUNTIME_DIR/brimlow/<letter> (else /tmp/brimlow-<uid>/<letter>).
  static MountEnvironment system();
};

}  // namespace brimlow
