// The operations that change the set of snapshot files without touching packs or index files:
// deleting one snapshot, the retention pass, and re-tagging (which stores the document under a
// new id). Data that only a deleted snapshot referenced stays in its packs until a prune.

#include "maintenance/SnapshotRetention.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/RepoLockGuard.h"
#include "backup/WriteSession.h"
#include "core/EncryptedDocument.h"
#include "core/Encoding.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"
#include "core/Logger.h"
#include "core/RepositoryFileNames.h"
#include "core/ResticRepository.h"
#include "platform/Time.h"

namespace brimlow {
namespace {

namespace chr = std::chrono;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";

// A snapshot whose "time" could be read, with the keys every rule needs.
struct Placed {
  const SnapshotInfo* info = nullptr;
  int64_t seconds = 0;  // the instant, whole seconds since 1970 UTC
  int64_t nanos = 0;    // its fraction
  // Period keys of the snapshot's own local date; each grows with the calendar.
  int64_t day = 0;    // days since 1970-01-01
  int64_t week = 0;   // ISO week-numbering year * 100 + ISO week
  int64_t month = 0;  // year * 12 + month - 1
  int64_t year = 0;
};

int digitsValue(std::string_view text, size_t pos, size_t count) {
  int value = 0;
  for (size_t i = 0; i < count; ++i) value = value * 10 + (text[pos + i] - '0');
  return value;
}

// nullopt when the time is not an RFC 3339 stamp with a valid date, time and offset.
std::optional<Placed> placeSnapshot(const SnapshotInfo& info) {
  const std::string_view text = info.time;
  const std::optional<struct timespec> moment = platform::parseRfc3339(text);
  if (!moment) return std::nullopt;

  Placed placed;
  placed.info = &info;
  placed.seconds = moment->tv_sec;
  placed.nanos = moment->tv_nsec;

  // The calendar fields are the local date as written; parseRfc3339 accepted
  // "YYYY-MM-DDThh:mm:ss...", so the positions hold.
  const chr::year_month_day date{chr::year{digitsValue(text, 0, 4)},
                                 chr::month{static_cast<unsigned>(digitsValue(text, 5, 2))},
                                 chr::day{static_cast<unsigned>(digitsValue(text, 8, 2))}};
  if (!date.ok()) return std::nullopt;
  const chr::sys_days days{date};
  placed.day = days.time_since_epoch().count();
  placed.month = static_cast<int>(date.year()) * 12 + static_cast<int>(unsigned(date.month())) - 1;
  placed.year = static_cast<int>(date.year());

  // An ISO week belongs to the year that holds its Thursday; weeks start on Monday.
  const unsigned isoWeekday = chr::weekday{days}.iso_encoding();  // Monday 1 .. Sunday 7
  const chr::sys_days thursday = days + chr::days{4 - static_cast<int>(isoWeekday)};
  const chr::year isoYear = chr::year_month_day{thursday}.year();
  const chr::sys_days firstDay{isoYear / chr::January / 1};
  const int64_t isoWeek = (thursday - firstDay).count() / 7 + 1;
  placed.week = static_cast<int>(isoYear) * 100 + isoWeek;
  return placed;
}

bool newerThan(const Placed& a, const Placed& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  if (a.nanos != b.nanos) return a.nanos > b.nanos;
  // Equal instants: the id decides, so the choice does not depend on the listing's order.
  return a.info->id > b.info->id;
}

// One unambiguous text for (hostname, paths): each part length-prefixed.
std::string groupKey(const SnapshotInfo& info) {
  auto part = [](std::string* key, char kind, const std::string& text) {
    *key += std::to_string(text.size() + 1);
    *key += ':';
    *key += kind;
    *key += text;
  };
  std::string key;
  part(&key, 'h', info.hostname);
  auto paths = info.document.find("paths");
  if (paths == info.document.end()) return key;
  if (!paths->is_array()) {
    part(&key, 'x', paths->dump(-1, ' ', false, json::error_handler_t::replace));
    return key;
  }
  for (const json& element : *paths) {
    if (element.is_string()) {
      part(&key, 's', element.get_ref<const std::string&>());
    } else {
      part(&key, 'j', element.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  return key;
}

// Marks, in `keep`, the newest snapshot of each of the `count` most recent periods that hold
// snapshots of the group. `newestFirst` is the group in descending time.
void keepNewestPerPeriod(const std::vector<Placed>& newestFirst, int32_t count,
                         int64_t Placed::*period, std::vector<bool>* keep) {
  if (count <= 0) return;
  std::map<int64_t, size_t> newestOfPeriod;
  for (size_t i = 0; i < newestFirst.size(); ++i) {
    newestOfPeriod.emplace(newestFirst[i].*period, i);  // the first seen is the newest
  }
  int32_t taken = 0;
  for (auto it = newestOfPeriod.rbegin(); it != newestOfPeriod.rend() && taken < count;
       ++it, ++taken) {
    (*keep)[it->second] = true;
  }
}

std::string errorText(const ResticError& error) {
  return error.message + (error.detail.empty() ? "" : ": " + error.detail);
}

}  // namespace

VoidResult validateForgetPolicy(const ForgetPolicy& policy) {
  const std::pair<const char*, int32_t> counts[] = {
      {"keepLast", policy.keepLast},       {"keepDaily", policy.keepDaily},
      {"keepWeekly", policy.keepWeekly},   {"keepMonthly", policy.keepMonthly},
      {"keepYearly", policy.keepYearly},
  };
  for (const auto& [name, value] : counts) {
    if (value < 0) {
      return ResticError(InvalidArgument, "Invalid retention policy",
                         std::string(name) + "=" + std::to_string(value));
    }
  }
  return VoidResult::success();
}

bool isProtectedSnapshot(const SnapshotInfo& snapshot, const std::string& protectTag) {
  return snapshot.tags.find(protectTag) != std::string::npos;
}

ResticResult<RetentionPlan> planRetention(const std::vector<SnapshotInfo>& snapshots,
                                          const ForgetPolicy& policy,
                                          const std::string& protectTag) {
  if (VoidResult valid = validateForgetPolicy(policy); !valid.ok) return valid.error;

  RetentionPlan plan;
  std::map<std::string, std::vector<Placed>> groups;
  for (const SnapshotInfo& snapshot : snapshots) {
    if (isProtectedSnapshot(snapshot, protectTag)) continue;
    std::optional<Placed> placed = placeSnapshot(snapshot);
    if (!placed) {
      plan.unplaced.push_back(snapshot.id);
      continue;
    }
    groups[groupKey(snapshot)].push_back(*placed);
  }

  for (auto& [key, group] : groups) {
    std::sort(group.begin(), group.end(), newerThan);
    std::vector<bool> keep(group.size(), false);
    const size_t last = std::min(group.size(), static_cast<size_t>(policy.keepLast));
    std::fill(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(last), true);
    keepNewestPerPeriod(group, policy.keepDaily, &Placed::day, &keep);
    keepNewestPerPeriod(group, policy.keepWeekly, &Placed::week, &keep);
    keepNewestPerPeriod(group, policy.keepMonthly, &Placed::month, &keep);
    keepNewestPerPeriod(group, policy.keepYearly, &Placed::year, &keep);
    for (size_t i = 0; i < group.size(); ++i) {
      if (!keep[i]) plan.remove.push_back(group[i].info->id);
    }
  }
  std::sort(plan.remove.begin(), plan.remove.end());
  plan.remove.erase(std::unique(plan.remove.begin(), plan.remove.end()), plan.remove.end());
  std::sort(plan.unplaced.begin(), plan.unplaced.end());
  return plan;
}

VoidResult ResticRepository::deleteSnapshot(const std::string& snapshotId) {
  // The id becomes a file name: anything but an object id could name a file elsewhere.
  if (!isObjectId(snapshotId)) {
    return ResticError(InvalidArgument, "Invalid snapshot id", snapshotId);
  }
  ResticError notOpen;
  if (!requireOpen(snapshotsDir, &notOpen)) return notOpen;
  return guardedOperation<void>("deleteSnapshot", "invalid repository document", [&]() -> VoidResult {
    ResticResult<std::string> lock = acquireExclusiveRepoLock();
    if (!lock.ok) return lock.error;
    RepoLockGuard lockGuard(this, lock.value);
    WriteSessionGuard session(*this);
    if (VoidResult marker = writeRecoveryMarker(*this, "delete-snapshot"); !marker.ok) {
      return marker.error;
    }
    session.active = true;

    const std::string path = snapshotFilePath(repositoryPath, snapshotId);
    platform::FileStatus info;
    const int statError = files().lstat(path, &info);
    if (statError != 0 && !platform::isNotFound(statError)) {
      return makeIoError("Failed to read snapshot file status", path, statError);
    }
    if (statError != 0 || info.type() != platform::FileType::Regular) {
      return ResticError(InvalidArgument, "Snapshot not found", snapshotId);
    }
    if (VoidResult held = lockGuard.stillHeld(); !held.ok) return held.error;
    if (files().removeFile(path) != 0) {
      return ResticError(IoError, "Failed to delete snapshot", path);
    }

    // The snapshot is gone; a marker that cannot be removed only makes the next open run its
    // recovery (the guard logs it), so the deletion still counts as done.
    (void)session.commit();
    invalidateSnapshotCache(snapshotId);
    return VoidResult::success();
  });
}

ResticResult<int32_t> ResticRepository::forgetSnapshots(const ForgetPolicy& policy,
                                                        const std::string& protectTag) {
  return guardedOperation<int32_t>(
      "forgetSnapshots", "Snapshot JSON invalid", [&]() -> ResticResult<int32_t> {
        if (VoidResult valid = validateForgetPolicy(policy); !valid.ok) return valid.error;
        ResticResult<std::vector<SnapshotInfo>> listed = listSnapshots();
        if (!listed.ok) return listed.error;
        ResticResult<RetentionPlan> plan = planRetention(listed.value, policy, protectTag);
        if (!plan.ok) return plan.error;

        // Each deletion is its own lock cycle, so another writer may get in between. A failed
        // one (the repository locked by someone else, a file that will not go) ends the pass
        // with its error: reporting success would hide that old snapshots pile up.
        int32_t deleted = 0;
        for (const std::string& snapshotId : plan.value.remove) {
          VoidResult removed = deleteSnapshot(snapshotId);
          if (!removed.ok) {
            Logger::instance().log(kCategory, LogWarning,
                                   "forgetSnapshots: stopped after %d of %d deletions - %s",
                                   deleted, static_cast<int>(plan.value.remove.size()),
                                   errorText(removed.error).c_str());
            return removed.error;
          }
          ++deleted;
        }
        return deleted;
      });
}

VoidResult ResticRepository::tagSnapshot(const std::string& snapshotId,
                                         const std::vector<std::string>& tags,
                                         std::string* newSnapshotId) {
  if (!isObjectId(snapshotId)) {
    return ResticError(InvalidArgument, "Invalid snapshot id", snapshotId);
  }
  ResticError notOpen;
  if (!requireOpen(snapshotsDir, &notOpen)) return notOpen;

  // Empty strings are dropped, everything else kept as given (order, repeats, spaces).
  json newTags = json::array();
  for (const std::string& tag : tags) {
    if (!tag.empty()) newTags.push_back(tag);
  }
  if (newTags.empty()) newTags = nullptr;
  // A tag that is not UTF-8 cannot be stored in a JSON document; refuse it before anything is
  // locked or marked rather than fail half-way.
  try {
    (void)newTags.dump();
  } catch (const json::exception&) {
    return ResticError(InvalidArgument, "Invalid snapshot tag", "tags must be UTF-8 text");
  }

  return guardedOperation<void>("tagSnapshot", "Snapshot JSON invalid", [&]() -> VoidResult {
    ResticResult<std::string> lock = acquireExclusiveRepoLock();
    if (!lock.ok) return lock.error;
    RepoLockGuard lockGuard(this, lock.value);
    WriteSessionGuard session(*this);
    if (VoidResult marker = writeRecoveryMarker(*this, "tag-snapshot"); !marker.ok) {
      return marker.error;
    }
    session.active = true;

    ResticResult<json> document = readSnapshotDocument(*this, snapshotId, "tagSnapshot");
    if (!document.ok) return document.error;
    document.value["tags"] = newTags;

    // The new file is the committing write: the lock must still be ours before it.
    if (VoidResult held = lockGuard.stillHeld(); !held.ok) return held.error;
    ResticResult<WrittenDocumentFile> written = writeSnapshotDocument(*this, document.value);
    if (!written.ok) return written.error;
    const std::string& newId = written.value.id;
    if (newSnapshotId) *newSnapshotId = newId;
    if (newId != snapshotId) {
      const std::string oldPath = snapshotFilePath(repositoryPath, snapshotId);
      if (files().removeFile(oldPath) != 0) {
        return ResticError(IoError, "Failed to remove old snapshot", oldPath);
      }
    }

    // As with a deletion: the new document is complete, a marker left behind only means a
    // recovery at the next open.
    (void)session.commit();
    invalidateSnapshotCache(snapshotId);
    invalidateSnapshotCache(newId);
    return VoidResult::success();
  });
}

}  // namespace brimlow
