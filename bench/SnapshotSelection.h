#pragma once
// How the benchmark harness turns a SNAPSHOT argument into a snapshot id, and the order in which
// it lists snapshots. Pure functions of their arguments; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ResticResult.h"
#include "core/SnapshotInfo.h"

namespace brimlow::bench {

// An RFC 3339 time stamp ("2024-03-01T14:05:09.1234567+01:00", "...Z"), read by
// platform::parseRfc3339, as nanoseconds since 1970-01-01 UTC; nullopt when it is refused.
std::optional<int64_t> parseSnapshotTime(std::string_view text);

// Oldest first by "time" (an unreadable time counts as older than any other), equal times by id.
void sortSnapshotsByTime(std::vector<SnapshotInfo>& snapshots);

// Succeeds when `spec` has the form of a SNAPSHOT argument (below), so that a malformed one is
// refused before the repository is opened; fails with selectSnapshot's error for it otherwise.
VoidResult checkSnapshotSpec(const std::string& spec);

// The id that `spec` names among `snapshots`: "latest" (the newest by time), a full id, or a
// prefix of at least 8 hex digits that exactly one id starts with. Letter case is ignored.
// Fails with code 1 when the argument is malformed, names nothing or names more than one.
ResticResult<std::string> selectSnapshot(const std::vector<SnapshotInfo>& snapshots,
                                         const std::string& spec);

}  // namespace brimlow::bench
