#include "mount/SnapshotMount.h"

#include "core/Encoding.h"
#include "core/ResticCredentialVault.h"
#include "core/SecretWipe.h"
#include "mount/MountCallbacks.h"
#include "mount/MountSequence.h"
#include "mount/MountSession.h"
#include "mount/MountText.h"
#include "mount/MountTrace.h"
#include "mount/SnapshotNodeIndex.h"
#include "mount/WinFspRuntime.h"
#include "platform/System.h"

namespace brimlow {
namespace {

using mount::kErrorLevel;
using mount::kInfoLevel;
using mount::mountTrace;
using mount::replaceLineBreaks;

// Enough for a few chunks of the largest size (8 MiB) per reader.
constexpr uint64_t kMountBlobCacheBudget = 33554432;  // 32 MiB
// What the open files together may keep decoded ahead of their readers.
constexpr uint64_t kMountReadAheadBudget = 33554432;  // 32 MiB
// The decode buffers that the cache and the open files let go of, kept for the next chunks read:
// a mount that serves a stream of reads decodes into memory it already has.
constexpr uint64_t kMountRecycledBufferBudget = 33554432;  // 32 MiB

// Everything one run of the mount sequence needs besides its arguments.
struct MountRequest {
  const RepositoryConfig& config;
  const std::shared_ptr<ResticCredentialVault>& vault;
  const std::string& snapshotId;
  char16_t driveLetter;
  const std::string& subPath;
  const std::u16string& volumeLabel;
};

// A failed step: the user's text and the trace log's ERROR line.
bool fail(std::string* error, std::string text, const std::string& traceLine) {
  *error = std::move(text);
  mountTrace(kErrorLevel, "Start mount failed: " + replaceLineBreaks(traceLine));
  return false;
}

// Runs the mount sequence; on success `session` holds the mounted volume, on failure nothing
// is left behind (the context, with its repository, is destroyed on every return, the runtime
// unloaded, the registry entry removed) and `error` says why.
bool startMount(const MountEnvironment& environment, const MountRequest& request,
                MountSession* session, std::string* error) {
  session->stopMount();
  error->clear();
  mountTrace(kInfoLevel, "Start mount requested: snapshot=" + replaceLineBreaks(request.snapshotId));
  if (request.driveLetter == 0) {
    return fail(error, "Invalid drive letter.", "invalid drive letter");
  }

  const std::string libraryPath = mount::locateWinFspDll(environment);
  const std::string libraryName = fsp::kRuntimeLibraryName;
  if (libraryPath.empty()) {
    return fail(error, "WinFSP runtime not found (" + libraryName + ").",
                libraryName + " not found");
  }
  std::string loadError;
  void* module = environment.loader->load(libraryPath, &loadError);
  if (module == nullptr) {
    return fail(error, "Failed to load WinFSP DLL: " + libraryPath,
                "dlopen failed for " + libraryPath + ": " + loadError);
  }
  MountRuntimeLoader& loader = *environment.loader;
  const auto failUnloaded = [&](std::string text, const std::string& traceLine) {
    loader.unload(module);
    return fail(error, std::move(text), traceLine);
  };

  auto context = std::make_unique<mount::MountContext>();
  context->volumeLabel = request.volumeLabel.empty() ? u"Brimlow" : request.volumeLabel;
  std::string missing;
  if (!mount::resolveWinFspExports(loader, module, &context->api, &missing)) {
    return failUnloaded("Missing WinFSP export: " + missing, "missing export " + missing);
  }
  std::u16string serviceName;
  if (!mount::findWinFspServiceName(*environment.driverService, &serviceName)) {
    return failUnloaded(
        "WinFSP file-system driver service is not installed. Expected service name like "
        "'WinFsp.Disk' or 'WinFsp+<version>'. Please reinstall WinFSP (including kernel "
        "driver).",
        "WinFSP driver service not found");
  }
  const std::string service = mount::wideToUtf8(serviceName);
  std::string detail;
  if (!mount::ensureWinFspServiceRunning(*environment.driverService, serviceName, &detail)) {
    return failUnloaded("WinFSP driver service is present but could not be started: " + service +
                            (detail.empty() ? "" : "\n" + detail),
                        "cannot start driver service " + service);
  }

  context->config = request.config;
  context->snapshotId = request.snapshotId;
  context->dispatcherThreads =
      mount::parseDispatcherThreads(platform::environmentValue("BRIMLOW_MOUNT_THREADS"));
  mountTrace(kInfoLevel, "Start mount stage: runtime ready, dispatcherThreads=" +
                             std::to_string(context->dispatcherThreads));

  const std::string credentialId = request.config.credentialId.empty()
                                       ? request.config.repositoryPath
                                       : request.config.credentialId;
  mountTrace(kInfoLevel, "Start mount stage: retrieving credential");
  if (!request.vault) {
    return failUnloaded("Failed to retrieve repository password: Password not found for credential",
                        "password retrieval error");
  }
  ResticResult<std::u16string> password = request.vault->getPassword(credentialId);
  if (!password.ok) {
    return failUnloaded("Failed to retrieve repository password: " + password.error.message,
                        "password retrieval error");
  }
  std::string passwordUtf8 = wideToUtf8(password.value);
  wipeSecret(password.value);
  mountTrace(kInfoLevel, "Start mount stage: opening repository");
  context->repository = std::make_unique<ResticRepository>();
  const VoidResult opened = context->repository->open(request.config.repositoryPath, passwordUtf8,
                                                       ResticRepository::OpenPurpose::Read);
  wipeSecret(passwordUtf8);
  if (!opened.ok) {
    return failUnloaded("Failed to open repository: " + opened.error.message,
                        "repository open error");
  }
  mountTrace(kInfoLevel, "Start mount stage: repository open");

  mountTrace(kInfoLevel, "Start mount stage: building security descriptor");
  std::string stepError;
  if (!mount::buildSecurityDescriptor(&context->securityDescriptor, &stepError)) {
    return failUnloaded(stepError, "build security descriptor");
  }
  mountTrace(kInfoLevel, "Start mount stage: building snapshot index");
  if (!mount::buildSnapshotIndex(*context, &stepError)) {
    return failUnloaded(stepError, "build snapshot index");
  }
  mountTrace(kInfoLevel, "Start mount stage: snapshot index ready, nodes=" +
                             std::to_string(context->nodes.size()));
  // From here on file contents and the trees of folders not yet listed are read, by programs
  // anywhere in the tree at once: each chunk is read on its own, and the few chunks being read
  // are kept. The trees live on in the nodes once read; kept in the caches as well, they would
  // hold a second copy of the snapshot's listing for as long as it is mounted.
  context->repository->cacheWholePacks = false;
  context->repository->blobCacheBudget = kMountBlobCacheBudget;
  context->repository->readBuffers = std::make_shared<RecycledBuffers>(kMountRecycledBufferBudget);
  context->repository->clearBlobCache();
  context->repository->clearReadCache();
  context->reader = std::make_unique<mount::ChunkReader>(
      context->repository.get(), platform::availableProcessors(), kMountReadAheadBudget);

  const fsp::FSP_FSCTL_VOLUME_PARAMS params = mount::makeVolumeParams();
  fsp::NTSTATUS status = fsp::STATUS_NO_SUCH_DEVICE;
  std::string attempts;
  fsp::FSP_FILE_SYSTEM* fileSystem = nullptr;
  std::string deviceUsed;
  for (const std::u16string& candidate : mount::winFspDeviceCandidates(serviceName)) {
    fileSystem = nullptr;
    status = context->api.create(candidate.empty() ? nullptr : candidate.c_str(), &params,
                                 &mount::mountInterface(), &fileSystem);
    const std::string shown = candidate.empty() ? "<default>" : mount::wideToUtf8(candidate);
    if (status >= 0 && fileSystem != nullptr) {
      deviceUsed = shown;
      break;
    }
    fileSystem = nullptr;
    if (!attempts.empty()) attempts += "; ";
    attempts += shown + " -> " + mount::formatNtStatus(status);
  }
  if (fileSystem == nullptr) {
    std::string text = "FspFileSystemCreate failed, status=" + mount::formatNtStatus(status);
    if (!attempts.empty()) text += "\nAttempts: " + attempts;
    if (status == fsp::STATUS_NO_SUCH_DEVICE) {
      text += "\nWinFSP device is unavailable. Confirm WinFSP driver service is running and "
              "device path is valid.";
    }
    return failUnloaded(text, "FspFileSystemCreate status=" + mount::formatNtStatus(status) +
                                  " attempts=" + attempts);
  }
  mountTrace(kInfoLevel, "Start mount stage: filesystem created");
  mount::registerMountContext(fileSystem, context.get());
  const auto failCreated = [&](std::string text, const std::string& traceLine) {
    mount::unregisterMountContext(fileSystem);
    context->api.deleteFileSystem(fileSystem);
    mount::removeHandlesOwnedBy(fileSystem);
    return failUnloaded(std::move(text), traceLine);
  };

  // The drive letter stands for a folder of the user's own.
  const std::string folder = environment.mountFolder(request.driveLetter);
  if (!mount::prepareMountFolder(folder, &stepError)) {
    return failCreated(stepError, "mount folder " + folder);
  }
  const std::u16string mountPoint = mount::utf8ToWide(folder);
  status = context->api.setMountPointEx != nullptr
               ? context->api.setMountPointEx(fileSystem, mountPoint.c_str(),
                                              context->securityDescriptor.data())
               : context->api.setMountPoint(fileSystem, mountPoint.c_str());
  if (status < 0) {
    return failCreated("FspFileSystemSetMountPoint failed, status=" + mount::formatNtStatus(status),
                       "SetMountPoint status=" + mount::formatNtStatus(status));
  }
  mountTrace(kInfoLevel, "Start mount stage: starting dispatcher");
  status = context->api.startDispatcher(fileSystem, context->dispatcherThreads);
  if (status < 0) {
    return failCreated(
        "FspFileSystemStartDispatcher failed, status=" + mount::formatNtStatus(status),
        "StartDispatcher status=" + mount::formatNtStatus(status));
  }

  const uint32_t threads = context->dispatcherThreads;
  session->mounted = true;
  session->driveLetter = request.driveLetter;
  session->module = module;
  session->loader = environment.loader;
  session->snapshotId = request.snapshotId;
  session->repositoryPath = request.config.repositoryPath;
  session->subPath = request.subPath.empty() ? "/" : request.subPath;
  session->mountFolder = folder;
  session->fileSystem = fileSystem;
  session->context = std::move(context);
  const char16_t letter[2] = {request.driveLetter, 0};
  mountTrace(kInfoLevel, "Start mount success: drive=" + mount::wideToUtf8(letter) +
                             ": device=" + deviceUsed + " dispatcherThreads=" +
                             std::to_string(threads) + " folder=" + replaceLineBreaks(folder));
  return true;
}

}  // namespace

void MountSession::stopMount() {
  if (!mounted && !context && module == nullptr) return;
  mountTrace(kInfoLevel, "Stop mount requested");
  if (context) {
    if (fileSystem != nullptr) {
      // Callbacks that start from now on find no context; stopping the dispatcher waits for
      // the running ones; only then do the handles and the context go.
      mount::unregisterMountContext(fileSystem);
      if (context->api.stopDispatcher != nullptr) context->api.stopDispatcher(fileSystem);
      if (context->api.deleteFileSystem != nullptr) context->api.deleteFileSystem(fileSystem);
      mount::removeHandlesOwnedBy(fileSystem);
    }
    context.reset();
    fileSystem = nullptr;
  }
  if (module != nullptr && loader) loader->unload(module);
  mounted = false;
  driveLetter = 0;
  module = nullptr;
  loader.reset();
  snapshotId.clear();
  repositoryPath.clear();
  subPath.clear();
  mountFolder.clear();
  mountTrace(kInfoLevel, "Stop mount finished");
}

SnapshotMount::SnapshotMount() : SnapshotMount(MountEnvironment::system()) {}

SnapshotMount::SnapshotMount(MountEnvironment environment)
    : environment_(std::move(environment)) {}

SnapshotMount::~SnapshotMount() { unmount(); }

MountResult SnapshotMount::mount(const RepositoryConfig& config,
                                 const std::shared_ptr<ResticCredentialVault>& vault,
                                 const std::string& snapshotId, char16_t driveLetter,
                                 const std::string& subPath, const std::u16string& volumeLabel) {
  std::lock_guard<std::mutex> lock(mutex_);
  MountResult result;
  stopCurrent();
  if (mount::locateWinFspDll(environment_).empty()) {
    result.errorText = "WinFSP is not available";
    return result;
  }
  auto session = std::make_unique<MountSession>();
  std::string error;
  const MountRequest request{config, vault, snapshotId, driveLetter, subPath, volumeLabel};
  if (!startMount(environment_, request, session.get(), &error)) {
    result.errorText = error.empty() ? "Mount failed (unknown error)" : error;
    return result;
  }
  current_ = std::move(session);
  result.ok = true;
  result.driveLetter = current_->driveLetter;
  result.mountFolder = current_->mountFolder;
  return result;
}

void SnapshotMount::unmount() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopCurrent();
}

bool SnapshotMount::isMounted() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A volume unmounted from outside has ended its dispatcher; what is left is taken down.
  if (current_ && current_->context && current_->context->dispatcherEnded.load()) stopCurrent();
  return current_ && current_->mounted;
}

void SnapshotMount::stopCurrent() {
  if (!current_) return;
  current_->stopMount();
  current_.reset();
}

}  // namespace brimlow
