/*
 * Plays the file-system runtime and its driver service inside the test process, answering with
 * preset results and recording what was asked. The loader hands out a module pointer and looks
 * names up in a table of plain functions, which the code under test then calls as if they came
 * from a real library. Those functions have no object to belong to, so they share one process-wide
 * state that tests reach through fakeRuntime(). Constructing a loader resets that state, so a test
 * must set its answers after creating the loader.
 */
#include "tests/mount/FakeRuntime.h"

namespace brimlow::test {
namespace {

using namespace fsp;

FakeRuntimeState state;
// Its address is the module handle that a successful load returns.
char fakeModule = 0;
// Storage the fake's file-system pointers point into (the type is opaque to the mount).
char fakeVolumes[64];

// Records the device before deciding the result, so failed attempts show up too. With createStatus
// holding one negative value, the first device fails with it and the second succeeds, being past
// the end of the list.
NTSTATUS fakeCreate(const char16_t* device, const FSP_FSCTL_VOLUME_PARAMS*,
                    const FSP_FILE_SYSTEM_INTERFACE* callbacks, FSP_FILE_SYSTEM** fileSystem) {
  const size_t attempt = state.devices.size();
  state.devices.push_back(device == nullptr ? u"<null>" : device);
  state.callbacks = callbacks;
  if (attempt < state.createStatus.size() && state.createStatus[attempt] < 0) {
    return state.createStatus[attempt];
  }
  *fileSystem = reinterpret_cast<FSP_FILE_SYSTEM*>(&fakeVolumes[state.created++ % 64]);
  state.live.insert(*fileSystem);
  return STATUS_SUCCESS;
}
NTSTATUS fakeSetMountPoint(FSP_FILE_SYSTEM*, const char16_t* mountPoint) {
  state.mountPoints.push_back(mountPoint);
  return state.setMountPointStatus;
}
NTSTATUS fakeSetMountPointEx(FSP_FILE_SYSTEM* fs, const char16_t* mountPoint, const void*) {
  state.usedMountPointEx = true;
  return fakeSetMountPoint(fs, mountPoint);
}
NTSTATUS fakeStartDispatcher(FSP_FILE_SYSTEM*, uint32_t threads) {
  state.threadCounts.push_back(threads);
  return state.startDispatcherStatus;
}
void fakeStopDispatcher(FSP_FILE_SYSTEM*) { ++state.stopped; }
// Takes the file system out of the live set, so whatever is left there was created and not
// deleted.
void fakeDelete(FSP_FILE_SYSTEM* fs) {
  ++state.deleted;
  state.live.erase(fs);
}
bool fakeAddDirInfo(FSP_FSCTL_DIR_INFO*, void*, uint32_t, uint32_t*) { return false; }
bool fakeAcquire(void**, bool, NTSTATUS*) { return false; }
bool fakeFill(void**, FSP_FSCTL_DIR_INFO*, NTSTATUS*) { return false; }
void fakeReadBuffer(void**, const char16_t*, void*, uint32_t, uint32_t*) {}
void fakeBuffer(void**) {}

const std::map<std::string, void*>& exports() {
  static const std::map<std::string, void*> table = {
      {"FspFileSystemCreate", reinterpret_cast<void*>(fakeCreate)},
      {"FspFileSystemSetMountPoint", reinterpret_cast<void*>(fakeSetMountPoint)},
      {"FspFileSystemSetMountPointEx", reinterpret_cast<void*>(fakeSetMountPointEx)},
      {"FspFileSystemStartDispatcher", reinterpret_cast<void*>(fakeStartDispatcher)},
      {"FspFileSystemStopDispatcher", reinterpret_cast<void*>(fakeStopDispatcher)},
      {"FspFileSystemDelete", reinterpret_cast<void*>(fakeDelete)},
      {"FspFileSystemAddDirInfo", reinterpret_cast<void*>(fakeAddDirInfo)},
      {"FspFileSystemAcquireDirectoryBuffer", reinterpret_cast<void*>(fakeAcquire)},
      {"FspFileSystemFillDirectoryBuffer", reinterpret_cast<void*>(fakeFill)},
      {"FspFileSystemReadDirectoryBuffer", reinterpret_cast<void*>(fakeReadBuffer)},
      {"FspFileSystemReleaseDirectoryBuffer", reinterpret_cast<void*>(fakeBuffer)},
      {"FspFileSystemDeleteDirectoryBuffer", reinterpret_cast<void*>(fakeBuffer)},
  };
  return table;
}

}  // namespace

FakeRuntimeState& fakeRuntime() { return state; }

FakeRuntimeLoader::FakeRuntimeLoader() { state = FakeRuntimeState(); }

// With vanishAfter at 2, the first two checks answer from the set of files and the third and later
// ones say no.
bool FakeRuntimeLoader::isFile(const std::string& path) {
  ++checks;
  if (vanishAfter && checks > *vanishAfter) return false;
  return files.count(path) != 0;
}

void* FakeRuntimeLoader::load(const std::string& path, std::string* error) {
  if (loadFails || files.count(path) == 0) {
    *error = "fake: cannot load " + path;
    return nullptr;
  }
  ++loads;
  return &fakeModule;
}

void* FakeRuntimeLoader::symbol(void*, const char* name) {
  if (missingExports.count(name) != 0) return nullptr;
  auto it = exports().find(name);
  return it == exports().end() ? nullptr : it->second;
}

void FakeRuntimeLoader::unload(void*) { ++unloads; }

// States answer in turn and the last one repeats: with two states, the second and later queries
// get the second. The test for an empty list also keeps size() - 1 from wrapping around.
std::optional<uint32_t> FakeDriverService::queryState(const std::u16string& name) {
  auto it = states.find(name);
  if (it == states.end() || it->second.empty()) return std::nullopt;
  const size_t turn = queries[name]++;
  return it->second[std::min(turn, it->second.size() - 1)];
}

uint32_t FakeDriverService::start(const std::u16string&) {
  ++starts;
  return startError;
}

}  // namespace brimlow::test
