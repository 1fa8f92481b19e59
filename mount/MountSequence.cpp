/*
 * Works out the settings handed to the runtime for a mount and readies the folder it will cover.
 * SnapshotMount.cpp asks for the thread count first, then the security record and the volume
 * parameters, and prepares the folder only once the file system has been created. Folder
 * preparation checks the parent and then the folder through ownPrivateFolder, which turns to
 * isOurMount and lazyUnmount only when a crashed mount blocks the way. Nothing is kept between
 * calls; the steps that can fail return false with a text for the user, while a bad thread count
 * just falls back to 1.
 */
#include "mount/MountSequence.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "mount/MountCallbacks.h"
#include "platform/Time.h"

// POSIX leaves this declaration to the program; the unmount helper is started with this
// environment.
extern char** environ;

namespace brimlow::mount {
namespace {

// The part after the dot is the same text as the file-system name set in makeVolumeParams; if the
// two drift apart, dead mounts may no longer be recognised.
constexpr const char* kMountType = "fuse.ResticVFS";

std::string errnoText(int error) { return std::string(std::strerror(error)); }

// /proc/self/mountinfo writes blanks, tabs, newlines and backslashes in paths as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // With "a\040b" the digits 040 give 32, a blank, and i moves past them, so the result is "a
    // b". A backslash without three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string octal = field.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(octal, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Whether `folder` is the mount point of one of our volumes (live or dead).
bool isOurMount(const std::string& folder) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent major:minor root mountpoint options ... - type source superoptions
    size_t position = 0;
    // Only the first five fields have fixed places; the mount point is the fifth, fields[4].
    std::string fields[5];
    for (std::string& field : fields) {
      const size_t end = line.find(' ', position);
      if (end == std::string::npos) break;
      field = line.substr(position, end - position);
      position = end + 1;
    }
    // The number of optional fields varies, so the type is found from the " - " separator. Blanks
    // inside paths are escaped, so a path cannot be mistaken for it.
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    const size_t typeEnd = line.find(' ', separator + 3);
    const std::string type = line.substr(separator + 3, typeEnd - separator - 3);
    if (type == kMountType && unescapeMountField(fields[4]) == folder) return true;
  }
  return false;
}

// Unmounts a dead volume lazily: directly when we may, else through the setuid helper that
// lets a user unmount their own FUSE volumes. The command line is fixed; the folder is one
// argument, never seen by a shell.
bool lazyUnmount(const std::string& folder) {
  // MNT_DETACH takes the volume out of the folder tree at once, even while something still holds
  // it open. Only EPERM leads on to the helper; other errors would not be cured by more rights.
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return true;
  if (errno != EPERM) return false;
  // posix_spawnp takes arguments as writable char pointers, hence the local arrays and the copy of
  // the path.
  char program[] = "fusermount3";
  char unmountFlag[] = "-u";
  char quietFlag[] = "-q";
  char lazyFlag[] = "-z";
  std::string path = folder;
  char* argv[] = {program, unmountFlag, quietFlag, lazyFlag, path.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A signal may interrupt the wait; it is repeated so that the child is reaped and its exit
  // status is known.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Creates `folder` with mode 0700 when missing, then checks that it is the user's own private
// directory: a link or somebody else's folder (say, planted in /tmp) is never used.
bool ownPrivateFolder(const std::string& folder, std::string* error) {
  // EEXIST is no failure, since the folder usually remains from an earlier mount; what is there is
  // judged below. Only the last component is created, so its parent must exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "Cannot create mount folder " + folder + ": " + errnoText(errno);
    return false;
  }
  struct stat info {};
  // lstat looks at a link itself, not at its target, so a link fails the directory check below.
  if (::lstat(folder.c_str(), &info) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int error1 = errno;
    if (error1 != ENOTCONN) {
      *error = "Cannot inspect mount folder " + folder + ": " + errnoText(error1);
      return false;
    }
    // A crashed mount left its volume behind: reading the folder fails until it goes.
    if (!isOurMount(folder) || !lazyUnmount(folder)) {
      *error = "Mount folder " + folder + " holds a dead mount that cannot be removed";
      return false;
    }
    // The failed call gave no usable data; with the dead volume gone, this one sees the directory
    // underneath.
    if (::lstat(folder.c_str(), &info) != 0) {
      *error = "Cannot inspect mount folder " + folder + ": " + errnoText(errno);
      return false;
    }
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "Mount folder " + folder + " is not a directory";
    return false;
  }
  if (info.st_uid != ::getuid()) {
    *error = "Mount folder " + folder + " is not owned by the current user";
    return false;
  }
  // The mask also covers the setuid, setgid and sticky bits, so 02700 is refused as well as 0755.
  // A wrong mode is reported, not corrected.
  if ((info.st_mode & 07777) != 0700) {
    *error = "Mount folder " + folder + " must have mode 0700";
    return false;
  }
  return true;
}

}  // namespace

// " +8" gives 8 and "064" gives 64, while "0", "65", "8 " and "+" give 1.
uint32_t parseDispatcherThreads(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 15) return 1;
  size_t i = 0;
  // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
  // return.
  while (i < value->size() && ((*value)[i] == ' ' || ((*value)[i] >= '\t' && (*value)[i] <= '\r'))) {
    ++i;
  }
  if (i < value->size() && (*value)[i] == '+') ++i;
  if (i == value->size()) return 1;
  uint32_t number = 0;
  for (; i < value->size(); ++i) {
    const char c = (*value)[i];
    if (c < '0' || c > '9') return 1;
    number = number * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so number is at most 64 before the next multiplication and cannot
    // overflow.
    if (number > 64) return 1;
  }
  return number >= 1 ? number : 1;
}

// The cast shows a negative status as its bit pattern: -1 becomes "0xFFFFFFFF".
std::string formatNtStatus(fsp::NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
  return text;
}

fsp::FSP_FSCTL_VOLUME_PARAMS makeVolumeParams() {
  fsp::FSP_FSCTL_VOLUME_PARAMS params{};
  params.Version = sizeof(fsp::FSP_FSCTL_VOLUME_PARAMS);
  params.SectorSize = 4096;
  params.SectorsPerAllocationUnit = 1;
  params.MaxComponentLength = 255;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  params.VolumeCreationTime = static_cast<uint64_t>(platform::fileTimeFromTimespec(now));
  timespec uptime{};
  ::clock_gettime(CLOCK_MONOTONIC, &uptime);
  // Milliseconds of uptime, cut to 32 bits, so the serial differs between mounts but starts over
  // after about 49.7 days.
  params.VolumeSerialNumber = static_cast<uint32_t>(
      static_cast<uint64_t>(uptime.tv_sec) * 1000 + static_cast<uint64_t>(uptime.tv_nsec) / 1000000);
  params.TransactTimeout = 30000;
  params.IrpTimeout = 30000;
  params.IrpCapacity = 4096;
  params.FileInfoTimeout = 1000;
  params.Flags &= ~fsp::kVolumeFlagsPassQueryDirectory;
  params.Flags |= fsp::kVolumeFlagsReadOnlyCasePreserved;
  const std::u16string name = u"ResticVFS";
  // copy writes no terminator; the array was zeroed above, and leaving out its last unit keeps one
  // there.
  name.copy(params.FileSystemName, std::size(params.FileSystemName) - 1);
  return params;
}

bool buildSecurityDescriptor(std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  *bytes = buildMountSecurityRecord();
  // setMountPointEx gets only a pointer to these bytes, without a length, so the size must be
  // right here.
  if (bytes->size() != sizeof(fsp::MountSecurityRecord)) {
    *error = "Generated security descriptor is invalid.";
    bytes->clear();
    return false;
  }
  return true;
}

// For "/tmp/brimlow-1000/Z" the parent is "/tmp/brimlow-1000". It goes first, because the folder
// cannot be created without it. Relative paths and a trailing slash are refused.
bool prepareMountFolder(const std::string& folder, std::string* error) {
  const size_t slash = folder.find_last_of('/');
  if (folder.empty() || folder.front() != '/' || slash == std::string::npos ||
      slash + 1 == folder.size()) {
    *error = "Invalid mount folder: " + folder;
    return false;
  }
  const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
  if (!ownPrivateFolder(parent, error) || !ownPrivateFolder(folder, error)) return false;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    *error = "Cannot read mount folder " + folder + ": " + errnoText(errno);
    return false;
  }
  bool empty = true;
  // The two dot entries are in every directory and do not count; the first other name settles it.
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  if (!empty) {
    *error = "Mount folder " + folder + " is not empty";
    return false;
  }
  return true;
}

}  // namespace brimlow::mount
