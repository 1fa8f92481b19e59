#include "bench/SnapshotSelection.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/Encoding.h"

namespace brimlow::bench {
namespace {

constexpr size_t kMinimumPrefix = 8;

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Snapshot times as sort keys, read once before sorting.
int64_t timeKey(const SnapshotInfo& snapshot) {
  return parseSnapshotTime(snapshot.time).value_or(std::numeric_limits<int64_t>::min());
}

}  // namespace

std::optional<int64_t> parseSnapshotTime(std::string_view text) {
  size_t pos = 0;
  const auto number = [&](size_t digits, int64_t* out) {
    if (pos + digits > text.size()) return false;
    int64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += digits;
    *out = value;
    return true;
  };
  const auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, &year) || !literal('-') || !number(2, &month) || !literal('-') ||
      !number(2, &day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!number(2, &hour) || !literal(':') || !number(2, &minute) || !literal(':') ||
      !number(2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }

  int64_t nanos = 0;
  if (literal('.')) {
    int64_t scale = 100000000;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }

  int64_t offsetSeconds = 0;
  if (literal('Z') || literal('z')) {
    offsetSeconds = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t offsetHours = 0, offsetMinutes = 0;
    if (!number(2, &offsetHours) || !literal(':') || !number(2, &offsetMinutes) ||
        offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return seconds * 1000000000 + nanos;
}

void sortSnapshotsByTime(std::vector<SnapshotInfo>& snapshots) {
  std::vector<std::pair<int64_t, size_t>> keys;
  keys.reserve(snapshots.size());
  for (size_t i = 0; i < snapshots.size(); ++i) keys.emplace_back(timeKey(snapshots[i]), i);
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
    if (!found.empty()) return ResticError(InvalidArgument, "Snapshot prefix is ambiguous", spec);
    found = snapshot.id;
  }
  if (found.empty()) return ResticError(InvalidArgument, "Snapshot not found", spec);
  return found;
}

}  // namespace brimlow::bench
