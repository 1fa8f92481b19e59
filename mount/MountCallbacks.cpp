/*
 * Answers the runtime's callbacks for a mounted snapshot, read-only, from the snapshot's nodes and
 * its repository. mountInterface supplies the table of these functions; a callback that needs the
 * snapshot turns its FSP_FILE_SYSTEM pointer into a MountContext, then a path or an open handle
 * into a node. Two process-wide registries, each with its own mutex, hold the contexts and the
 * handles: registerMountContext must run before such callbacks can succeed, and fsCreate adds a
 * handle that fsClose or removeHandlesOwnedBy takes out. File data comes from readRange, which
 * fsRead copies into the caller's buffer and fsReadSlices passes on uncopied.
 */
#include "mount/MountCallbacks.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mount/MountText.h"
#include "mount/MountTrace.h"
#include "mount/SnapshotNodeIndex.h"

namespace brimlow::mount {
namespace {

using namespace fsp;

// AllocationSize is rounded up to a multiple of this.
constexpr uint64_t kAllocationUnit = 4096;
constexpr uint64_t kVolumeHeadroom = 134217728;     // 128 MiB
constexpr uint64_t kMinimumVolumeSize = 536870912;  // 512 MiB
// The largest value FSP_FSCTL_DIR_INFO::Size, a uint16_t, can hold.
constexpr size_t kMaxDirEntrySize = 65535;
// One less than the 32 units of VolumeLabel, which leaves room for the terminating zero.
constexpr size_t kMaxLabelUnits = 31;

// Maps a file system to its context without owning it: erasing an entry deletes nothing. The mutex
// guards the map alone, so a context must stay alive while callbacks may still be using the
// pointer they found.
struct FileSystemRegistry {
  std::mutex mutex;
  std::unordered_map<FSP_FILE_SYSTEM*, MountContext*> contexts;
};

// Open handles of all mounted file systems in one map, which is why a lookup also compares the
// owner. The shared_ptr lets a callback go on using a handle that another thread closes meanwhile.
struct HandleRegistry {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<HandleContext>> handles;
};

// A function-local static is built at the first call, and the language makes that safe when
// several threads arrive at once.
FileSystemRegistry& fileSystems() {
  static FileSystemRegistry registry;
  return registry;
}

HandleRegistry& handles() {
  static HandleRegistry registry;
  return registry;
}

// Ids are never 0 and never reused within the process.
std::atomic<uint64_t> nextHandleId{1};

// The file context given to the runtime is a number dressed as a pointer and must not be
// dereferenced. A stale one simply finds no entry in the registry, where a real pointer would lead
// to freed memory.
uint64_t handleId(void* fileContext) { return reinterpret_cast<uintptr_t>(fileContext); }

// Null is shown as a word of its own, because the conversion needs a string to read.
std::string traceText(const char16_t* text) {
  return text == nullptr ? std::string("<null>") : replaceLineBreaks(wideToUtf8(text));
}

std::string traceText(const std::u16string& text) {
  return replaceLineBreaks(wideToUtf8(text));
}

// The key is expected in normalised form. fsCreate stores handle->path that way, so callbacks
// working from a handle look it up as it is, while those given a raw name pass it through
// normalizeMountPath first.
const SnapshotNode* findNode(MountContext& context, const std::u16string& key) {
  return findSnapshotNode(context, key);
}

// Follows the ask-for-the-size-first protocol: a null descriptor or too small a buffer copies
// nothing, stores the size needed and returns STATUS_BUFFER_TOO_SMALL. With 24 bytes needed and
// *size 16, *size becomes 24 and the caller can try again. The size pointer must not be null; both
// callers check it.
NTSTATUS copyDescriptor(const MountContext& context, void* descriptor, size_t* size) {
  const size_t needed = context.securityDescriptor.size();
  if (descriptor != nullptr && *size >= needed) {
    std::memcpy(descriptor, context.securityDescriptor.data(), needed);
    *size = needed;
    return STATUS_SUCCESS;
  }
  *size = needed;
  return STATUS_BUFFER_TOO_SMALL;
}

// Every modifying member answers the same: the volume is read-only.
NTSTATUS rejectSetVolumeLabel(FSP_FILE_SYSTEM*, const char16_t*, FSP_FSCTL_VOLUME_INFO*) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}
NTSTATUS rejectOverwrite(FSP_FILE_SYSTEM*, void*, uint32_t, bool, uint64_t,
                         FSP_FSCTL_FILE_INFO*) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}
NTSTATUS rejectWrite(FSP_FILE_SYSTEM*, void*, void*, uint64_t, uint32_t, bool, bool, uint32_t*,
                     FSP_FSCTL_FILE_INFO*) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}
NTSTATUS rejectSetBasicInfo(FSP_FILE_SYSTEM*, void*, uint32_t, uint64_t, uint64_t, uint64_t,
                            uint64_t, FSP_FSCTL_FILE_INFO*) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}
NTSTATUS rejectSetFileSize(FSP_FILE_SYSTEM*, void*, uint64_t, bool, FSP_FSCTL_FILE_INFO*) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}
NTSTATUS rejectCanDelete(FSP_FILE_SYSTEM*, void*, const char16_t*) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}
NTSTATUS rejectRename(FSP_FILE_SYSTEM*, void*, const char16_t*, const char16_t*, bool) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}
NTSTATUS rejectSetSecurity(FSP_FILE_SYSTEM*, void*, uint32_t, const void*) {
  return STATUS_MEDIA_WRITE_PROTECTED;
}

}  // namespace

// --- registries ---------------------------------------------------------------------------

void registerMountContext(FSP_FILE_SYSTEM* fileSystem, MountContext* context) {
  FileSystemRegistry& registry = fileSystems();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Registering the same file system again replaces its context.
  registry.contexts[fileSystem] = context;
}

void unregisterMountContext(FSP_FILE_SYSTEM* fileSystem) {
  FileSystemRegistry& registry = fileSystems();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.contexts.erase(fileSystem);
}

// Returns null for a file system that was not registered or is already unregistered; callers must
// check. The lock ends with this function, so the result is not protected against a later
// unregisterMountContext.
MountContext* findMountContext(FSP_FILE_SYSTEM* fileSystem) {
  FileSystemRegistry& registry = fileSystems();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.contexts.find(fileSystem);
  return it == registry.contexts.end() ? nullptr : it->second;
}

// Returns a counted reference, so the handle and its read window outlive a concurrent fsClose
// until the caller is done. An id that belongs to another file system is treated like an unknown
// one.
std::shared_ptr<HandleContext> findHandle(FSP_FILE_SYSTEM* fileSystem, uint64_t id) {
  if (fileSystem == nullptr || id == 0) return nullptr;
  HandleRegistry& registry = handles();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.handles.find(id);
  if (it == registry.handles.end() || it->second->owner != fileSystem) return nullptr;
  return it->second;
}

void removeHandlesOwnedBy(FSP_FILE_SYSTEM* fileSystem) {
  // Declared outside the locked block so that the handles are destroyed after the mutex is
  // released: dropping a last reference frees the chunks in its window, which need not hold up
  // other lookups.
  std::vector<std::shared_ptr<HandleContext>> removed;
  {
    HandleRegistry& registry = handles();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto it = registry.handles.begin(); it != registry.handles.end();) {
      if (it->second->owner == fileSystem) {
        // The owner has to be compared before this move, which leaves the map's pointer empty.
        removed.push_back(std::move(it->second));
        it = registry.handles.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Counts across all mounted file systems, not for a single one.
size_t openHandleCount() {
  HandleRegistry& registry = handles();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.handles.size();
}

// The table is built once and lives until the process ends, so its address can be handed to the
// runtime for any number of mounts.
const FSP_FILE_SYSTEM_INTERFACE& mountInterface() {
  static const FSP_FILE_SYSTEM_INTERFACE table = [] {
    // Value-initialised, so the Reserved slots are null, as the interface demands of members that
    // do not exist yet. A callback added to the interface stays null too until it is assigned
    // here.
    FSP_FILE_SYSTEM_INTERFACE t{};
    t.GetVolumeInfo = fsGetVolumeInfo;
    t.SetVolumeLabel = rejectSetVolumeLabel;
    t.GetSecurityByName = fsGetSecurityByName;
    t.Create = fsCreate;
    t.Open = fsOpen;
    t.Overwrite = rejectOverwrite;
    t.Cleanup = fsCleanup;
    t.Close = fsClose;
    t.Read = fsRead;
    t.Write = rejectWrite;
    t.Flush = fsFlush;
    t.GetFileInfo = fsGetFileInfo;
    t.SetBasicInfo = rejectSetBasicInfo;
    t.SetFileSize = rejectSetFileSize;
    t.CanDelete = rejectCanDelete;
    t.Rename = rejectRename;
    t.GetSecurity = fsGetSecurity;
    t.SetSecurity = rejectSetSecurity;
    t.ReadDirectory = fsReadDirectory;
    t.GetReparsePoint = fsGetReparsePoint;
    t.DispatcherStopped = fsDispatcherStopped;
    t.ReadSlices = fsReadSlices;
    t.GetFileInfoByName = fsGetFileInfoByName;
    t.GetEaByName = fsGetEaByName;
    return t;
  }();
  return table;
}

// --- helpers --------------------------------------------------------------------------------

void fillFileInfo(const SnapshotNode& node, FSP_FSCTL_FILE_INFO* fileInfo) {
  std::memset(fileInfo, 0, sizeof *fileInfo);
  // Files and folders are read-only, so they show without write bits; a link has no
  // permissions of its own.
  if (node.isDir) {
    fileInfo->FileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
  } else if (node.isLink) {
    fileInfo->FileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    fileInfo->ReparseTag = IO_REPARSE_TAG_SYMLINK;
  } else {
    fileInfo->FileAttributes = FILE_ATTRIBUTE_READONLY;
  }
  if (!node.isDir) {
    fileInfo->FileSize = node.size;
    // Rounds up to whole units: 5000 bytes give (5000 + 4095) / 4096 = 2 units, so 8192; 4096
    // bytes stay 4096 and an empty file stays 0.
    fileInfo->AllocationSize = (node.size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
  }
  // The creation time repeats the modification time, together with its nanosecond remainder below,
  // so the two must be changed as a pair.
  fileInfo->CreationTime = node.mtime;
  fileInfo->LastAccessTime = node.atime;
  fileInfo->LastWriteTime = node.mtime;
  fileInfo->ChangeTime = node.ctime;
  fileInfo->CreationTimeNs = node.mtimeNs;
  fileInfo->LastAccessTimeNs = node.atimeNs;
  fileInfo->LastWriteTimeNs = node.mtimeNs;
  fileInfo->ChangeTimeNs = node.ctimeNs;
  fileInfo->HardLinks = 1;
  // A link shows as every link does on this platform, whatever its node says.
  if (node.mode != kNotRecorded && !node.isLink) {
    // The flag says that the value is the entry's own. Zero cannot serve as "not recorded", since
    // mode 0 and uid 0 are real values; without the flag the volume's MountSecurityRecord decides.
    fileInfo->PosixFlags |= FSP_POSIX_MODE;
    fileInfo->PosixMode = node.mode;
  }
  if (node.uid != kNotRecorded) {
    fileInfo->PosixFlags |= FSP_POSIX_UID;
    fileInfo->Uid = node.uid;
  }
  if (node.gid != kNotRecorded) {
    fileInfo->PosixFlags |= FSP_POSIX_GID;
    fileInfo->Gid = node.gid;
  }
}

// Builds one entry in local storage and lets the runtime's addDirInfo append it to the buffer,
// which also advances *bytesTransferred. False means the entry was not added, and fsReadDirectory
// then ends its answer there.
bool addDirEntry(const MountContext& context, void* buffer, uint32_t length,
                 uint32_t* bytesTransferred, const std::u16string& name,
                 const SnapshotNode& node) {
  if (context.api.addDirInfo == nullptr || buffer == nullptr || bytesTransferred == nullptr) {
    return false;
  }
  // Two bytes for each UTF-16 unit after the 128-byte fixed part: "notes" takes 128 + 10 = 138.
  // The longest name that passes the check has 32703 units (65534 bytes), so the cast to uint16_t
  // below cannot cut the size.
  const size_t size = sizeof(FSP_FSCTL_DIR_INFO) + 2 * name.size();
  if (size > kMaxDirEntrySize) return false;
  // Takes 64 KiB of the calling thread's stack. Just the fixed part is zeroed, since the name
  // overwrites the rest as far as Size reaches.
  alignas(FSP_FSCTL_DIR_INFO) uint8_t storage[kMaxDirEntrySize + 1];
  std::memset(storage, 0, sizeof(FSP_FSCTL_DIR_INFO));
  auto* entry = reinterpret_cast<FSP_FSCTL_DIR_INFO*>(storage);
  entry->Size = static_cast<uint16_t>(size);
  fillFileInfo(node, &entry->FileInfo);
  std::memcpy(storage + sizeof(FSP_FSCTL_DIR_INFO), name.data(), 2 * name.size());
  return context.api.addDirInfo(entry, buffer, length, bytesTransferred);
}

// Yields the defaults for entries that carry no owner, group or mode of their own: the user
// running this process, and modes without write bits for files and folders.
std::vector<uint8_t> buildMountSecurityRecord() {
  MountSecurityRecord record{};
  record.Magic = kMountSecurityMagic;
  record.Uid = static_cast<uint32_t>(::getuid());
  record.Gid = static_cast<uint32_t>(::getgid());
  record.FileMode = 0444;
  record.DirectoryMode = 0555;
  record.LinkMode = 0777;
  // The record is six uint32_t members without padding, so its memory can be copied out as the
  // packed bytes the runtime expects.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(bytes, bytes + sizeof record);
}

// --- callbacks ------------------------------------------------------------------------------

NTSTATUS fsGetVolumeInfo(FSP_FILE_SYSTEM* fileSystem, FSP_FSCTL_VOLUME_INFO* volumeInfo) {
  MountContext* context = findMountContext(fileSystem);
  if (context == nullptr || volumeInfo == nullptr) return STATUS_INVALID_PARAMETER;
  std::memset(volumeInfo, 0, sizeof *volumeInfo);
  const uint64_t used = context->usedBytes;
  // The volume always appears larger than its content: 100 MiB used gives the 512 MiB minimum with
  // 412 MiB free, and 1 GiB used gives 1152 MiB with 128 MiB free.
  volumeInfo->TotalSize = std::max(used + kVolumeHeadroom, kMinimumVolumeSize);
  // The comparison keeps the unsigned subtraction from wrapping should the sum above have
  // overflowed to less than the used size.
  volumeInfo->FreeSize = volumeInfo->TotalSize > used ? volumeInfo->TotalSize - used : 0;
  const std::u16string label = context->volumeLabel.empty() ? u"Brimlow" : context->volumeLabel;
  // A longer label is cut to 31 units. The length reported below is in bytes and leaves out the
  // terminator, so "Brimlow" gives 14.
  const size_t units = std::min(label.size(), kMaxLabelUnits);
  std::memcpy(volumeInfo->VolumeLabel, label.data(), 2 * units);
  volumeInfo->VolumeLabel[units] = 0;
  volumeInfo->VolumeLabelLength = static_cast<uint16_t>(2 * units);
  return STATUS_SUCCESS;
}

// Looks the entry up by name, then answers with the volume's one descriptor, which all entries
// share.
NTSTATUS fsGetSecurityByName(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName,
                             uint32_t* fileAttributes, void* securityDescriptor,
                             size_t* securityDescriptorSize) {
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || securityDescriptorSize == nullptr) return STATUS_INVALID_PARAMETER;
    const SnapshotNode* node =
        findNode(*context, normalizeMountPath(fileName ? fileName : u""));
    if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (fileAttributes != nullptr) {
      // The attributes are written before the descriptor is tried, so the caller has them even
      // when the answer is STATUS_BUFFER_TOO_SMALL.
      FSP_FSCTL_FILE_INFO info;
      fillFileInfo(*node, &info);
      *fileAttributes = info.FileAttributes;
    }
    return copyDescriptor(*context, securityDescriptor, securityDescriptorSize);
  } catch (...) {
    mountTrace(kErrorLevel, "GetSecurityByName exception");
    return STATUS_UNSUCCESSFUL;
  }
}

// Opens an entry that exists; despite the callback's name nothing is ever created, and a missing
// name gives STATUS_OBJECT_NAME_NOT_FOUND. The options, access and attribute arguments are
// ignored, which lets fsOpen share this code. On success the caller holds an id that it gives back
// through fsClose.
NTSTATUS fsCreate(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName, uint32_t, uint32_t,
                  uint32_t, void*, uint64_t, void** fileContext,
                  FSP_FSCTL_FILE_INFO* fileInfo) {
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || fileContext == nullptr || fileInfo == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    std::u16string key = normalizeMountPath(fileName ? fileName : u"");
    const SnapshotNode* node = findNode(*context, key);
    if (node == nullptr) {
      if (mountTraceEnabled()) {
        mountTrace(kTraceLevel, "Create NOT-FOUND raw='" + traceText(fileName) + "' norm='" +
                                    traceText(key) + "'");
      }
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto handle = std::make_shared<HandleContext>();
    handle->id = nextHandleId.fetch_add(1);
    handle->path = std::move(key);
    handle->isDir = node->isDir;
    handle->owner = fileSystem;
    // The chunk map is made once at open, so reads can go from an offset straight to blobs.
    // Failing to make it does not fail the open: chunksKnown stays false and readRange goes by
    // path instead, reporting the error when data is asked for.
    if (!node->isDir && !node->isLink && context->repository) {
      ResticResult<std::vector<FileChunk>> chunks =
          context->repository->chunkMapOfContent(node->content.ids(),
                                                 snapshotNodePath(handle->path, *node));
      handle->chunksKnown = chunks.ok;
      if (chunks.ok) handle->chunks = std::move(chunks.value);
    }
    const uint64_t id = handle->id;
    {
      // The handle enters the registry complete, as other threads can find it from here on. The
      // repository was asked before taking the lock, so a slow answer there does not block
      // callbacks on other handles.
      HandleRegistry& registry = handles();
      std::lock_guard<std::mutex> lock(registry.mutex);
      registry.handles.emplace(id, handle);
    }
    *fileContext = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    fillFileInfo(*node, fileInfo);
    if (mountTraceEnabled()) {
      mountTrace(kTraceLevel, "Create OK raw='" + traceText(fileName) + "' norm='" +
                                  traceText(handle->path) + "' isDir=" +
                                  (node->isDir ? "1" : "0") + " id=" + std::to_string(id));
    }
    return STATUS_SUCCESS;
  } catch (...) {
    mountTrace(kErrorLevel, "Create exception");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS fsOpen(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName, uint32_t, uint32_t,
                void** fileContext, FSP_FSCTL_FILE_INFO* fileInfo) {
  return fsCreate(fileSystem, fileName, 0, 0, 0, nullptr, 0, fileContext, fileInfo);
}

// Nothing to do: the handle's state is released in fsClose.
void fsCleanup(FSP_FILE_SYSTEM*, void*, const char16_t*, uint32_t) {}

void fsClose(FSP_FILE_SYSTEM* fileSystem, void* fileContext) {
  const uint64_t id = handleId(fileContext);
  if (fileSystem == nullptr || id == 0) return;
  // The handle leaves the registry here, so a program that opens many files (a desktop indexer
  // crawling the volume) does not grow it for as long as the volume stays mounted.
  std::shared_ptr<HandleContext> removed;
  // `removed` is declared ahead of the lock, and locals are destroyed in reverse order. The mutex
  // is therefore released before the handle's last reference, with the chunks in its window, can
  // go.
  HandleRegistry& registry = handles();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.handles.find(id);
  if (it == registry.handles.end()) {
    // Also the path taken by a second close of the same id, since the first one erased the entry.
    mountTrace(kErrorLevel, "Close skip unknown id=" + std::to_string(id));
    return;
  }
  if (it->second->owner != fileSystem) {
    mountTrace(kErrorLevel, "Close skip mismatched owner id=" + std::to_string(id));
    return;
  }
  const bool wasClosed = it->second->closed.exchange(true);
  // A read still running on another thread has its own reference, so the handle is destroyed when
  // that read ends.
  removed = std::move(it->second);
  registry.handles.erase(it);
  if (mountTraceEnabled()) {
    mountTrace(kTraceLevel,
               std::string("Close ") + (wasClosed ? "dup" : "OK") + " id=" + std::to_string(id));
  }
}

namespace {

// A read's answer handed to the runtime: the slices and the chunks they point into.
struct HeldSlices {
  RangeSlices range;
};

// Frees the slice array and drops the references to the chunks, so slices must not be used after
// this.
void releaseHeldSlices(void* keep) { delete static_cast<HeldSlices*>(keep); }

// The bytes [offset, offset + length) of the open file `fileContext` as slices of its decoded
// chunks: the common part of Read and ReadSlices.
NTSTATUS readRange(FSP_FILE_SYSTEM* fileSystem, void* fileContext, uint64_t offset,
                   uint32_t length, RangeSlices* out) {
  MountContext* context = findMountContext(fileSystem);
  if (context == nullptr) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<HandleContext> handle = findHandle(fileSystem, handleId(fileContext));
  if (!handle) {
    mountTrace(kErrorLevel, "Read invalid handle ptr=" + std::to_string(handleId(fileContext)));
    return STATUS_FILE_CLOSED;
  }
  if (handle->isDir) return STATUS_FILE_IS_A_DIRECTORY;
  // The handle stores a path and no node pointer, so the node is looked up for each read.
  const SnapshotNode* node = findNode(*context, handle->path);
  if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (node->isLink) return STATUS_INVALID_PARAMETER;
  // Past the end there is nothing to read; the repository need not be asked.
  if (offset >= node->size || length == 0) return STATUS_SUCCESS;
  // The window belongs to the handle and carries decoded chunks from one read to the next. The
  // shared_ptr above keeps both in place until this read returns, even if the file is closed
  // meanwhile.
  if (handle->chunksKnown && context->reader) {
    ResticResult<RangeSlices> read =
        context->reader->read(handle->chunks, offset, length, &handle->window);
    // Whatever went wrong in the repository (a pack removed by a prune meanwhile, damaged
    // data), the reader gets an I/O error, never bytes that are not the file's.
    if (!read.ok) return STATUS_IO_DEVICE_ERROR;
    *out = std::move(read.value);
  } else {
    // A file whose chunk map could not be made when it was opened is found by its path, and fails
    // the way the repository says.
    const std::string path = snapshotNodePath(handle->path, *node);
    ResticResult<Bytes> read =
        context->repository->readSnapshotFileRange(context->snapshotId, path, offset, length);
    if (!read.ok) return STATUS_IO_DEVICE_ERROR;
    // Moved into shared ownership so that this answer has the same form as the chunk reader's:
    // slices plus the objects that keep their memory alive.
    auto bytes = std::make_shared<const Bytes>(std::move(read.value));
    // Never more than asked for, because fsRead copies the slices into a buffer of `length` bytes.
    const uint64_t n = std::min<uint64_t>(length, bytes->size());
    // The data pointer has to be taken before `bytes` is moved into `held`, which empties the
    // local pointer but leaves the buffer where it is.
    out->slices.push_back(FSP_READ_SLICE{bytes->data(), n});
    out->size = n;
    out->held.push_back(std::move(bytes));
  }
  if (mountTraceEnabled()) {
    mountTrace(kTraceLevel, "Read path=" + traceText(handle->path) + " off=" +
                                std::to_string(offset) + " len=" + std::to_string(length) +
                                " out=" + std::to_string(out->size));
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Gathers the slices into one contiguous buffer. *bytesTransferred is zeroed at the start, so a
// failed read reports no bytes; a read at or past the end succeeds with 0.
NTSTATUS fsRead(FSP_FILE_SYSTEM* fileSystem, void* fileContext, void* buffer, uint64_t offset,
                uint32_t length, uint32_t* bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  try {
    if (buffer == nullptr || bytesTransferred == nullptr) return STATUS_INVALID_PARAMETER;
    RangeSlices range;
    const NTSTATUS status = readRange(fileSystem, fileContext, offset, length, &range);
    // Failure statuses are the negative ones.
    if (status < 0) return status;
    auto* out = static_cast<uint8_t*>(buffer);
    for (const FSP_READ_SLICE& slice : range.slices) {
      // `range` holds references to the chunks until this function returns, so the sources stay
      // valid during the copy.
      std::memcpy(out, slice.Data, slice.Length);
      out += slice.Length;
    }
    *bytesTransferred = static_cast<uint32_t>(range.size);
    return STATUS_SUCCESS;
  } catch (...) {
    *bytesTransferred = 0;
    mountTrace(kErrorLevel, "Read exception");
    return STATUS_UNSUCCESSFUL;
  }
}

// Same data as fsRead without the copy. On success the runtime owns the HeldSlices behind Keep and
// must call Release once, also when Count is 0. On failure Release stays null and the object is
// freed here.
NTSTATUS fsReadSlices(FSP_FILE_SYSTEM* fileSystem, void* fileContext, uint64_t offset,
                      uint32_t length, FSP_READ_SLICES* slices) {
  try {
    if (slices == nullptr) return STATUS_INVALID_PARAMETER;
    *slices = FSP_READ_SLICES{nullptr, 0, nullptr, nullptr};
    auto held = std::make_unique<HeldSlices>();
    const NTSTATUS status = readRange(fileSystem, fileContext, offset, length, &held->range);
    if (status < 0) return status;
    // Points into the vector of the heap object, which does not move when ownership passes to
    // Keep. The vector must not be changed from here on, as growing it would leave this pointer
    // dangling.
    slices->Slices = held->range.slices.data();
    slices->Count = static_cast<uint32_t>(held->range.slices.size());
    slices->Release = releaseHeldSlices;
    // Ownership is given up last, so that any earlier return or exception still frees the object
    // through the unique_ptr.
    slices->Keep = held.release();
    return STATUS_SUCCESS;
  } catch (...) {
    mountTrace(kErrorLevel, "Read exception");
    return STATUS_UNSUCCESSFUL;
  }
}

// A read-only volume has nothing to write back, so flushing just reports the current attributes.
// That is also what fsGetFileInfo needs, and it forwards here.
NTSTATUS fsFlush(FSP_FILE_SYSTEM* fileSystem, void* fileContext, FSP_FSCTL_FILE_INFO* fileInfo) {
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || fileInfo == nullptr) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleContext> handle = findHandle(fileSystem, handleId(fileContext));
    if (!handle) return STATUS_FILE_CLOSED;
    const SnapshotNode* node = findNode(*context, handle->path);
    if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    fillFileInfo(*node, fileInfo);
    return STATUS_SUCCESS;
  } catch (...) {
    mountTrace(kErrorLevel, "Flush exception");
    return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS fsGetFileInfo(FSP_FILE_SYSTEM* fileSystem, void* fileContext,
                       FSP_FSCTL_FILE_INFO* fileInfo) {
  return fsFlush(fileSystem, fileContext, fileInfo);
}

// Needs no handle, so a name lookup neither touches the handle registry nor builds a chunk map.
NTSTATUS fsGetFileInfoByName(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName,
                             FSP_FSCTL_FILE_INFO* fileInfo) {
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || fileInfo == nullptr) return STATUS_INVALID_PARAMETER;
    const SnapshotNode* node = findNode(*context, normalizeMountPath(fileName ? fileName : u""));
    if (node == nullptr) {
      if (mountTraceEnabled()) {
        mountTrace(kTraceLevel, "GetFileInfoByName NOT-FOUND raw='" + traceText(fileName) + "'");
      }
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    fillFileInfo(*node, fileInfo);
    return STATUS_SUCCESS;
  } catch (...) {
    mountTrace(kErrorLevel, "GetFileInfoByName exception");
    return STATUS_UNSUCCESSFUL;
  }
}

// The file context is ignored because one descriptor serves the whole volume.
NTSTATUS fsGetSecurity(FSP_FILE_SYSTEM* fileSystem, void*, void* securityDescriptor,
                       size_t* securityDescriptorSize) {
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || securityDescriptorSize == nullptr) return STATUS_INVALID_PARAMETER;
    return copyDescriptor(*context, securityDescriptor, securityDescriptorSize);
  } catch (...) {
    mountTrace(kErrorLevel, "GetSecurity exception");
    return STATUS_UNSUCCESSFUL;
  }
}

// Fills the buffer with as many entries as fit: "." and ".." first (except in the root), then the
// children in their sorted order. The caller passes the last name it received as the marker to get
// the next part. The pattern is ignored, so no filtering happens here.
NTSTATUS fsReadDirectory(FSP_FILE_SYSTEM* fileSystem, void* fileContext, const char16_t*,
                         const char16_t* marker, void* buffer, uint32_t length,
                         uint32_t* bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || bytesTransferred == nullptr || buffer == nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<HandleContext> handle = findHandle(fileSystem, handleId(fileContext));
    if (!handle) {
      mountTrace(kErrorLevel,
                 "ReadDirectory invalid handle ptr=" + std::to_string(handleId(fileContext)));
      return STATUS_FILE_CLOSED;
    }
    if (!handle->isDir) return STATUS_NOT_A_DIRECTORY;
    if (context->api.addDirInfo == nullptr) return STATUS_NOT_IMPLEMENTED;
    const SnapshotNode* directory = findNode(*context, handle->path);
    if (directory == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Has to come before `children` is read below. A folder that cannot be loaded gives an error,
    // so it is not mistaken for an empty one.
    if (!loadFolderChildren(*context, handle->path)) return STATUS_IO_DEVICE_ERROR;

    // The marker is the name of the last entry returned; the listing goes on after it.
    std::u16string after = marker ? marker : u"";
    if (!after.empty()) {
      // Normalised like a lookup key, because it is compared with the children's keys and not with
      // the names shown for them.
      std::u16string normalized = normalizeMountPath(after);
      const size_t slash = normalized.rfind(u'/');
      // Keeps the last path component: in "/a.txt" the slash is at 0, leaving "a.txt". Without a
      // slash rfind gives npos, npos + 1 wraps to 0 and the whole string is kept.
      after = slash + 1 < normalized.size() ? normalized.substr(slash + 1) : normalized;
    }
    const auto traceDone = [&](const std::string& shownMarker) {
      if (mountTraceEnabled()) {
        mountTrace(kTraceLevel, "ReadDirectory path=" + traceText(handle->path) + " marker=" +
                                    shownMarker + " bytes=" + std::to_string(*bytesTransferred));
      }
    };

    const bool isRoot = handle->path == u"/";
    if (!isRoot) {
      // An empty marker means a listing from the start, the one case in which "." is due. A marker
      // of "." resumes at "..", and any other marker skips both.
      if (after.empty()) {
        if (!addDirEntry(*context, buffer, length, bytesTransferred, u".", *directory)) {
          traceDone("<dot>");
          // A full buffer is still success: the bytes written so far count, and the missing end
          // mark tells the caller to ask again.
          return STATUS_SUCCESS;
        }
      }
      if (after.empty() || after == u".") {
        if (const SnapshotNode* parent = findNode(*context, mountParentPath(handle->path))) {
          if (!addDirEntry(*context, buffer, length, bytesTransferred, u"..", *parent)) {
            traceDone("<dotdot>");
            return STATUS_SUCCESS;
          }
        }
      }
    }
    // "." and ".." name the dot entries, never a child: after either of them every child is
    // still to come, including names that sort before ".." ("-x", "!x", "#x").
    if (after == u"." || after == u"..") after.clear();

    bool complete = true;
    const std::u16string prefix = isRoot ? u"/" : handle->path + u"/";
    auto child = directory->children.begin();
    if (!after.empty()) {
      // Finds the first child that sorts strictly after the marker, so the marker itself need not
      // exist: with children a, b, d, both "b" and "c" continue at d. This relies on `children`
      // being sorted by the same comparison.
      child = std::upper_bound(directory->children.begin(), directory->children.end(), after);
    }
    for (; child != directory->children.end(); ++child) {
      if (child->empty()) continue;
      const SnapshotNode* node = findNode(*context, prefix + *child);
      if (node == nullptr) continue;
      // The key finds the node, but the entry is shown under its listed name where it has one.
      const std::u16string& name = node->listed == nullptr ? *child : node->listed->name;
      if (!addDirEntry(*context, buffer, length, bytesTransferred, name, *node)) {
        complete = false;
        break;
      }
    }
    // A null entry marks the end of the listing. It is added only if no child was turned away for
    // lack of room; otherwise the caller would take a partial listing for the whole.
    if (complete && !context->api.addDirInfo(nullptr, buffer, length, bytesTransferred)) {
      mountTrace(kErrorLevel,
                 "ReadDirectory sentinel addDirInfo failed path=" + traceText(handle->path));
    }
    traceDone(traceText(after));
    return STATUS_SUCCESS;
  } catch (...) {
    *bytesTransferred = 0;
    mountTrace(kErrorLevel, "ReadDirectory exception");
    return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS fsGetReparsePoint(FSP_FILE_SYSTEM* fileSystem, void* fileContext,
                           const char16_t* fileName, void* buffer, size_t* size) {
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string key;
    // An open handle takes precedence over the name. A null or unknown file context falls back to
    // the name, so a link's target can be read without opening it.
    if (std::shared_ptr<HandleContext> handle = findHandle(fileSystem, handleId(fileContext))) {
      key = handle->path;
    } else {
      key = normalizeMountPath(fileName ? fileName : u"");
    }
    const SnapshotNode* node = findNode(*context, key);
    if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!node->isLink) return STATUS_NOT_A_REPARSE_POINT;
    const std::u16string target = utf8ToWide(node->linkTarget);
    // Sizes are in bytes and no terminator is stored: the target "../a" needs 8.
    const size_t needed = 2 * target.size();
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, target.data(), needed);
    *size = needed;
    return STATUS_SUCCESS;
  } catch (...) {
    mountTrace(kErrorLevel, "GetReparsePoint exception");
    return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS fsGetEaByName(FSP_FILE_SYSTEM* fileSystem, const char16_t* fileName, const char* eaName,
                       void* buffer, size_t* size) {
  try {
    MountContext* context = findMountContext(fileSystem);
    if (context == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
    const SnapshotNode* node = findNode(*context, normalizeMountPath(fileName ? fileName : u""));
    if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Stands in for a node without attributes, so that the reference below binds to something
    // lasting and no copy is made.
    static const NodeAttributes kNone;
    const NodeAttributes& attributes = node->attributes ? *node->attributes : kNone;
    std::string answer;
    if (eaName == nullptr) {
      // The names of "user.a" and "user.note" give 7 + 10 = 17 bytes, each with its NUL.
      for (const auto& [name, value] : attributes) answer.append(name).push_back('\0');
    } else {
      auto found = std::find_if(attributes.begin(), attributes.end(),
                                [&](const auto& held) { return held.first == eaName; });
      if (found == attributes.end()) return STATUS_NONEXISTENT_EA_ENTRY;
      answer = found->second;
    }
    // An empty answer, such as a list without names or an empty value, succeeds with size 0 even
    // when no buffer is given. Otherwise the size needed is reported, as for a link's target.
    if (!answer.empty() && (buffer == nullptr || *size < answer.size())) {
      *size = answer.size();
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (!answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
    *size = answer.size();
    return STATUS_SUCCESS;
  } catch (...) {
    mountTrace(kErrorLevel, "GetEaByName exception");
    return STATUS_UNSUCCESSFUL;
  }
}

void fsDispatcherStopped(FSP_FILE_SYSTEM* fileSystem, bool normally) {
  if (normally) return;
  if (MountContext* context = findMountContext(fileSystem)) {
    // Only sets a flag: this runs on a dispatcher thread, and neither the context nor its handles
    // are taken out of the registries here.
    context->dispatcherEnded.store(true);
    mountTrace(kInfoLevel, "Dispatcher ended: volume unmounted from outside");
  }
}

}  // namespace brimlow::mount
