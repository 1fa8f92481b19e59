#pragma once
// The retention rule: which snapshots of a listing a ForgetPolicy removes. ResticRepository's
// forgetSnapshots deletes what planRetention selects; keeping the choice a pure function of the
// listing lets it be judged without a repository.
//
// Snapshots are judged per group of the same "hostname" and "paths" (the document's array), so
// one busy source cannot push another source's history out. Within a group a snapshot is kept
// when any rule keeps it: keep-last N keeps the N newest; the daily, weekly (ISO 8601 week),
// monthly and yearly rules keep the newest snapshot of each of the N most recent periods that
// hold snapshots. Periods are the calendar ones of the snapshot's own local date, read from the
// leading date of its "time" text, so a snapshot belongs to the day its machine saw.
//
// Never removed, and never counted by a rule: protected snapshots (the ", "-joined tags text
// contains the protect tag; an empty tag protects everything) and snapshots whose "time" cannot
// be read as an RFC 3339 stamp (what cannot be placed in time cannot be judged old).
//
// Pure functions of their arguments; safe on any thread.

#include <string>
#include <vector>

#include "core/ResticResult.h"
#include "core/SnapshotInfo.h"
#include "maintenance/MaintenanceOptions.h"

namespace brimlow {

struct RetentionPlan {
  // The ids to delete, ascending.
  std::vector<std::string> remove;
  // Unprotected snapshots kept only because their "time" could not be read, ascending.
  std::vector<std::string> unplaced;
};

// Code 1 "Invalid retention policy" (detail: the first negative count, e.g. "keepDaily=-1")
// when a count is negative; success otherwise.
VoidResult validateForgetPolicy(const ForgetPolicy& policy);

// True when the snapshot's tags text contains `protectTag` anywhere (always for an empty tag).
bool isProtectedSnapshot(const SnapshotInfo& snapshot, const std::string& protectTag);

// What `policy` removes from `snapshots`; validateForgetPolicy's error for a negative count.
ResticResult<RetentionPlan> planRetention(const std::vector<SnapshotInfo>& snapshots,
                                          const ForgetPolicy& policy,
                                          const std::string& protectTag);

}  // namespace brimlow
