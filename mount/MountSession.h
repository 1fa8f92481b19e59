#pragma once
// One mount, owned by the controller from a successful mount sequence until unmount: the loaded
// runtime, the file system it created and the mount's context. Not thread-safe: only the
// controller, under its mutex, touches it; the dispatcher threads reach the context through the
// file-system registry instead.

#include <memory>
#include <string>

#include "mount/FspInterface.h"
#include "mount/MountContext.h"
#include "mount/MountEnvironment.h"

namespace brimlow {

class MountSession {
 public:
  MountSession() = default;
  ~MountSession() { stopMount(); }
  MountSession(const MountSession&) = delete;
  MountSession& operator=(const MountSession&) = delete;

  // Takes the file system down (registry entry first, then the dispatcher, then the file
  // system and its handles), destroys the context, unloads the runtime and resets every field.
  void stopMount();

  bool mounted = false;
  char16_t driveLetter = 0;
  void* module = nullptr;
  // The loader that loaded `module`, to unload it with.
  std::shared_ptr<MountRuntimeLoader> loader;
  std::string snapshotId;
  std::string repositoryPath;
  std::string subPath;
  std::string mountFolder;
  fsp::FSP_FILE_SYSTEM* fileSystem = nullptr;
  std::unique_ptr<mount::MountContext> context;
};

}  // namespace brimlow
