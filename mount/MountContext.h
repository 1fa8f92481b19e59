#pragma once
// The state of one mount, created by the mount sequence and owned by its MountSession, and the
// record of one open file. The dispatcher threads read a context through the file-system
// registry (MountCallbacks.h): everything in it except the node index (`nodes`, under
// `nodesMutex`), `usedBytes` and `dispatcherEnded` is set before the file system starts and
// never changes while it runs, so it is read without locks. Destroying a context closes its
// repository and never calls into the runtime.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ResticRepository.h"
#include "maintenance/RepositoryConfig.h"
#include "mount/ChunkReader.h"
#include "mount/FspInterface.h"
#include "mount/SnapshotNode.h"

namespace brimlow::mount {

// The runtime's twelve functions, resolved by name in this order. Only setMountPointEx may be
// missing.
struct RuntimeApi {
  fsp::FspFileSystemCreateFn create = nullptr;
  fsp::FspFileSystemSetMountPointFn setMountPoint = nullptr;
  fsp::FspFileSystemSetMountPointExFn setMountPointEx = nullptr;
  fsp::FspFileSystemStartDispatcherFn startDispatcher = nullptr;
  fsp::FspFileSystemStopDispatcherFn stopDispatcher = nullptr;
  fsp::FspFileSystemDeleteFn deleteFileSystem = nullptr;
  fsp::FspFileSystemAddDirInfoFn addDirInfo = nullptr;
  fsp::FspFileSystemAcquireDirectoryBufferFn acquireDirectoryBuffer = nullptr;
  fsp::FspFileSystemFillDirectoryBufferFn fillDirectoryBuffer = nullptr;
  fsp::FspFileSystemReadDirectoryBufferFn readDirectoryBuffer = nullptr;
  fsp::FspFileSystemReleaseDirectoryBufferFn releaseDirectoryBuffer = nullptr;
  fsp::FspFileSystemDeleteDirectoryBufferFn deleteDirectoryBuffer = nullptr;
};

struct MountContext {
  RuntimeApi api;
  RepositoryConfig config;
  std::string snapshotId;
  std::unique_ptr<ResticRepository> repository;
  // Serves file contents from the repository; declared after it, so it is gone (its workers
  // stopped) before the repository closes.
  std::unique_ptr<ChunkReader> reader;
  // Grows as folders are read (SnapshotNodeIndex.h). A node, once in the map, stays where it
  // is and keeps its fields, so a pointer found under the lock may be used after it.
  std::mutex nodesMutex;
  SnapshotNodeMap nodes;
  uint32_t folderReads = 0;
  // The volume's security record (fsp::MountSecurityRecord as bytes): the owner and modes of
  // the entries whose nodes record none.
  std::vector<uint8_t> securityDescriptor;
  // The bytes of the files and links listed so far.
  std::atomic<uint64_t> usedBytes{0};
  uint32_t dispatcherThreads = 1;
  std::u16string volumeLabel;
  // Set by a dispatcher thread when the volume was unmounted from outside.
  std::atomic<bool> dispatcherEnded{false};
};

// One successful Create or Open; shared, so a callback that found it keeps it valid even when
// Close removes it meanwhile.
struct HandleContext {
  uint64_t id = 0;
  std::u16string path;  // the node index key that was opened
  bool isDir = false;
  fsp::FSP_FILE_SYSTEM* owner = nullptr;
  std::atomic<bool> closed{false};
  // A file's chunk map, resolved when it is opened, so that a read goes straight to its
  // chunks; when it could not be resolved (`chunksKnown` false) a read finds the file by its
  // path and reports what the repository says.
  std::vector<FileChunk> chunks;
  bool chunksKnown = false;
  // The chunks of this open file's last read and those decoded ahead of it.
  ReadWindow window;
};

}  // namespace brimlow::mount
