/*
 * Passes file calls on to the forwarding file system, but lets a test make chosen ones fail, run
 * code in the middle of a read or open, shorten reads and skip syncs. Faults come from three
 * sources: one step with a part of a path (fails), a range of numbered changes (changeFails), and
 * a step with an exact path (pathFault). Calls that change something ask changeFails() first, so
 * they are logged and numbered even when another fault stops them. Opened files come back wrapped
 * and ask the same owner, which must outlive them.
 */
#include "tests/support/FaultyFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace brimlow::test {

class FaultyFileSystem::WriteFile : public platform::WritableFile {
 public:
  WriteFile(std::unique_ptr<platform::WritableFile> inner, FaultyFileSystem& owner,
            std::string path)
      : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}
  int append(const uint8_t* data, size_t size) override {
    if (owner_.changeFails("append", path_)) return EIO;
    if (owner_.fails(Step::Append, path_)) return owner_.err_;
    return inner_->append(data, size);
  }
  // A skipped sync reports success without reaching the disk, but it is still logged and can still
  // be made to fail.
  int sync() override {
    if (owner_.changeFails("sync", path_)) return EIO;
    if (owner_.fails(Step::Sync, path_)) return owner_.err_;
    return owner_.skipSyncs_ ? 0 : inner_->sync();
  }
  int close() override {
    // The real file is closed first, so a reported close error leaves no descriptor open. Closing
    // is not a numbered change.
    int rc = inner_->close();
    return owner_.fails(Step::Close, path_) ? owner_.err_ : rc;
  }

 private:
  std::unique_ptr<platform::WritableFile> inner_;
  FaultyFileSystem& owner_;
  std::string path_;
};

class FaultyFileSystem::ReadFile : public platform::ReadableFile {
 public:
  ReadFile(std::unique_ptr<platform::ReadableFile> inner, FaultyFileSystem& owner,
           std::string path, std::function<void()> afterFirstRead, size_t readLimit)
      : inner_(std::move(inner)),
        owner_(owner),
        path_(std::move(path)),
        afterFirstRead_(std::move(afterFirstRead)),
        readLimit_(readLimit) {}
  int status(platform::FileStatus* status) override { return inner_->status(status); }
  // An injected fault returns before the real read, so it does not use up the callback. Read
  // faults by path count read() and readAt() together, over all opens of that path.
  int read(uint8_t* data, size_t size, size_t* got) override {
    if (owner_.fails(Step::Read, path_)) return owner_.err_;
    if (int err = owner_.pathFault(Step::Read, path_); err != 0) return err;
    // A limit of 0 means none. With a limit of 3, a request for 10 bytes asks the real file for 3,
    // so callers must loop until they have it all.
    const int err = inner_->read(data, readLimit_ != 0 ? std::min(size, readLimit_) : size, got);
    // Emptied before it is called, so it runs once per opened file, after the bytes were read and
    // even if that read failed.
    if (afterFirstRead_) std::exchange(afterFirstRead_, nullptr)();
    return err;
  }
  int readAt(uint64_t offset, uint8_t* data, size_t size) override {
    if (owner_.fails(Step::Read, path_)) return owner_.err_;
    if (int err = owner_.pathFault(Step::Read, path_); err != 0) return err;
    return inner_->readAt(offset, data, size);
  }

 private:
  std::unique_ptr<platform::ReadableFile> inner_;
  FaultyFileSystem& owner_;
  std::string path_;
  std::function<void()> afterFirstRead_;
  size_t readLimit_;
};

// Matches any path that contains pathPart_, and goes on failing each matching call as long as the
// setting stands.
bool FaultyFileSystem::fails(Step step, const std::string& path) {
  if (step != step_ || path.find(pathPart_) == std::string::npos) return false;
  ++failures_;
  return true;
}

// Numbers start at 0 and follow the order of calls: with failChanges(2, 3) the third and fourth
// changes fail and the fifth works again. The number is taken and the entry logged under one lock,
// so a number is also the index in changes().
bool FaultyFileSystem::changeFails(const char* step, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int number = static_cast<int>(changes_.size());
  changes_.push_back(std::string(step) + " " + path);
  if (number < failFirst_ || number > failLast_) return false;
  ++failures_;
  return true;
}

void FaultyFileSystem::failChanges(int first, int last) {
  std::lock_guard<std::mutex> lock(mutex_);
  failFirst_ = first;
  failLast_ = last;
}

std::vector<std::string> FaultyFileSystem::changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

// `after` is the number of calls let through. With 2, the calls that find `seen` at 0 and 1 pass,
// and the third and later ones fail.
int FaultyFileSystem::pathFault(Step step, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pathFaults_.find({step, path});
  if (it == pathFaults_.end() || it->second.seen++ < it->second.after) return 0;
  ++failures_;
  return it->second.err;
}

// Setting a fault again starts its count from zero; an `err` of 0 removes it.
void FaultyFileSystem::failPath(Step step, const std::string& path, int err, int after) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (err == 0) {
    pathFaults_.erase({step, path});
  } else {
    pathFaults_[{step, path}] = PathFault{err, after, 0};
  }
}

void FaultyFileSystem::clearPathFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  pathFaults_.clear();
}

void FaultyFileSystem::beforeOpen(const std::string& path, std::function<void()> change) {
  std::lock_guard<std::mutex> lock(mutex_);
  openChanges_[path] = std::move(change);
}

void FaultyFileSystem::afterFirstRead(const std::string& path, std::function<void()> change) {
  std::lock_guard<std::mutex> lock(mutex_);
  readChanges_[path] = std::move(change);
}

void FaultyFileSystem::shortReads(const std::string& path, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  shortReads_[path] = size;
}

// Drops the callbacks and read limits for later opens. Files already open keep their copies, and
// the log of changes and its numbering go on.
void FaultyFileSystem::clearChanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  openChanges_.clear();
  readChanges_.clear();
  shortReads_.clear();
}

std::vector<std::string> FaultyFileSystem::sourceOpens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sourceOpens_;
}

std::vector<std::string> FaultyFileSystem::listings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listings_;
}

// The callback is copied, not taken out of the map, so each later open of the path gets its own
// single run.
std::unique_ptr<platform::ReadableFile> FaultyFileSystem::wrap(
    std::unique_ptr<platform::ReadableFile> inner, const std::string& path) {
  std::function<void()> change;
  size_t limit = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = readChanges_.find(path); it != readChanges_.end()) change = it->second;
    if (auto it = shortReads_.find(path); it != shortReads_.end()) limit = it->second;
  }
  return std::make_unique<ReadFile>(std::move(inner), *this, path, std::move(change), limit);
}

// Does not appear in sourceOpens() and does not run the beforeOpen() callback, but callbacks after
// the first read and short reads apply here too.
int FaultyFileSystem::openForReading(const std::string& path, platform::ReadAccess access,
                                     std::unique_ptr<platform::ReadableFile>* file) {
  if (fails(Step::Open, path)) return err_;
  if (int err = pathFault(Step::Open, path); err != 0) return err;
  std::unique_ptr<platform::ReadableFile> inner;
  if (int rc = ForwardingFileSystem::openForReading(path, access, &inner); rc != 0) return rc;
  *file = wrap(std::move(inner), path);
  return 0;
}

int FaultyFileSystem::openSourceFile(const std::string& path,
                                     std::unique_ptr<platform::ReadableFile>* file) {
  std::function<void()> change;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged ahead of the fault checks, so failed attempts are listed as well.
    sourceOpens_.push_back(path);
    if (auto it = openChanges_.find(path); it != openChanges_.end()) change = it->second;
  }
  if (fails(Step::Open, path)) return err_;
  if (int err = pathFault(Step::Open, path); err != 0) return err;
  // Runs without the lock, so the callback may itself use this file system; with std::mutex held
  // it would deadlock. An open stopped by a fault does not reach it.
  if (change) change();
  std::unique_ptr<platform::ReadableFile> inner;
  if (int rc = ForwardingFileSystem::openSourceFile(path, &inner); rc != 0) return rc;
  *file = wrap(std::move(inner), path);
  return 0;
}

int FaultyFileSystem::listFolder(const std::string& path,
                                 std::vector<platform::FolderEntry>* entries, bool* opened) {
  int keep = -1;
  int breakErr = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listings_.push_back(path);
    // For ListRead, `after` counts entries to keep and not calls to let through, so the fault is
    // read here directly instead of through pathFault(). The lock ends with this block because
    // pathFault() takes it again below.
    if (auto it = pathFaults_.find({Step::ListRead, path}); it != pathFaults_.end()) {
      keep = it->second.after;
      breakErr = it->second.err;
      ++failures_;
    }
  }
  if (opened != nullptr) *opened = false;
  if (fails(Step::List, path)) return err_;
  if (int err = pathFault(Step::List, path); err != 0) return err;
  const int rc = ForwardingFileSystem::listFolder(path, entries, opened);
  if (rc != 0 || keep < 0) return rc;
  // Sorted so that the same entries survive whatever order the folder is read in: c, a, b with
  // `after` 2 gives a and b along with the error, like a listing that broke off midway.
  std::sort(entries->begin(), entries->end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
              return a.name < b.name;
            });
  entries->resize(std::min(entries->size(), static_cast<size_t>(keep)));
  return breakErr;
}

int FaultyFileSystem::stat(const std::string& path, platform::FileStatus* info) {
  if (fails(Step::Stat, path)) return err_;
  if (int err = pathFault(Step::Stat, path); err != 0) return err;
  return ForwardingFileSystem::stat(path, info);
}

// Shares Step::Stat with stat(): with `after` 1, a stat() that passes makes the next lstat() of
// the same path fail.
int FaultyFileSystem::lstat(const std::string& path, platform::FileStatus* info) {
  if (fails(Step::Stat, path)) return err_;
  if (int err = pathFault(Step::Stat, path); err != 0) return err;
  return ForwardingFileSystem::lstat(path, info);
}

int FaultyFileSystem::createFolders(const std::string& path, bool* created,
                                    platform::Sharing sharing) {
  if (changeFails("mkdir", path)) return EIO;
  if (fails(Step::MakeFolder, path)) return err_;
  if (int err = pathFault(Step::MakeFolder, path); err != 0) return err;
  return ForwardingFileSystem::createFolders(path, created, sharing);
}

// Later appends and syncs of the new file are logged under this same path, each with a number of
// its own.
int FaultyFileSystem::createNewFile(const std::string& path,
                                    std::unique_ptr<platform::WritableFile>* file,
                                    platform::Sharing sharing) {
  if (changeFails("create", path)) return EIO;
  if (fails(Step::Create, path)) return err_;
  if (int err = pathFault(Step::Create, path); err != 0) return err;
  std::unique_ptr<platform::WritableFile> inner;
  if (int rc = ForwardingFileSystem::createNewFile(path, &inner, sharing); rc != 0) return rc;
  *file = std::make_unique<WriteFile>(std::move(inner), *this, path);
  return 0;
}

// Faults and the log go by the destination, so a rule for a final name also catches the rename
// that puts a temporary file there.
int FaultyFileSystem::renameReplace(const std::string& from, const std::string& to) {
  if (changeFails("rename", to)) return EIO;
  if (fails(Step::Rename, to)) return err_;
  if (int err = pathFault(Step::Rename, to); err != 0) return err;
  // The real call syncs the folder itself.
  if (skipSyncs_) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  return ForwardingFileSystem::renameReplace(from, to);
}

int FaultyFileSystem::removeFile(const std::string& path) {
  // Counts attempts, including those that fail.
  ++removals_;
  if (changeFails("remove", path)) return EIO;
  if (fails(Step::Remove, path)) return err_;
  if (int err = pathFault(Step::Remove, path); err != 0) return err;
  return ForwardingFileSystem::removeFile(path);
}

int FaultyFileSystem::syncFolder(const std::string& path) {
  if (changeFails("syncfolder", path)) return EIO;
  if (fails(Step::SyncFolder, path)) return err_;
  if (int err = pathFault(Step::SyncFolder, path); err != 0) return err;
  return skipSyncs_ ? 0 : ForwardingFileSystem::syncFolder(path);
}

}  // namespace brimlow::test
