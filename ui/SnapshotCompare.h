#pragma once
// The file-by-file difference of two snapshots: regular files only, matched by path in a walk
// over both sorted compact listings. A file is modified when its size differs, or when its size
// is equal and its modification time moved by more than one second.
//
// Pure functions, safe on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/RepositoryTypes.h"
#include "service/CompactFileList.h"

namespace brimlow {

struct DiffEntry {
  std::string path;
  char kind = '~';  // '-' removed, '~' modified, '+' added
  int64_t oldSize = 0;
  int64_t newSize = 0;
};

struct SnapshotDiff {
  std::vector<DiffEntry> entries;  // removed, then modified, then added; each by path bytes
  size_t baseFiles = 0;
  size_t targetFiles = 0;
  int added = 0;
  int modified = 0;
  int removed = 0;
};

// `abandoned`, when given and set, ends the walk early: the caller has no use for the result.
SnapshotDiff diffSnapshots(const CompactFileList& base, const CompactFileList& target,
                           const std::atomic<bool>* abandoned = nullptr);
SnapshotDiff diffSnapshots(const std::vector<SnapshotFileInfo>& base,
                           const std::vector<SnapshotFileInfo>& target);

// One diff running on a thread of its own, so that the window goes on answering while the diff
// of two large snapshots runs. The GUI thread starts it and polls take(); destroying the handle
// (a newer compare, the compare closed) abandons the walk, waits for its thread to stop and
// drops its result. The listings stay alive for as long as the walk needs them.
class BackgroundDiff {
 public:
  BackgroundDiff(std::shared_ptr<const CompactFileList> base,
                 std::shared_ptr<const CompactFileList> target);
  ~BackgroundDiff();
  BackgroundDiff(const BackgroundDiff&) = delete;
  BackgroundDiff& operator=(const BackgroundDiff&) = delete;

  // The result once the walk is done (once only), nullopt before.
  std::optional<SnapshotDiff> take();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brimlow
