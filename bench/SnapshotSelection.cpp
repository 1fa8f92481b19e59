/*
 * Resolves a SNAPSHOT argument against a list of snapshots and orders such lists by time. "latest"
 * goes through the sort and takes its last element, while anything else is matched as a prefix of
 * the ids. The form check can run on its own before a list exists, and selection repeats it for
 * callers that did not.
 */
#include "bench/SnapshotSelection.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/Encoding.h"
#include "platform/Time.h"

namespace brimlow::bench {
namespace {

constexpr size_t kMinimumPrefix = 8;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Snapshot times as sort keys, read once before sorting.
int64_t timeKey(const SnapshotInfo& snapshot) {
  // The smallest key puts unreadable times first, so "latest" picks such a snapshot only when no
  // time in the list is readable.
  return parseSnapshotTime(snapshot.time).value_or(std::numeric_limits<int64_t>::min());
}

}  // namespace

std::optional<int64_t> parseSnapshotTime(std::string_view text) {
  const std::optional<struct timespec> moment = platform::parseRfc3339(text);
  if (!moment) return std::nullopt;
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(moment->tv_sec) * 1000000000 + moment->tv_nsec;
}

void sortSnapshotsByTime(std::vector<SnapshotInfo>& snapshots) {
  std::vector<std::pair<int64_t, size_t>> keys;
  keys.reserve(snapshots.size());
  for (size_t i = 0; i < snapshots.size(); ++i) keys.emplace_back(timeKey(snapshots[i]), i);
  // Sorts small key and index pairs, so each time is parsed once. The comparator reads ids through
  // the indexes, so the snapshots may only be moved out after the sort has finished.
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return snapshots[a.second].id < snapshots[b.second].id;
  });
  std::vector<SnapshotInfo> sorted;
  sorted.reserve(snapshots.size());
  for (const auto& key : keys) sorted.push_back(std::move(snapshots[key.second]));
  snapshots = std::move(sorted);
}

VoidResult checkSnapshotSpec(const std::string& spec) {
  // "latest" needs its own case, being too short and not hexadecimal.
  const bool wellFormed = spec == "latest" || (spec.size() >= kMinimumPrefix && spec.size() <= 64 &&
                                               std::all_of(spec.begin(), spec.end(), isHexDigit));
  if (wellFormed) return VoidResult::success();
  return ResticError(InvalidArgument, "Invalid snapshot",
                     spec + " (expected latest, an id or a prefix of 8 or more hex digits)");
}

ResticResult<std::string> selectSnapshot(const std::vector<SnapshotInfo>& snapshots,
                                         const std::string& spec) {
  if (spec == "latest") {
    if (snapshots.empty()) return ResticError(InvalidArgument, "No snapshot in repository", spec);
    // Sorts a copy, because the caller's list is const.
    std::vector<SnapshotInfo> ordered = snapshots;
    sortSnapshotsByTime(ordered);
    return ordered.back().id;
  }

  VoidResult wellFormed = checkSnapshotSpec(spec);
  if (!wellFormed.ok) return wellFormed.error;
  const std::string prefix = toLowerAscii(spec);
  std::string found;
  for (const SnapshotInfo& snapshot : snapshots) {
    if (snapshot.id.compare(0, prefix.size(), prefix) != 0) continue;
    // The loop does not stop at its first match, so that a second one is noticed. With ids
    // starting 1a2b3c4d5 and 1a2b3c4df, "1a2b3c4d" fails here while "1a2b3c4d5" selects the first.
    if (!found.empty()) return ResticError(InvalidArgument, "Snapshot prefix is ambiguous", spec);
    found = snapshot.id;
  }
  if (found.empty()) return ResticError(InvalidArgument, "Snapshot not found", spec);
  return found;
}

}  // namespace brimlow::bench
