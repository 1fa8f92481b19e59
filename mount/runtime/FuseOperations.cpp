// The kernel's requests, each answered through the mount's callbacks: a name's attributes
// through GetFileInfoByName, contents through Open, Read and Close (one handle per recently read
// node when the kernel reads files without opening them), listings through
// ReadDirectory (read whole at opendir, so a readdir offset is simply the index into the
// folder's immutable listing and a listing resumes exactly), links through GetReparsePoint,
// extended attributes through GetEaByName. Every change is answered with EROFS here, without
// the callbacks.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstring>
#include <memory>

#include "mount/MountText.h"
#include "mount/runtime/FuseRuntime.h"
#include "mount/runtime/StatusToErrno.h"
#include "platform/Time.h"

namespace brimlow::fsp {
namespace {

constexpr size_t kListingBufferSize = 65536;
// Read-ahead requests the kernel may have outstanding at once (its default is 12).
constexpr unsigned kMaxBackgroundRequests = 64;
// Pieces of one reply written at once; the device takes at most IOV_MAX, the header included.
constexpr size_t kMaxReplyPieces = 256;

FSP_FILE_SYSTEM* fileSystemOf(fuse_req_t req) {
  return static_cast<FSP_FILE_SYSTEM*>(fuse_req_userdata(req));
}

void replyStatus(fuse_req_t req, NTSTATUS status) { fuse_reply_err(req, statusToErrno(status)); }

// Every request that would change the volume, whatever its arguments: a snapshot never changes,
// so the answer needs nothing from the callbacks.
template <typename... Ignored>
void refuseChange(fuse_req_t req, Ignored...) {
  fuse_reply_err(req, EROFS);
}

bool pathOf(FSP_FILE_SYSTEM* fs, fuse_ino_t ino, std::u16string* path,
            FSP_FSCTL_FILE_INFO* info = nullptr) {
  std::lock_guard<std::mutex> lock(fs->inodeMutex);
  auto it = fs->inodes.find(ino);
  if (it == fs->inodes.end()) return false;
  *path = it->second.path;
  if (info != nullptr) *info = it->second.info;
  return true;
}

std::u16string childPath(const std::u16string& parent, const std::u16string& name) {
  return parent == u"/" ? u"/" + name : parent + u"/" + name;
}

// Registers one more kernel reference to `path` and returns its node id.
fuse_ino_t rememberInode(FSP_FILE_SYSTEM* fs, const std::u16string& path,
                         const FSP_FSCTL_FILE_INFO& info) {
  std::lock_guard<std::mutex> lock(fs->inodeMutex);
  auto known = fs->inodeByPath.find(path);
  if (known != fs->inodeByPath.end()) {
    RuntimeInode& inode = fs->inodes[known->second];
    ++inode.lookups;
    inode.info = info;
    return known->second;
  }
  const fuse_ino_t ino = fs->nextInode++;
  const auto added = fs->inodes.emplace(ino, RuntimeInode{path, 1, info}).first;
  fs->inodeByPath.emplace(added->second.path, ino);
  return ino;
}

void forgetInode(FSP_FILE_SYSTEM* fs, fuse_ino_t ino, uint64_t count) {
  if (ino == FUSE_ROOT_ID) return;
  {
    std::lock_guard<std::mutex> lock(fs->inodeMutex);
    auto it = fs->inodes.find(ino);
    if (it == fs->inodes.end()) return;
    if (it->second.lookups > count) {
      it->second.lookups -= count;
      return;
    }
    fs->inodeByPath.erase(it->second.path);
    fs->inodes.erase(it);
  }
  // Node ids are never used again, so nothing could find its handle any more.
  dropNodeFiles(fs, ino);
}

// The node id of `path`, or a stable stand-in (never 0) when the kernel holds none for it.
fuse_ino_t knownInode(FSP_FILE_SYSTEM* fs, const std::u16string& path) {
  {
    std::lock_guard<std::mutex> lock(fs->inodeMutex);
    auto known = fs->inodeByPath.find(path);
    if (known != fs->inodeByPath.end()) return known->second;
  }
  return std::hash<std::u16string>{}(path) | (fuse_ino_t{1} << 63);
}

fuse_entry_param entryFor(FSP_FILE_SYSTEM* fs, fuse_ino_t ino, const FSP_FSCTL_FILE_INFO& info) {
  fuse_entry_param entry{};
  entry.ino = ino;
  entry.attr = runtimeStat(*fs, ino, info);
  entry.attr_timeout = fs->attributeTimeout;
  entry.entry_timeout = fs->attributeTimeout;
  return entry;
}

// The connection's terms. A volume's contents never change while it is mounted (it shows a
// snapshot), so the kernel keeps the pages it read even when it asks for attributes again, and
// reads ahead asynchronously with as many requests at once as it likes, each as large as it
// offers (the read-ahead size the kernel proposes is kept, and libfuse's request size, 1 MiB,
// is the largest the kernel allows). A file's open would only find what a read finds by node
// id, so where the kernel can do without opens they are declined (see opOpen).
void opInit(void* userdata, fuse_conn_info* conn) {
  if ((conn->capable & FUSE_CAP_ASYNC_READ) != 0) conn->want |= FUSE_CAP_ASYNC_READ;
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  conn->max_background = kMaxBackgroundRequests;
  conn->congestion_threshold = kMaxBackgroundRequests * 3 / 4;
  if ((conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0) {
    static_cast<FSP_FILE_SYSTEM*>(userdata)->opensDeclined.store(true);
  }
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  std::u16string parentPath;
  if (!pathOf(fs, parent, &parentPath)) return (void)fuse_reply_err(req, ENOENT);
  const std::u16string path = childPath(parentPath, brimlow::mount::utf8ToWide(name));
  FSP_FSCTL_FILE_INFO info{};
  const NTSTATUS status = fs->callbacks->GetFileInfoByName(fs, path.c_str(), &info);
  if (status < 0) return replyStatus(req, status);
  const fuse_ino_t ino = rememberInode(fs, path, info);
  const fuse_entry_param entry = entryFor(fs, ino, info);
  fuse_reply_entry(req, &entry);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
  forgetInode(fileSystemOf(req), ino, count);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) forgetInode(fileSystemOf(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  std::u16string path;
  FSP_FSCTL_FILE_INFO info{};
  if (!pathOf(fs, ino, &path, &info)) return (void)fuse_reply_err(req, ENOENT);
  const struct stat attributes = runtimeStat(*fs, ino, info);
  fuse_reply_attr(req, &attributes, fs->attributeTimeout);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  std::u16string path;
  if (!pathOf(fs, ino, &path)) return (void)fuse_reply_err(req, ENOENT);
  std::u16string target(256, u'\0');
  for (;;) {
    size_t size = target.size() * 2;
    const NTSTATUS status =
        fs->callbacks->GetReparsePoint(fs, nullptr, path.c_str(), target.data(), &size);
    if (status == STATUS_BUFFER_TOO_SMALL && size > target.size() * 2) {
      target.resize(size / 2);
      continue;
    }
    if (status < 0) return replyStatus(req, status);
    target.resize(size / 2);
    break;
  }
  const std::string bytes = brimlow::mount::wideToUtf8(target);
  fuse_reply_readlink(req, bytes.c_str());
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
    return refuseChange(req);
  }
  std::u16string path;
  if (!pathOf(fs, ino, &path)) return (void)fuse_reply_err(req, ENOENT);
  // Declined: from this answer on the kernel opens and releases files by itself, with its
  // cache of their pages kept across opens, and reads name the node alone (see opRead).
  if (fs->opensDeclined.load()) return (void)fuse_reply_err(req, ENOSYS);
  void* context = nullptr;
  FSP_FSCTL_FILE_INFO info{};
  const NTSTATUS status = fs->callbacks->Open(fs, path.c_str(), 0, 0, &context, &info);
  if (status < 0) return replyStatus(req, status);
  fi->fh = reinterpret_cast<uintptr_t>(context);
  // A snapshot never changes: what the kernel cached of it stays true.
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) != 0) fs->callbacks->Close(fs, context);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  void* context = reinterpret_cast<void*>(fi->fh);
  // A file the kernel did not open (handles are never 0): the node's own handle, held until
  // this reply is written.
  std::shared_ptr<NodeFile> nodeFile;
  if (fi->fh == 0) {
    NTSTATUS status = STATUS_SUCCESS;
    nodeFile = nodeFileFor(fs, ino, &status);
    if (!nodeFile) return replyStatus(req, status);
    context = nodeFile->context;
  }
  if (fs->callbacks->ReadSlices != nullptr) {
    // The reply is written from the file system's own memory: no copy on this side.
    FSP_READ_SLICES slices{};
    const NTSTATUS status = fs->callbacks->ReadSlices(
        fs, context, static_cast<uint64_t>(offset), static_cast<uint32_t>(size), &slices);
    if (status < 0) return replyStatus(req, status);
    thread_local std::vector<iovec> pieces;
    pieces.clear();
    size_t total = 0;
    for (uint32_t i = 0; i < slices.Count; ++i) {
      if (slices.Slices[i].Length == 0) continue;
      pieces.push_back(iovec{const_cast<void*>(slices.Slices[i].Data),
                             static_cast<size_t>(slices.Slices[i].Length)});
      total += pieces.back().iov_len;
    }
    if (pieces.size() <= kMaxReplyPieces) {
      fuse_reply_iov(req, pieces.data(), static_cast<int>(pieces.size()));
    } else {
      // More pieces than one write takes (a file of very small chunks): joined first.
      std::vector<char> joined(total);
      size_t at = 0;
      for (const iovec& piece : pieces) {
        std::memcpy(joined.data() + at, piece.iov_base, piece.iov_len);
        at += piece.iov_len;
      }
      fuse_reply_buf(req, joined.data(), joined.size());
    }
    if (slices.Release != nullptr) slices.Release(slices.Keep);
    return;
  }
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  uint32_t transferred = 0;
  const NTSTATUS status =
      fs->callbacks->Read(fs, context, buffer.data(), static_cast<uint64_t>(offset),
                          static_cast<uint32_t>(size), &transferred);
  if (status < 0) return replyStatus(req, status);
  fuse_reply_buf(req, buffer.data(), transferred);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  void* context = reinterpret_cast<void*>(fi->fh);
  fs->callbacks->Cleanup(fs, context, nullptr, 0);
  fs->callbacks->Close(fs, context);
  fuse_reply_err(req, 0);
}

// Reads the folder's whole listing through ReadDirectory, one buffer after another, each call
// going on after the last name the previous one returned.
NTSTATUS readListing(FSP_FILE_SYSTEM* fs, void* context, std::vector<ListedEntry>* entries) {
  std::vector<uint8_t> buffer(kListingBufferSize);
  std::u16string marker;
  for (;;) {
    uint32_t transferred = 0;
    const NTSTATUS status = fs->callbacks->ReadDirectory(
        fs, context, nullptr, marker.empty() ? nullptr : marker.c_str(), buffer.data(),
        static_cast<uint32_t>(buffer.size()), &transferred);
    if (status < 0) return status;
    size_t position = 0;
    bool ended = false;
    size_t added = 0;
    while (position + sizeof(uint16_t) <= transferred) {
      uint16_t size = 0;
      std::memcpy(&size, buffer.data() + position, sizeof size);
      if (size == 0) {
        ended = true;
        break;
      }
      if (size < sizeof(FSP_FSCTL_DIR_INFO) || position + size > transferred) break;
      ListedEntry entry;
      std::memcpy(&entry.info, buffer.data() + position + offsetof(FSP_FSCTL_DIR_INFO, FileInfo),
                  sizeof entry.info);
      entry.name.resize((size - sizeof(FSP_FSCTL_DIR_INFO)) / 2);
      std::memcpy(entry.name.data(), buffer.data() + position + sizeof(FSP_FSCTL_DIR_INFO),
                  entry.name.size() * 2);
      marker = entry.name;
      entries->push_back(std::move(entry));
      ++added;
      position += (size + 7u) & ~size_t{7};
    }
    // A call that brought nothing new cannot be followed by one that will.
    if (ended || added == 0) return STATUS_SUCCESS;
  }
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  std::u16string path;
  if (!pathOf(fs, ino, &path)) return (void)fuse_reply_err(req, ENOENT);
  auto directory = std::make_unique<DirectoryHandle>();
  FSP_FSCTL_FILE_INFO info{};
  NTSTATUS status = fs->callbacks->Open(fs, path.c_str(), 0, 0, &directory->context, &info);
  if (status < 0) return replyStatus(req, status);
  status = readListing(fs, directory->context, &directory->entries);
  if (status < 0) {
    fs->callbacks->Close(fs, directory->context);
    return replyStatus(req, status);
  }
  // The root's listing has no dot entries of its own; every folder shows them.
  if (directory->entries.empty() || directory->entries.front().name != u".") {
    directory->entries.insert(directory->entries.begin(),
                              {ListedEntry{u".", info}, ListedEntry{u"..", info}});
  }
  DirectoryHandle* handle = directory.get();
  fi->fh = reinterpret_cast<uintptr_t>(handle);
  fi->keep_cache = 1;
  fi->cache_readdir = 1;
  {
    std::lock_guard<std::mutex> lock(fs->directoryMutex);
    fs->directories.emplace(handle, std::move(directory));
  }
  if (fuse_reply_open(req, fi) != 0) {
    fs->callbacks->Close(fs, handle->context);
    std::lock_guard<std::mutex> lock(fs->directoryMutex);
    fs->directories.erase(handle);
  }
}

void replyListing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                  bool plus) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  auto* directory = reinterpret_cast<DirectoryHandle*>(fi->fh);
  std::u16string path;
  if (!pathOf(fs, ino, &path)) return (void)fuse_reply_err(req, ENOENT);
  std::vector<char> buffer(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(offset); i < directory->entries.size(); ++i) {
    const ListedEntry& entry = directory->entries[i];
    const std::string name = brimlow::mount::wideToUtf8(entry.name);
    const bool dot = entry.name == u"." || entry.name == u"..";
    const off_t next = static_cast<off_t>(i + 1);
    size_t needed = 0;
    if (plus) {
      fuse_entry_param param{};
      needed = fuse_add_direntry_plus(req, nullptr, 0, name.c_str(), &param, next);
      if (used + needed > size) break;
      // Every entry but the dot entries counts as a lookup the kernel will forget.
      const fuse_ino_t child = dot ? ino : rememberInode(fs, childPath(path, entry.name), entry.info);
      param = entryFor(fs, child, entry.info);
      if (dot) param.ino = 0;
      fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &param, next);
    } else {
      // A plain listing names no node ids the kernel keeps, but an entry numbered 0 counts as
      // deleted to every reader of the folder: the entry carries its node's id when it has one.
      struct stat attributes = runtimeStat(*fs, dot ? ino : knownInode(fs, childPath(path, entry.name)), entry.info);
      needed = fuse_add_direntry(req, nullptr, 0, name.c_str(), &attributes, next);
      if (used + needed > size) break;
      fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &attributes, next);
    }
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  replyListing(req, ino, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                   fuse_file_info* fi) {
  replyListing(req, ino, size, offset, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  auto* directory = reinterpret_cast<DirectoryHandle*>(fi->fh);
  fs->callbacks->Cleanup(fs, directory->context, nullptr, 0);
  fs->callbacks->Close(fs, directory->context);
  {
    std::lock_guard<std::mutex> lock(fs->directoryMutex);
    fs->directories.erase(directory);
  }
  fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  FSP_FSCTL_VOLUME_INFO volume{};
  const NTSTATUS status = fs->callbacks->GetVolumeInfo(fs, &volume);
  if (status < 0) return replyStatus(req, status);
  struct statvfs info {};
  const uint64_t unit = fs->params.SectorSize != 0 ? fs->params.SectorSize : 4096;
  info.f_bsize = unit;
  info.f_frsize = unit;
  info.f_blocks = volume.TotalSize / unit;
  info.f_bfree = volume.FreeSize / unit;
  info.f_bavail = volume.FreeSize / unit;
  info.f_namemax = fs->params.MaxComponentLength != 0 ? fs->params.MaxComponentLength : 255;
  fuse_reply_statfs(req, &info);
}

// A time of the file information: its 100-ns ticks and the nanoseconds below them.
struct timespec instantOf(uint64_t fileTime, uint8_t nanoseconds) {
  struct timespec instant = platform::timespecFromFileTime(static_cast<int64_t>(fileTime));
  if (nanoseconds < 100) instant.tv_nsec += nanoseconds;
  return instant;
}

// An entry's extended attributes: a value by name, or (`name` null) the names. The kernel asks
// first with `size` 0 for the room it needs, then with that room.
void replyAttribute(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  FSP_FILE_SYSTEM* fs = fileSystemOf(req);
  if (fs->callbacks->GetEaByName == nullptr) return (void)fuse_reply_err(req, ENOTSUP);
  std::u16string path;
  if (!pathOf(fs, ino, &path)) return (void)fuse_reply_err(req, ENOENT);
  std::vector<char> buffer(size);
  size_t length = size;
  const NTSTATUS status = fs->callbacks->GetEaByName(fs, path.c_str(), name,
                                                     size == 0 ? nullptr : buffer.data(), &length);
  if (size == 0 && (status >= 0 || status == STATUS_BUFFER_TOO_SMALL)) {
    return (void)fuse_reply_xattr(req, length);
  }
  if (status < 0) return replyStatus(req, status);
  fuse_reply_buf(req, buffer.data(), length);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  replyAttribute(req, ino, name, size);
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  replyAttribute(req, ino, nullptr, size);
}

}  // namespace

struct stat runtimeStat(const FSP_FILE_SYSTEM& fs, fuse_ino_t inode,
                        const FSP_FSCTL_FILE_INFO& info) {
  struct stat out {};
  out.st_ino = inode;
  uint32_t permissions = 0;
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.st_mode = S_IFDIR;
    permissions = fs.security.DirectoryMode;
    out.st_nlink = 2;
  } else if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
             info.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    out.st_mode = S_IFLNK;
    permissions = fs.security.LinkMode;
    out.st_nlink = 1;
  } else {
    out.st_mode = S_IFREG;
    permissions = fs.security.FileMode;
    out.st_nlink = info.HardLinks != 0 ? info.HardLinks : 1;
  }
  if ((info.PosixFlags & FSP_POSIX_MODE) != 0) permissions = info.PosixMode & 07777;
  // What is read-only on a Windows volume cannot be written here either.
  if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) permissions &= ~0222u;
  out.st_mode |= permissions;
  out.st_uid = (info.PosixFlags & FSP_POSIX_UID) != 0 ? info.Uid : fs.security.Uid;
  out.st_gid = (info.PosixFlags & FSP_POSIX_GID) != 0 ? info.Gid : fs.security.Gid;
  out.st_size = static_cast<off_t>(info.FileSize);
  out.st_blocks = static_cast<blkcnt_t>(info.AllocationSize / 512);
  out.st_blksize = 4096;
  out.st_atim = instantOf(info.LastAccessTime, info.LastAccessTimeNs);
  out.st_mtim = instantOf(info.LastWriteTime, info.LastWriteTimeNs);
  out.st_ctim = instantOf(info.ChangeTime, info.ChangeTimeNs);
  return out;
}

NodeFile::~NodeFile() {
  fileSystem->callbacks->Cleanup(fileSystem, context, nullptr, 0);
  fileSystem->callbacks->Close(fileSystem, context);
}

std::shared_ptr<NodeFile> nodeFileFor(FSP_FILE_SYSTEM* fs, fuse_ino_t ino, NTSTATUS* status) {
  {
    std::lock_guard<std::mutex> lock(fs->nodeFileMutex);
    auto found = fs->nodeFiles.find(ino);
    if (found != fs->nodeFiles.end()) {
      fs->nodeFileOrder.splice(fs->nodeFileOrder.begin(), fs->nodeFileOrder,
                               found->second.second);
      return found->second.first;
    }
  }
  std::u16string path;
  if (!pathOf(fs, ino, &path)) {
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
  }
  void* context = nullptr;
  FSP_FSCTL_FILE_INFO info{};
  *status = fs->callbacks->Open(fs, path.c_str(), 0, 0, &context, &info);
  if (*status < 0) return nullptr;
  auto made = std::make_shared<NodeFile>(fs, context);
  // Closed outside the lock: a Close takes the callbacks' own locks.
  std::vector<std::shared_ptr<NodeFile>> dropped;
  std::lock_guard<std::mutex> lock(fs->nodeFileMutex);
  auto [entry, added] = fs->nodeFiles.try_emplace(ino, made, fs->nodeFileOrder.end());
  if (!added) {
    // Another request opened it meanwhile: that handle is the node's, this one goes.
    dropped.push_back(std::move(made));
    return entry->second.first;
  }
  fs->nodeFileOrder.push_front(ino);
  entry->second.second = fs->nodeFileOrder.begin();
  while (fs->nodeFiles.size() > kRecentlyReadFiles) {
    auto oldest = fs->nodeFiles.find(fs->nodeFileOrder.back());
    dropped.push_back(std::move(oldest->second.first));
    fs->nodeFiles.erase(oldest);
    fs->nodeFileOrder.pop_back();
  }
  return entry->second.first;
}

void dropNodeFiles(FSP_FILE_SYSTEM* fs, fuse_ino_t ino) {
  std::vector<std::shared_ptr<NodeFile>> dropped;
  std::lock_guard<std::mutex> lock(fs->nodeFileMutex);
  if (ino == 0) {
    for (auto& [node, entry] : fs->nodeFiles) dropped.push_back(std::move(entry.first));
    fs->nodeFiles.clear();
    fs->nodeFileOrder.clear();
    return;
  }
  auto found = fs->nodeFiles.find(ino);
  if (found == fs->nodeFiles.end()) return;
  dropped.push_back(std::move(found->second.first));
  fs->nodeFileOrder.erase(found->second.second);
  fs->nodeFiles.erase(found);
}

const fuse_lowlevel_ops& runtimeOperations() {
  // In the order the structure declares its members, as designated initialisers require. The
  // members left out stay null, and libfuse answers them with ENOSYS; GCC 12 warns about every
  // member a designated initialiser leaves out, which is the point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  static const fuse_lowlevel_ops operations = {
      .init = opInit,
      .lookup = opLookup,
      .forget = opForget,
      .getattr = opGetattr,
      .setattr = refuseChange,
      .readlink = opReadlink,
      .mknod = refuseChange,
      .mkdir = refuseChange,
      .unlink = refuseChange,
      .rmdir = refuseChange,
      .symlink = refuseChange,
      .rename = refuseChange,
      .link = refuseChange,
      .open = opOpen,
      .read = opRead,
      .write = refuseChange,
      .release = opRelease,
      .opendir = opOpendir,
      .readdir = opReaddir,
      .releasedir = opReleasedir,
      .statfs = opStatfs,
      .setxattr = refuseChange,
      .getxattr = opGetxattr,
      .listxattr = opListxattr,
      .removexattr = refuseChange,
      .create = refuseChange,
      .forget_multi = opForgetMulti,
      .readdirplus = opReaddirplus,
  };
#pragma GCC diagnostic pop
  return operations;
}

}  // namespace brimlow::fsp
