#pragma once
// One snapshot's regular files in the form a compare keeps while it is open: every path once in
// one block of characters, each size and modification time a number, sorted by path bytes, one
// entry per path (a later entry of the listing replaces an earlier one, as the snapshot's own
// walk would show it). A listing of a million files takes a few tens of megabytes this way
// instead of the gigabyte the full listing holds.
//
// Immutable once built; shared read-only between the task service, the Snapshots page and the
// thread that runs the diff.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/RepositoryTypes.h"

namespace brimlow {

class CompactFileList {
 public:
  // A modification time that could not be read as a time stamp.
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

  CompactFileList() = default;
  // The listing's entries of type "file"; every other type is left out.
  static CompactFileList fromListing(const std::vector<SnapshotFileInfo>& listing);

  size_t size() const { return sizes_.size(); }
  bool empty() const { return sizes_.empty(); }
  std::string_view path(size_t i) const {
    return std::string_view(paths_).substr(pathEnds_[i] - pathLength(i), pathLength(i));
  }
  uint64_t fileSize(size_t i) const { return sizes_[i]; }
  // Milliseconds since 1970 UTC, or kNoTime.
  int64_t mtimeMs(size_t i) const { return times_[i]; }
  // What the list holds on the heap, for the log and the benchmarks.
  size_t heapBytes() const;

 private:
  size_t pathLength(size_t i) const { return pathEnds_[i] - (i == 0 ? 0 : pathEnds_[i - 1]); }

  std::string paths_;
  std::vector<uint64_t> pathEnds_;
  std::vector<uint64_t> sizes_;
  std::vector<int64_t> times_;
};

// A node's modification time text as milliseconds since 1970 UTC, read exactly as Qt's ISO
// date parser reads it (fraction rounded half up to the millisecond, the zone offset applied;
// text without an offset is local time); kNoTime when Qt would not read it as a time. The
// RFC 3339 form every snapshot writer uses is read directly, since a compare reads millions.
int64_t fileTimeMs(std::string_view text);

}  // namespace brimlow
