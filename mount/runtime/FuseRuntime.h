#pragma once
// Inside the runtime library: one file system as the runtime keeps it. The exported functions
// (FuseRuntime.cpp) create, mount, run and delete it; the FUSE operations (FuseOperations.cpp)
// translate each kernel request into calls of the mount's callback table.
//
// Thread safety: the inode table, the open folders and the recently read files each have their
// own mutex; everything else is set before the dispatcher starts (or, for `opensDeclined`, by the
// connection's first request, before any other) and read-only while it runs.

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// The callbacks' handle for a file the kernel reads without opening it: one per node, shared by
// the requests reading it at the moment, closed when the last of them lets go of it after the
// table of recently read files dropped it.
struct NodeFile {
  FSP_FILE_SYSTEM* fileSystem = nullptr;
  void* context = nullptr;
  NodeFile(FSP_FILE_SYSTEM* fs, void* c) : fileSystem(fs), context(c) {}
  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;
  ~NodeFile();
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
  // Keyed by the path its inode holds (an entry of `inodes` stays where it is until erased, and
  // its path never changes): a walk of a large snapshot keeps a node id for every entry, and a
  // second copy of each path would cost a tenth of the volume's memory.
  std::unordered_map<std::u16string_view, fuse_ino_t> inodeByPath;
  fuse_ino_t nextInode = FUSE_ROOT_ID + 1;

  // Folders open in the kernel: a volume taken down while they are open gets no release for
  // them, so they are freed with the file system.
  std::mutex directoryMutex;
  std::unordered_map<DirectoryHandle*, std::unique_ptr<DirectoryHandle>> directories;

  // Set when the kernel was told that files need no open: it then sends no open and no
  // release for them (two requests fewer per file read), and every read names only the node.
  std::atomic<bool> opensDeclined{false};
  // The files read most recently, by node id, the latest first: each keeps its handle (and with
  // it what the mount keeps of its reading) between reads, a bounded number of them.
  std::mutex nodeFileMutex;
  std::list<fuse_ino_t> nodeFileOrder;
  std::unordered_map<fuse_ino_t,
                     std::pair<std::shared_ptr<NodeFile>, std::list<fuse_ino_t>::iterator>>
      nodeFiles;

  std::vector<std::thread> dispatchers;
  int stopEvent = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> endReported{false};
};

namespace brimlow::fsp {

// How many recently read files keep their handles when the kernel does not open files.
constexpr size_t kRecentlyReadFiles = 32;

// The handle of node `ino` for a read without an open: the one the table keeps, else a new one
// (the least recently read file leaving the table when it is full); null when the node is
// unknown or its Open fails (`status` says why).
std::shared_ptr<NodeFile> nodeFileFor(FSP_FILE_SYSTEM* fileSystem, fuse_ino_t ino,
                                      NTSTATUS* status);

// Drops node `ino`'s handle from the table (the kernel forgot the node), or every handle
// (`ino` 0: the volume goes away).
void dropNodeFiles(FSP_FILE_SYSTEM* fileSystem, fuse_ino_t ino);

// The FUSE low-level operations table of the runtime.
const fuse_lowlevel_ops& runtimeOperations();

// The stat of a node as the volume shows it.
struct stat runtimeStat(const FSP_FILE_SYSTEM& fileSystem, fuse_ino_t inode,
                        const FSP_FSCTL_FILE_INFO& info);

}  // namespace brimlow::fsp
