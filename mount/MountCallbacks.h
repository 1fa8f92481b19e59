#pragma once
// The read-only file system's callbacks, called by the runtime on its dispatcher threads for
// every request against the mounted volume, and the two process-wide registries they reach
// their state through: file system -> MountContext, and handle id -> HandleContext. Names,
// attributes and listings come from the node index; only Read and ReadSlices reach the
// repository (through the mount's ChunkReader), and every request that would change something
// is refused with STATUS_MEDIA_WRITE_PROTECTED.
//
// Thread safety: every function may run on any number of threads at once. Each registry has
// one mutex, held only for a look-up, insertion or removal (Close also writes its trace line
// under the handle registry's mutex; the trace log's mutex is innermost).

#include <cstdint>
#include <memory>
#include <string>

#include "mount/FspInterface.h"
#include "mount/MountContext.h"

namespace brimlow::mount {

// --- registries ---------------------------------------------------------------------------

void registerMountContext(fsp::FSP_FILE_SYSTEM* fileSystem, MountContext* context);
void unregisterMountContext(fsp::FSP_FILE_SYSTEM* fileSystem);
MountContext* findMountContext(fsp::FSP_FILE_SYSTEM* fileSystem);
// The handle `id` when it belongs to `fileSystem`; null for a null file system or id 0.
std::shared_ptr<HandleContext> findHandle(fsp::FSP_FILE_SYSTEM* fileSystem, uint64_t id);
// Drops every handle `fileSystem` opened (released after the registry's mutex is dropped).
void removeHandlesOwnedBy(fsp::FSP_FILE_SYSTEM* fileSystem);
// How many handles are open, over all mounts.
size_t openHandleCount();

// The one process-wide interface table, filled on first use and never changed.
const fsp::FSP_FILE_SYSTEM_INTERFACE& mountInterface();

// --- helpers --------------------------------------------------------------------------------

void fillFileInfo(const SnapshotNode& node, fsp::FSP_FSCTL_FILE_INFO* fileInfo);
bool addDirEntry(const MountContext& context, void* buffer, uint32_t length,
                 uint32_t* bytesTransferred, const std::u16string& name,
                 const SnapshotNode& node);
// The mount's security record for the calling user, what an entry whose node records no owner,
// group or mode shows: files 0444, folders 0555, links 0777.
std::vector<uint8_t> buildMountSecurityRecord();

// --- callbacks ------------------------------------------------------------------------------

using fsp::FSP_FILE_SYSTEM;
using fsp::FSP_FSCTL_FILE_INFO;
using fsp::FSP_FSCTL_VOLUME_INFO;
using fsp::NTSTATUS;

NTSTATUS fsGetVolumeInfo(FSP_FILE_SYSTEM* fileSystem, FSP_FSCTL_VOLUME_INFO* volumeInfo);
NTSTATUS fsGetSecurityByName(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName,
                             uint32_t* fileAttributes, void* securityDescriptor,
                             size_t* securityDescriptorSize);
NTSTATUS fsCreate(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName, uint32_t createOptions,
                  uint32_t grantedAccess, uint32_t fileAttributes, void* securityDescriptor,
                  uint64_t allocationSize, void** fileContext, FSP_FSCTL_FILE_INFO* fileInfo);
NTSTATUS fsOpen(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName, uint32_t createOptions,
                uint32_t grantedAccess, void** fileContext, FSP_FSCTL_FILE_INFO* fileInfo);
void fsCleanup(FSP_FILE_SYSTEM* fileSystem, void* fileContext, const char16_t* fileName,
               uint32_t flags);
void fsClose(FSP_FILE_SYSTEM* fileSystem, void* fileContext);
NTSTATUS fsRead(FSP_FILE_SYSTEM* fileSystem, void* fileContext, void* buffer, uint64_t offset,
                uint32_t length, uint32_t* bytesTransferred);
// Read answered with slices of the decoded chunks instead of a copy into a buffer.
NTSTATUS fsReadSlices(FSP_FILE_SYSTEM* fileSystem, void* fileContext, uint64_t offset,
                      uint32_t length, fsp::FSP_READ_SLICES* slices);
NTSTATUS fsFlush(FSP_FILE_SYSTEM* fileSystem, void* fileContext, FSP_FSCTL_FILE_INFO* fileInfo);
NTSTATUS fsGetFileInfo(FSP_FILE_SYSTEM* fileSystem, void* fileContext,
                       FSP_FSCTL_FILE_INFO* fileInfo);
NTSTATUS fsGetFileInfoByName(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName,
                             FSP_FSCTL_FILE_INFO* fileInfo);
NTSTATUS fsGetSecurity(FSP_FILE_SYSTEM* fileSystem, void* fileContext, void* securityDescriptor,
                       size_t* securityDescriptorSize);
NTSTATUS fsReadDirectory(FSP_FILE_SYSTEM* fileSystem, void* fileContext, const char16_t* pattern,
                         const char16_t* marker, void* buffer, uint32_t length,
                         uint32_t* bytesTransferred);
NTSTATUS fsGetReparsePoint(FSP_FILE_SYSTEM* fileSystem, void* fileContext,
                           const char16_t* fileName, void* buffer, size_t* size);
NTSTATUS fsGetEaByName(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName, const char* eaName,
                       void* buffer, size_t* size);
void fsDispatcherStopped(FSP_FILE_SYSTEM* fileSystem, bool normally);

}  // namespace brimlow::mount
