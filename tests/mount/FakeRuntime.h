#pragma once
// A runtime library and driver service that exist only in the test process: the controller's
// whole mount sequence runs against them, with any step made to fail. One fake at a time (the
// runtime's functions are plain function pointers, so their state is process-wide).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mount/FspInterface.h"
#include "mount/MountEnvironment.h"

namespace brimlow::test {

struct FakeRuntimeState {
  // What the runtime answers.
  std::vector<fsp::NTSTATUS> createStatus;  // per device candidate; past the end: success
  fsp::NTSTATUS setMountPointStatus = fsp::STATUS_SUCCESS;
  fsp::NTSTATUS startDispatcherStatus = fsp::STATUS_SUCCESS;
  // What it was asked.
  std::vector<std::u16string> devices;
  std::vector<std::u16string> mountPoints;
  std::vector<uint32_t> threadCounts;
  bool usedMountPointEx = false;
  int created = 0;
  int stopped = 0;
  int deleted = 0;
  // The file systems created and not deleted yet.
  std::set<fsp::FSP_FILE_SYSTEM*> live;
  const fsp::FSP_FILE_SYSTEM_INTERFACE* callbacks = nullptr;
};

// The state of the current fake, reset by each FakeRuntimeLoader.
FakeRuntimeState& fakeRuntime();

class FakeRuntimeLoader : public MountRuntimeLoader {
 public:
  FakeRuntimeLoader();
  bool isFile(const std::string& path) override;
  void* load(const std::string& path, std::string* error) override;
  void* symbol(void* module, const char* name) override;
  void unload(void* module) override;

  // Paths that exist; `vanishAfter` makes them disappear after that many checks.
  std::set<std::string> files;
  std::optional<int> vanishAfter;
  bool loadFails = false;
  std::set<std::string> missingExports;
  int loads = 0;
  int unloads = 0;
  int checks = 0;
};

class FakeDriverService : public MountDriverService {
 public:
  std::optional<uint32_t> queryState(const std::u16string& name) override;
  uint32_t start(const std::u16string& name) override;
  std::vector<DriverServiceKey> serviceKeys() override { return keys; }
  void pause(std::chrono::milliseconds) override { ++pauses; }

  // Service name -> the states its queries answer, in turn (the last one repeats).
  std::map<std::u16string, std::vector<uint32_t>> states;
  uint32_t startError = 0;
  std::vector<DriverServiceKey> keys;
  int starts = 0;
  int pauses = 0;
  std::map<std::u16string, size_t> queries;
};

}  // namespace brimlow::test
