#pragma once
// Inside the runtime library: one file system as the runtime keeps it. The exported functions
// (FuseRuntime.cpp) create, mount, run and delete it; the FUSE operations (FuseOperations.cpp)
// translate each kernel request into calls of the mount's callback table.
//
// Thread safety: the inode table has its own mutex; everything else is set before the
// dispatcher starts and read-only while it runs.

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mount/FspInterface.h"

namespace brimlow::fsp {

// What the kernel knows by node id: the path, how often it was looked up, the attributes.
struct RuntimeInode {
  std::u16string path;
  uint64_t lookups = 0;
  FSP_FSCTL_FILE_INFO info{};
};

// One entry of a folder's listing.
struct ListedEntry {
  std::u16string name;
  FSP_FSCTL_FILE_INFO info{};
};

// An open folder: the callbacks' handle and its whole listing.
struct DirectoryHandle {
  void* context = nullptr;
  std::vector<ListedEntry> entries;
};

}  // namespace brimlow::fsp

struct brimlow::fsp::FSP_FILE_SYSTEM {
  FSP_FSCTL_VOLUME_PARAMS params{};
  const FSP_FILE_SYSTEM_INTERFACE* callbacks = nullptr;
  MountSecurityRecord security{};
  double attributeTimeout = 1.0;  // seconds

  fuse_session* session = nullptr;
  std::string mountPoint;

  std::mutex inodeMutex;
  std::unordered_map<fuse_ino_t, RuntimeInode> inodes;
  std::unordered_map<std::u16string, fuse_ino_t> inodeByPath;
  fuse_ino_t nextInode = FUSE_ROOT_ID + 1;

  // Folders open in the kernel: a volume taken down while they are open gets no release for
  // them, so they are freed with the file system.
  std::mutex directoryMutex;
  std::unordered_map<DirectoryHandle*, std::unique_ptr<DirectoryHandle>> directories;

  std::vector<std::thread> dispatchers;
  int stopEvent = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> endReported{false};
};

namespace brimlow::fsp {

// The FUSE low-level operations table of the runtime.
const fuse_lowlevel_ops& runtimeOperations();

// The stat of a node as the volume shows it.
struct stat runtimeStat(const FSP_FILE_SYSTEM& fileSystem, fuse_ino_t inode,
                        const FSP_FSCTL_FILE_INFO& info);

}  // namespace brimlow::fsp
