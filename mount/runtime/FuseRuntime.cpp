// The runtime's exported functions. A file system is created empty, mounted on a folder with
// the FUSE low-level session (read-only, without allow_other, so only the mounting user sees
// it; the volume label is the mount's source and the file-system name its type), served by its
// own dispatcher threads and deleted with a lazy unmount.
//
// The dispatcher is our own loop rather than libfuse's multi-threaded one: each thread waits
// on the session's device together with a stop event, so stopping never waits for a request that
// may not come, and unmounting stays prompt while programs still hold files open (their next
// request fails once the device is closed).

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "mount/MountText.h"
#include "mount/runtime/FuseRuntime.h"

using namespace brimlow::fsp;

namespace {

constexpr uint32_t kMaxDispatcherThreads = 64;
constexpr double kUnchangingAttributeTimeout = 86400.0;  // seconds

std::string utf8(const char16_t* text) {
  return text == nullptr ? std::string() : brimlow::mount::wideToUtf8(text);
}

// Each thread waits on its own epoll set: the device exclusively, so one request wakes one
// thread rather than all of them, and the stop event, which wakes every thread.
int dispatcherWaitSet(FSP_FILE_SYSTEM* fs) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return -1;
  epoll_event device{};
  device.events = EPOLLIN | EPOLLEXCLUSIVE;
  device.data.fd = fuse_session_fd(fs->session);
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.fd = fs->stopEvent;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, device.data.fd, &device) != 0 ||
      ::epoll_ctl(set, EPOLL_CTL_ADD, stop.data.fd, &stop) != 0) {
    ::close(set);
    return -1;
  }
  return set;
}

void dispatch(FSP_FILE_SYSTEM* fs) {
  fuse_session* session = fs->session;
  const int waitSet = dispatcherWaitSet(fs);
  fuse_buf buffer{};
  for (;;) {
    if (waitSet < 0) break;
    epoll_event events[2];
    const int ready = ::epoll_wait(waitSet, events, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    for (int i = 0; i < ready; ++i) stop = stop || events[i].data.fd == fs->stopEvent;
    if (stop || fuse_session_exited(session)) break;
    const int received = fuse_session_receive_buf(session, &buffer);
    // Another thread took the request (the device is non-blocking), or a signal came.
    if (received == -EAGAIN || received == -EINTR) continue;
    // 0: the volume was unmounted from outside; negative: the device failed.
    if (received <= 0) break;
    fuse_session_process_buf(session, &buffer);
  }
  std::free(buffer.mem);
  if (waitSet >= 0) ::close(waitSet);
  if (!fs->stopping.load()) {
    // Ended on its own: wake the other threads, and tell the mount once.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fs->stopEvent, &one, sizeof one);
    if (!fs->endReported.exchange(true) && fs->callbacks->DispatcherStopped != nullptr) {
      fs->callbacks->DispatcherStopped(fs, false);
    }
  }
}

void stopDispatcher(FSP_FILE_SYSTEM* fs) {
  fs->stopping.store(true);
  if (fs->stopEvent >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fs->stopEvent, &one, sizeof one);
  }
  for (std::thread& thread : fs->dispatchers) {
    if (thread.joinable()) thread.join();
  }
  fs->dispatchers.clear();
}

NTSTATUS mountOn(FSP_FILE_SYSTEM* fs, const char16_t* mountPoint, const void* security) {
  if (fs == nullptr || mountPoint == nullptr || fs->session != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (security != nullptr) {
    MountSecurityRecord record{};
    std::memcpy(&record, security, sizeof record);
    if (record.Magic != kMountSecurityMagic) return STATUS_INVALID_PARAMETER;
    fs->security = record;
  }
  FSP_FSCTL_VOLUME_INFO volume{};
  std::string label = "Brimlow";
  if (fs->callbacks->GetVolumeInfo(fs, &volume) >= 0 && volume.VolumeLabelLength > 0) {
    label = brimlow::mount::wideToUtf8(
        std::u16string_view(volume.VolumeLabel, volume.VolumeLabelLength / 2));
  }
  std::u16string typeName(fs->params.FileSystemName,
                          std::char_traits<char16_t>::length(fs->params.FileSystemName) < 16
                              ? std::char_traits<char16_t>::length(fs->params.FileSystemName)
                              : 16);
  char* options = nullptr;
  const std::string source = "fsname=" + label;
  const std::string type = "subtype=" + brimlow::mount::wideToUtf8(typeName);
  // Options from outside text are escaped, so a label cannot add mount options of its own.
  // Entries show the owners and permission bits their snapshot recorded, but the volume is the
  // mounting user's alone (no allow_other): the kernel does not check those bits against the
  // user, who would otherwise be shut out of their own snapshot's files of other owners. A
  // setuid bit shown is never honoured, nor a device.
  if (fuse_opt_add_opt(&options, "ro") != 0 || fuse_opt_add_opt(&options, "nosuid") != 0 ||
      fuse_opt_add_opt(&options, "nodev") != 0 ||
      fuse_opt_add_opt_escaped(&options, source.c_str()) != 0 ||
      (!typeName.empty() && fuse_opt_add_opt_escaped(&options, type.c_str()) != 0)) {
    std::free(options);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  char program[] = "brimlow";
  char dashO[] = "-o";
  char* argv[] = {program, dashO, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  fs->session = fuse_session_new(&args, &runtimeOperations(), sizeof(fuse_lowlevel_ops), fs);
  fuse_opt_free_args(&args);
  std::free(options);
  if (fs->session == nullptr) return STATUS_UNSUCCESSFUL;

  FSP_FSCTL_FILE_INFO rootInfo{};
  const NTSTATUS rootStatus = fs->callbacks->GetFileInfoByName(fs, u"/", &rootInfo);
  if (rootStatus < 0) {
    fuse_session_destroy(fs->session);
    fs->session = nullptr;
    return rootStatus;
  }
  {
    std::lock_guard<std::mutex> lock(fs->inodeMutex);
    RuntimeInode& root = fs->inodes[FUSE_ROOT_ID] = RuntimeInode{u"/", 1, rootInfo};
    fs->inodeByPath[root.path] = FUSE_ROOT_ID;
  }

  fs->mountPoint = utf8(mountPoint);
  if (fuse_session_mount(fs->session, fs->mountPoint.c_str()) != 0) {
    fuse_session_destroy(fs->session);
    fs->session = nullptr;
    return STATUS_ACCESS_DENIED;
  }
  const int device = fuse_session_fd(fs->session);
  ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
  return STATUS_SUCCESS;
}

}  // namespace

#define BRIMLOW_FSP_EXPORT extern "C" __attribute__((visibility("default")))

BRIMLOW_FSP_EXPORT NTSTATUS FspFileSystemCreate(const char16_t* devicePath,
                                                const FSP_FSCTL_VOLUME_PARAMS* volumeParams,
                                                const FSP_FILE_SYSTEM_INTERFACE* callbacks,
                                                FSP_FILE_SYSTEM** fileSystem) {
  if (volumeParams == nullptr || callbacks == nullptr || fileSystem == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *fileSystem = nullptr;
  // The default device is the only one: FUSE has no named devices.
  if (devicePath != nullptr && devicePath[0] != 0) return STATUS_NO_SUCH_DEVICE;
  if (callbacks->Open == nullptr || callbacks->Close == nullptr ||
      callbacks->GetVolumeInfo == nullptr || callbacks->ReadDirectory == nullptr ||
      callbacks->Read == nullptr || callbacks->GetReparsePoint == nullptr ||
      callbacks->GetFileInfoByName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* fs = new (std::nothrow) FSP_FILE_SYSTEM();
  if (fs == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  fs->params = *volumeParams;
  fs->callbacks = callbacks;
  fs->security = MountSecurityRecord{kMountSecurityMagic, static_cast<uint32_t>(::getuid()),
                                     static_cast<uint32_t>(::getgid()), 0444, 0555, 0777};
  // Nothing on a read-only volume changes while it is mounted (it shows a snapshot): the kernel
  // may keep its names and attributes for as long as it likes, rather than asking again every
  // FileInfoTimeout.
  fs->attributeTimeout = (volumeParams->Flags & kVolumeFlagReadOnly) != 0
                             ? kUnchangingAttributeTimeout
                             : volumeParams->FileInfoTimeout / 1000.0;
  fs->stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fs->stopEvent < 0) {
    delete fs;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *fileSystem = fs;
  return STATUS_SUCCESS;
}

BRIMLOW_FSP_EXPORT NTSTATUS FspFileSystemSetMountPoint(FSP_FILE_SYSTEM* fileSystem,
                                                       const char16_t* mountPoint) {
  return mountOn(fileSystem, mountPoint, nullptr);
}

BRIMLOW_FSP_EXPORT NTSTATUS FspFileSystemSetMountPointEx(FSP_FILE_SYSTEM* fileSystem,
                                                         const char16_t* mountPoint,
                                                         const void* securityDescriptor) {
  return mountOn(fileSystem, mountPoint, securityDescriptor);
}

BRIMLOW_FSP_EXPORT NTSTATUS FspFileSystemStartDispatcher(FSP_FILE_SYSTEM* fileSystem,
                                                         uint32_t threadCount) {
  if (fileSystem == nullptr || fileSystem->session == nullptr ||
      !fileSystem->dispatchers.empty()) {
    return STATUS_INVALID_PARAMETER;
  }
  if (threadCount == 0) threadCount = 1;
  if (threadCount > kMaxDispatcherThreads) threadCount = kMaxDispatcherThreads;
  try {
    for (uint32_t i = 0; i < threadCount; ++i) {
      fileSystem->dispatchers.emplace_back(dispatch, fileSystem);
    }
  } catch (...) {
    stopDispatcher(fileSystem);
    fileSystem->stopping.store(false);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

BRIMLOW_FSP_EXPORT void FspFileSystemStopDispatcher(FSP_FILE_SYSTEM* fileSystem) {
  if (fileSystem != nullptr) stopDispatcher(fileSystem);
}

BRIMLOW_FSP_EXPORT void FspFileSystemDelete(FSP_FILE_SYSTEM* fileSystem) {
  if (fileSystem == nullptr) return;
  stopDispatcher(fileSystem);
  dropNodeFiles(fileSystem, 0);
  if (fileSystem->session != nullptr) {
    // A lazy unmount: the folder is free at once, even while files on it are open.
    fuse_session_unmount(fileSystem->session);
    fuse_session_destroy(fileSystem->session);
  }
  if (fileSystem->stopEvent >= 0) ::close(fileSystem->stopEvent);
  delete fileSystem;
}

BRIMLOW_FSP_EXPORT bool FspFileSystemAddDirInfo(FSP_FSCTL_DIR_INFO* dirInfo, void* buffer,
                                                uint32_t length, uint32_t* bytesTransferred) {
  if (buffer == nullptr || bytesTransferred == nullptr || *bytesTransferred > length) {
    return false;
  }
  auto* out = static_cast<uint8_t*>(buffer) + *bytesTransferred;
  const uint32_t room = length - *bytesTransferred;
  if (dirInfo == nullptr) {
    // The end of the listing: an entry size of zero.
    if (room < sizeof(uint16_t)) return false;
    std::memset(out, 0, sizeof(uint16_t));
    *bytesTransferred += sizeof(uint16_t);
    return true;
  }
  if (dirInfo->Size < sizeof(FSP_FSCTL_DIR_INFO)) return false;
  const uint32_t padded = (dirInfo->Size + 7u) & ~7u;
  if (padded > room) return false;
  std::memcpy(out, dirInfo, dirInfo->Size);
  std::memset(out + dirInfo->Size, 0, padded - dirInfo->Size);
  *bytesTransferred += padded;
  return true;
}

// The directory-buffer helpers belong to the interface but the mount lists folders itself;
// they keep nothing and say so.
BRIMLOW_FSP_EXPORT bool FspFileSystemAcquireDirectoryBuffer(void**, bool, NTSTATUS* result) {
  if (result != nullptr) *result = STATUS_NOT_IMPLEMENTED;
  return false;
}

BRIMLOW_FSP_EXPORT bool FspFileSystemFillDirectoryBuffer(void**, FSP_FSCTL_DIR_INFO*,
                                                         NTSTATUS* result) {
  if (result != nullptr) *result = STATUS_NOT_IMPLEMENTED;
  return false;
}

BRIMLOW_FSP_EXPORT void FspFileSystemReadDirectoryBuffer(void**, const char16_t*, void*,
                                                         uint32_t, uint32_t* bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
}

BRIMLOW_FSP_EXPORT void FspFileSystemReleaseDirectoryBuffer(void**) {}

BRIMLOW_FSP_EXPORT void FspFileSystemDeleteDirectoryBuffer(void**) {}
