#pragma once
// A file system that forwards to the real one but fails chosen steps with a chosen errno, so
// tests can show what the engine does when the disk refuses a write, a read or a listing
// (running as root, permission tricks do not work). The step given at construction fails for
// every path that contains its `pathPart` (every path without one); failPath adds steps that
// fail on one exact path. For a backup's source it also records what was opened and listed and
// can change a file at the moment the backup opens or reads it. For crash tests it numbers the
// calls that change the disk and fails a chosen range of them (failChanges): one alone is a
// failed write or removal the writer lives through, all from one on a kill at that point. Safe
// to use from any number of threads at once, as the file system it stands in for.

#include <atomic>
#include <climits>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ForwardingFileSystem.h"

namespace brimlow::test {

class FaultyFileSystem : public ForwardingFileSystem {
 public:
  // Open covers openForReading and openSourceFile; List is a folder whose listing cannot be
  // opened, ListRead a listing that breaks off once the folder is open.
  enum class Step {
    None, Create, Append, Sync, Close, Rename, Open, Read, List, ListRead, Stat, MakeFolder,
    Remove, SyncFolder
  };

  FaultyFileSystem(Step step = Step::None, int err = 0, std::string pathPart = {})
      : step_(step), err_(err), pathPart_(std::move(pathPart)) {}

  int openForReading(const std::string& path, platform::ReadAccess access,
                     std::unique_ptr<platform::ReadableFile>* file) override;
  int openSourceFile(const std::string& path, std::unique_ptr<platform::ReadableFile>* file) override;
  int listFolder(const std::string& path, std::vector<platform::FolderEntry>* entries,
                 bool* opened = nullptr) override;
  int stat(const std::string& path, platform::FileStatus* info) override;
  int lstat(const std::string& path, platform::FileStatus* info) override;
  int createFolders(const std::string& path, bool* created, platform::Sharing sharing) override;
  int createNewFile(const std::string& path, std::unique_ptr<platform::WritableFile>* file,
                    platform::Sharing sharing) override;
  int renameReplace(const std::string& from, const std::string& to) override;
  int removeFile(const std::string& path) override;
  int syncFolder(const std::string& path) override;

  // Fails `step` from now on (Step::None: nothing), for a test that lets the first calls through.
  void setStep(Step step) { step_ = step; }

  // Fails `step` on exactly `path` with `err` once `after` such calls on it went through (for
  // a Read, reads of any opening of it; for a ListRead, the listing gives its first `after`
  // names in name order, then breaks off). err 0 takes the step of `path` back.
  void failPath(Step step, const std::string& path, int err, int after = 0);
  void clearPathFaults();
  // Runs `change` just before `path` is opened with openSourceFile (a backup has listed it by
  // then), or right after the first read of each opening of it (while it is being read).
  void beforeOpen(const std::string& path, std::function<void()> change);
  void afterFirstRead(const std::string& path, std::function<void()> change);
  // Every read of `path` gives at most `size` bytes, as a slow source may.
  void shortReads(const std::string& path, size_t size);
  void clearChanges();

  // The paths given to openSourceFile and to listFolder so far, in call order.
  std::vector<std::string> sourceOpens() const;
  std::vector<std::string> listings() const;

  // Every call that changes the disk (a file created, appended to, synced or renamed into
  // place; a file removed; a folder made or synced) is a change, numbered from 0 in call order.
  // Changes `first` to `last` fail with EIO (nothing reaches the disk) and every other goes
  // through: failChanges(n, n) is one failed step that the writer goes on from, and
  // failChanges(n, kNoLimit) a kill right before change n, after which nothing more is written.
  static constexpr int kNoLimit = INT_MAX;
  void failChanges(int first, int last);
  // The changes asked for so far (failed ones included), each "<step> <path>" with the step one
  // of create, append, sync, rename, remove, mkdir, syncfolder (rename names its target).
  std::vector<std::string> changes() const;
  // Syncs (of files and of folders) still count as changes and fail when chosen, but are not
  // passed on to the device: a test that goes through hundreds of repositories need not wait
  // for it. What a sync orders is what a kill cannot see in any case.
  void skipSyncs() { skipSyncs_ = true; }

  int removals() const { return removals_; }
  // How many calls this file system failed.
  int failures() const { return failures_; }

 private:
  class WriteFile;
  class ReadFile;
  struct PathFault {
    int err = 0;
    int after = 0;
    int seen = 0;
  };
  // True (and counted) when `step` is the failing one and `path` is one it fails.
  bool fails(Step step, const std::string& path);
  // Numbers a change and tells whether it is one of those failChanges fails.
  bool changeFails(const char* step, const std::string& path);
  // The errno of the exact-path fault of `step` on `path` for this call (0: none), counting
  // the call.
  int pathFault(Step step, const std::string& path);
  // The wrapper of a file opened at `path`, with its read faults and changes.
  std::unique_ptr<platform::ReadableFile> wrap(std::unique_ptr<platform::ReadableFile> inner,
                                               const std::string& path);

  std::atomic<Step> step_;
  int err_;
  std::string pathPart_;
  std::atomic<int> removals_{0};
  std::atomic<int> failures_{0};

  mutable std::mutex mutex_;
  std::map<std::pair<Step, std::string>, PathFault> pathFaults_;
  std::map<std::string, std::function<void()>> openChanges_;
  std::map<std::string, std::function<void()>> readChanges_;
  std::map<std::string, size_t> shortReads_;
  std::vector<std::string> sourceOpens_;
  std::vector<std::string> listings_;
  std::vector<std::string> changes_;
  std::atomic<bool> skipSyncs_{false};
  int failFirst_ = -1;
  int failLast_ = -1;
};

}  // namespace brimlow::test
