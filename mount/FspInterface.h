#pragma once
// The interface between the snapshot mount and our file-system runtime (libbrimlow-fsp.so): the
// records the two exchange, the table of callbacks the runtime calls on its dispatcher threads,
// and the twelve functions the runtime exports, which the mount resolves by name at run time.
// Statuses are 32-bit NTSTATUS-style values (negative for failures), text is UTF-16.
//
// Layouts are fixed (checked below) because both sides are compiled separately and meet only
// through dlsym. Everything here is plain data; thread safety is the users' concern.

#include <cstddef>
#include <cstdint>

namespace brimlow::fsp {

using NTSTATUS = int32_t;

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
// The entry has no extended attribute of the name asked for.
constexpr NTSTATUS STATUS_NONEXISTENT_EA_ENTRY = static_cast<NTSTATUS>(0xC0000051);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS STATUS_FILE_CLOSED = static_cast<NTSTATUS>(0xC0000128);
constexpr NTSTATUS STATUS_NOT_A_REPARSE_POINT = static_cast<NTSTATUS>(0xC0000275);
// A read whose data could not be produced (damaged or vanished repository data).
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185);

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
// The reparse tag of a symbolic link.
constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;

// The volume's parameters, handed to FspFileSystemCreate.
struct FSP_FSCTL_VOLUME_PARAMS {
  uint16_t Version;  // the structure's size
  uint16_t SectorSize;
  uint16_t SectorsPerAllocationUnit;
  uint16_t MaxComponentLength;
  uint64_t VolumeCreationTime;  // FILETIME
  uint32_t VolumeSerialNumber;
  uint32_t TransactTimeout;
  uint32_t IrpTimeout;
  uint32_t IrpCapacity;
  uint32_t FileInfoTimeout;  // milliseconds the kernel may keep names and attributes
  uint32_t Flags;            // the first flag word
  char16_t Prefix[192];
  char16_t FileSystemName[16];
  uint32_t Flags2;  // the second flag word
  uint8_t Reserved[44];
};
static_assert(sizeof(FSP_FSCTL_VOLUME_PARAMS) == 504);

// Bits of the first flag word.
constexpr uint32_t kVolumeFlagsPassQueryDirectory = 0x2800;  // pattern and file name
constexpr uint32_t kVolumeFlagsReadOnlyCasePreserved = 0x20E;  // case-preserved, Unicode,
                                                               // persistent ACLs, read-only
constexpr uint32_t kVolumeFlagReadOnly = 0x200;

// Bits of FSP_FSCTL_FILE_INFO::PosixFlags: which of the entry's own POSIX values it carries.
constexpr uint32_t FSP_POSIX_MODE = 0x1;
constexpr uint32_t FSP_POSIX_UID = 0x2;
constexpr uint32_t FSP_POSIX_GID = 0x4;

// An entry's attributes. The Windows fields come first; this platform's part follows them:
// what a Windows volume keeps in an entry's security descriptor (its owner, group and
// permission bits) and what its times lose below their 100-ns tick. A value PosixFlags does not
// name is the volume's (its MountSecurityRecord); FILE_ATTRIBUTE_READONLY shows as the
// permission bits without their write bits.
struct FSP_FSCTL_FILE_INFO {
  uint32_t FileAttributes;
  uint32_t ReparseTag;
  uint64_t AllocationSize;
  uint64_t FileSize;
  uint64_t CreationTime;  // FILETIME: 100-ns units since 1601-01-01 UTC
  uint64_t LastAccessTime;
  uint64_t LastWriteTime;
  uint64_t ChangeTime;
  uint64_t IndexNumber;
  uint32_t HardLinks;
  uint32_t EaSize;
  uint32_t PosixFlags;  // FSP_POSIX_* bits
  uint32_t PosixMode;   // permission bits, setuid, setgid and sticky included (07777)
  uint32_t Uid;
  uint32_t Gid;
  // The nanoseconds (0-99) below the tick of CreationTime, LastAccessTime, LastWriteTime and
  // ChangeTime.
  uint8_t CreationTimeNs;
  uint8_t LastAccessTimeNs;
  uint8_t LastWriteTimeNs;
  uint8_t ChangeTimeNs;
  uint32_t Reserved;
};
static_assert(sizeof(FSP_FSCTL_FILE_INFO) == 96);

// One directory entry: the fixed part, then the name's UTF-16 units (no terminator).
struct FSP_FSCTL_DIR_INFO {
  uint16_t Size;  // the whole entry in bytes, name included
  uint8_t Reserved0[6];
  FSP_FSCTL_FILE_INFO FileInfo;
  uint8_t Padding[24];
  // char16_t FileNameBuf[] follows
};
static_assert(sizeof(FSP_FSCTL_DIR_INFO) == 128);
static_assert(offsetof(FSP_FSCTL_DIR_INFO, FileInfo) == 8);

struct FSP_FSCTL_VOLUME_INFO {
  uint64_t TotalSize;
  uint64_t FreeSize;
  uint16_t VolumeLabelLength;  // bytes
  char16_t VolumeLabel[32];
};

// A file system created by the runtime; opaque to the mount.
struct FSP_FILE_SYSTEM;

// One piece of a read's answer.
struct FSP_READ_SLICE {
  const void* Data;
  uint64_t Length;
};

// A read's answer as ReadSlices gives it: Count slices in file order, and what keeps their
// memory alive (Release is called exactly once with Keep after a successful ReadSlices, and
// never after a failed one).
struct FSP_READ_SLICES {
  const FSP_READ_SLICE* Slices;
  uint32_t Count;
  void* Keep;
  void (*Release)(void* Keep);
};

// The callbacks, called by the runtime on its dispatcher threads. A FileContext is the value
// the file system stored through PFileContext at Create or Open.
struct FSP_FILE_SYSTEM_INTERFACE {
  NTSTATUS (*GetVolumeInfo)(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  NTSTATUS (*SetVolumeLabel)(FSP_FILE_SYSTEM* FileSystem, const char16_t* VolumeLabel,
                             FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  NTSTATUS (*GetSecurityByName)(FSP_FILE_SYSTEM* FileSystem, const char16_t* FileName,
                                uint32_t* PFileAttributes, void* SecurityDescriptor,
                                size_t* PSecurityDescriptorSize);
  NTSTATUS (*Create)(FSP_FILE_SYSTEM* FileSystem, const char16_t* FileName,
                     uint32_t CreateOptions, uint32_t GrantedAccess, uint32_t FileAttributes,
                     void* SecurityDescriptor, uint64_t AllocationSize, void** PFileContext,
                     FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Open)(FSP_FILE_SYSTEM* FileSystem, const char16_t* FileName,
                   uint32_t CreateOptions, uint32_t GrantedAccess, void** PFileContext,
                   FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Overwrite)(FSP_FILE_SYSTEM* FileSystem, void* FileContext, uint32_t FileAttributes,
                        bool ReplaceFileAttributes, uint64_t AllocationSize,
                        FSP_FSCTL_FILE_INFO* FileInfo);
  void (*Cleanup)(FSP_FILE_SYSTEM* FileSystem, void* FileContext, const char16_t* FileName,
                  uint32_t Flags);
  void (*Close)(FSP_FILE_SYSTEM* FileSystem, void* FileContext);
  NTSTATUS (*Read)(FSP_FILE_SYSTEM* FileSystem, void* FileContext, void* Buffer,
                   uint64_t Offset, uint32_t Length, uint32_t* PBytesTransferred);
  NTSTATUS (*Write)(FSP_FILE_SYSTEM* FileSystem, void* FileContext, void* Buffer,
                    uint64_t Offset, uint32_t Length, bool WriteToEndOfFile,
                    bool ConstrainedIo, uint32_t* PBytesTransferred,
                    FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Flush)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                    FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*GetFileInfo)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                          FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*SetBasicInfo)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                           uint32_t FileAttributes, uint64_t CreationTime,
                           uint64_t LastAccessTime, uint64_t LastWriteTime,
                           uint64_t ChangeTime, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*SetFileSize)(FSP_FILE_SYSTEM* FileSystem, void* FileContext, uint64_t NewSize,
                          bool SetAllocationSize, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*CanDelete)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                        const char16_t* FileName);
  NTSTATUS (*Rename)(FSP_FILE_SYSTEM* FileSystem, void* FileContext, const char16_t* FileName,
                     const char16_t* NewFileName, bool ReplaceIfExists);
  NTSTATUS (*GetSecurity)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                          void* SecurityDescriptor, size_t* PSecurityDescriptorSize);
  NTSTATUS (*SetSecurity)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                          uint32_t SecurityInformation, const void* ModificationDescriptor);
  NTSTATUS (*ReadDirectory)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                            const char16_t* Pattern, const char16_t* Marker, void* Buffer,
                            uint32_t Length, uint32_t* PBytesTransferred);
  // A symbolic link's target: UTF-16 units into Buffer, their size in bytes through PSize
  // (in: the buffer's size). STATUS_NOT_A_REPARSE_POINT for anything else.
  NTSTATUS (*GetReparsePoint)(FSP_FILE_SYSTEM* FileSystem, void* FileContext,
                              const char16_t* FileName, void* Buffer, size_t* PSize);
  // Called once on a dispatcher thread when the dispatcher ends on its own (the volume was
  // unmounted from outside); Normally is false then. Not called for FspFileSystemStopDispatcher.
  void (*DispatcherStopped)(FSP_FILE_SYSTEM* FileSystem, bool Normally);
  // Read without a copy on the file system's side: the answer is a list of slices of memory
  // the file system keeps alive until the runtime has handed them to the kernel and calls
  // Slices->Release(Slices->Keep). Optional; without it the runtime reads through Read.
  NTSTATUS (*ReadSlices)(FSP_FILE_SYSTEM* FileSystem, void* FileContext, uint64_t Offset,
                         uint32_t Length, struct FSP_READ_SLICES* Slices);
  // The attributes of a file or folder by name, as Open would give them, without a handle:
  // what a name lookup asks for.
  NTSTATUS (*GetFileInfoByName)(FSP_FILE_SYSTEM* FileSystem, const char16_t* FileName,
                                FSP_FSCTL_FILE_INFO* FileInfo);
  // An entry's extended attributes by name, without a handle; their names are byte strings,
  // as a Windows volume's are, in the system's form ("user.note"). With a null EaName the
  // names, each followed by a NUL; otherwise that attribute's value, or
  // STATUS_NONEXISTENT_EA_ENTRY. Buffer and PSize as in GetReparsePoint. Optional: without it
  // the volume has no extended attributes. They cannot be changed through the interface.
  NTSTATUS (*GetEaByName)(FSP_FILE_SYSTEM* FileSystem, const char16_t* FileName,
                          const char* EaName, void* Buffer, size_t* PSize);
  void* Reserved[29];  // later members; null
};

// The runtime's exports.
using FspFileSystemCreateFn = NTSTATUS (*)(const char16_t* DevicePath,
                                           const FSP_FSCTL_VOLUME_PARAMS* VolumeParams,
                                           const FSP_FILE_SYSTEM_INTERFACE* Interface,
                                           FSP_FILE_SYSTEM** PFileSystem);
using FspFileSystemSetMountPointFn = NTSTATUS (*)(FSP_FILE_SYSTEM* FileSystem,
                                                  const char16_t* MountPoint);
using FspFileSystemSetMountPointExFn = NTSTATUS (*)(FSP_FILE_SYSTEM* FileSystem,
                                                    const char16_t* MountPoint,
                                                    const void* SecurityDescriptor);
using FspFileSystemStartDispatcherFn = NTSTATUS (*)(FSP_FILE_SYSTEM* FileSystem,
                                                    uint32_t ThreadCount);
using FspFileSystemStopDispatcherFn = void (*)(FSP_FILE_SYSTEM* FileSystem);
using FspFileSystemDeleteFn = void (*)(FSP_FILE_SYSTEM* FileSystem);
using FspFileSystemAddDirInfoFn = bool (*)(FSP_FSCTL_DIR_INFO* DirInfo, void* Buffer,
                                           uint32_t Length, uint32_t* PBytesTransferred);
// The directory-buffer helpers: exported for completeness, the mount never calls them.
using FspFileSystemAcquireDirectoryBufferFn = bool (*)(void** PDirBuffer, bool Reset,
                                                       NTSTATUS* PResult);
using FspFileSystemFillDirectoryBufferFn = bool (*)(void** PDirBuffer,
                                                    FSP_FSCTL_DIR_INFO* DirInfo,
                                                    NTSTATUS* PResult);
using FspFileSystemReadDirectoryBufferFn = void (*)(void** PDirBuffer, const char16_t* Marker,
                                                    void* Buffer, uint32_t Length,
                                                    uint32_t* PBytesTransferred);
using FspFileSystemReleaseDirectoryBufferFn = void (*)(void** PDirBuffer);
using FspFileSystemDeleteDirectoryBufferFn = void (*)(void** PDirBuffer);

// The mount's security record, the bytes the volume's descriptor consists of on this platform:
// who owns every entry and with which permission bits it is shown. Little-endian, packed.
struct MountSecurityRecord {
  uint32_t Magic;  // kMountSecurityMagic
  uint32_t Uid;
  uint32_t Gid;
  uint32_t FileMode;
  uint32_t DirectoryMode;
  uint32_t LinkMode;
};
constexpr uint32_t kMountSecurityMagic = 0x44534D42;  // "BMSD"

// The runtime's library file name.
constexpr const char* kRuntimeLibraryName = "libbrimlow-fsp.so";

}  // namespace brimlow::fsp
