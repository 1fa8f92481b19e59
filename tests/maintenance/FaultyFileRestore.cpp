/*
 * Stands between a restore and the real file system, passing calls on unless a test asked for them
 * to fail. An override that belongs to a step first reports to `hit`, which counts the call and
 * decides whether the chosen errno is returned in place of the real work. Calls that make or
 * rename an entry may also be refused by name, with an error of their own. The remaining overrides
 * forward without being counted.
 */
#include "tests/maintenance/FaultyFileRestore.h"

#include <unistd.h>

namespace brimlow::test {

// Counts before comparing, so the calls of steps that are not chosen can be read too. With
// Step::None nothing matches and the object merely counts. The counters are atomic, so calls from
// several threads are not lost.
bool FaultyFileRestore::hit(Step step) {
  ++counts_[static_cast<int>(step)];
  return step == step_;
}

// `Count` is the size of the array and not a valid argument; the index for `None` stays 0, as no
// override reports it.
int FaultyFileRestore::calls(Step step) const { return counts_[static_cast<int>(step)].load(); }

int FaultyFileRestore::openTarget(const std::string& path, int* fd) {
  return real_.openTarget(path, fd);
}
int FaultyFileRestore::openDirectory(int dirFd, const std::string& name, int* fd) {
  return real_.openDirectory(dirFd, name, fd);
}
// Folders have no step of their own and can be refused by name only.
int FaultyFileRestore::makeDirectory(int dirFd, const std::string& name, uint32_t mode) {
  if (refusedNames.count(name)) return refusedNameError;
  return real_.makeDirectory(dirFd, name, mode);
}
int FaultyFileRestore::entryStatus(int dirFd, const std::string& name,
                                   platform::FileStatus* out) {
  return real_.entryStatus(dirFd, name, out);
}
int FaultyFileRestore::removeEntry(int dirFd, const std::string& name, bool directory) {
  return real_.removeEntry(dirFd, name, directory);
}
// The step is asked first, so a rename is counted even when its name is then refused. Only the new
// name is checked: a file written under a temporary name gets through `createFile` and is stopped
// here.
int FaultyFileRestore::renameEntry(int dirFd, const std::string& from, const std::string& to) {
  if (hit(Step::Rename)) return err_;
  if (refusedNames.count(to)) return refusedNameError;
  return real_.renameEntry(dirFd, from, to);
}
int FaultyFileRestore::createFile(int dirFd, const std::string& name, uint32_t mode, int* fd) {
  if (hit(Step::CreateFile)) return err_;
  if (refusedNames.count(name)) return refusedNameError;
  return real_.createFile(dirFd, name, mode, fd);
}
int FaultyFileRestore::openExistingFile(int dirFd, const std::string& name, int* fd) {
  return real_.openExistingFile(dirFd, name, fd);
}
// The hook runs ahead of the count and the failure, so it also runs before a write that is going
// to fail. A failing write passes on none of its bytes.
int FaultyFileRestore::writeAll(int fd, const uint8_t* data, size_t size) {
  if (beforeWrite) beforeWrite();
  if (hit(Step::Write)) return err_;
  return real_.writeAll(fd, data, size);
}
int FaultyFileRestore::sync(int fd) {
  if (hit(Step::Sync)) return err_;
  return real_.sync(fd);
}
int FaultyFileRestore::close(int fd) {
  // The descriptor is closed either way, as close(2) does on an error.
  const int rc = real_.close(fd);
  // Counted after the real close; the chosen errno hides whatever that returned. Failing before it
  // would leak the descriptor.
  if (hit(Step::Close)) return err_;
  return rc;
}
int FaultyFileRestore::descriptorStatus(int fd, platform::FileStatus* out) {
  return real_.descriptorStatus(fd, out);
}
int FaultyFileRestore::setAttribute(int fd, const std::string& name, const uint8_t* value,
                                    size_t size) {
  if (hit(Step::SetAttribute)) return err_;
  return real_.setAttribute(fd, name, value, size);
}
int FaultyFileRestore::setLastWriteTime(int fd, const struct timespec& mtime) {
  return real_.setLastWriteTime(fd, mtime);
}
int FaultyFileRestore::setOwner(int fd, uid_t uid, gid_t gid) {
  return real_.setOwner(fd, uid, gid);
}
int FaultyFileRestore::setPermissions(int fd, uint32_t mode) {
  return real_.setPermissions(fd, mode);
}
int FaultyFileRestore::createSymlink(const std::string& target, int dirFd,
                                     const std::string& name) {
  if (hit(Step::Symlink)) return err_;
  return real_.createSymlink(target, dirFd, name);
}
int FaultyFileRestore::setLinkLastWriteTime(int dirFd, const std::string& name,
                                            const struct timespec& mtime) {
  return real_.setLinkLastWriteTime(dirFd, name, mtime);
}
int FaultyFileRestore::setLinkOwner(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
  return real_.setLinkOwner(dirFd, name, uid, gid);
}
// Returns before the real call, so a failed node leaves nothing on disk.
int FaultyFileRestore::createNode(int dirFd, const std::string& name, uint32_t mode,
                                  uint64_t device) {
  if (hit(Step::CreateNode)) return err_;
  return real_.createNode(dirFd, name, mode, device);
}
// Shares its step with `setAttribute`, so `calls` gives the sum of both.
int FaultyFileRestore::setEntryAttribute(int dirFd, const std::string& name,
                                         const std::string& attribute, const uint8_t* value,
                                         size_t size) {
  if (hit(Step::SetAttribute)) return err_;
  return real_.setEntryAttribute(dirFd, name, attribute, value, size);
}
int FaultyFileRestore::setEntryPermissions(int dirFd, const std::string& name, uint32_t mode) {
  return real_.setEntryPermissions(dirFd, name, mode);
}
int FaultyFileRestore::createHardLink(const std::string& existing, int dirFd,
                                      const std::string& name) {
  if (hit(Step::HardLink)) return err_;
  return real_.createHardLink(existing, dirFd, name);
}
// The real answer, so that what a restore does as root or as another user stays that of the
// running process.
bool FaultyFileRestore::runningAsRoot() { return real_.runningAsRoot(); }

}  // namespace brimlow::test
