#pragma once
// Clock readings and the conversions between the file-time scale that repository documents are
// built on (100-ns ticks since 1601-01-01 UTC) and the system's own. Safe from any thread; local
// time follows the process's TZ setting.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow::platform {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
inline constexpr int64_t kTicksPerSecond = 10000000LL;

// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpochSeconds = kFileTimeUnixEpoch / kTicksPerSecond;

// The system clock as 100-ns ticks since 1970-01-01 UTC.
int64_t unixTicksNow();
// a / b rounded towards negative infinity (whole seconds of a tick count before 1970 too).
int64_t floorDiv(int64_t a, int64_t b);

// A time as file time: (sec + 11644473600) * 10^7 + nsec / 100. Inline, like its inverse, so
// that the mount's file-system runtime (a library of its own) needs only this header.
inline int64_t fileTimeFromTimespec(const struct timespec& ts) {
  return (static_cast<int64_t>(ts.tv_sec) + kFileTimeUnixEpochSeconds) * kTicksPerSecond +
         ts.tv_nsec / 100;
}
// The inverse; the sub-tick part is zero. File times before 1970 give negative seconds.
inline struct timespec timespecFromFileTime(int64_t fileTime) {
  const int64_t ticks = fileTime - kFileTimeUnixEpoch;
  int64_t sec = ticks / kTicksPerSecond;
  int64_t rem = ticks % kTicksPerSecond;
  if (rem < 0) {
    rem += kTicksPerSecond;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

// Local calendar time of `seconds` since 1970 (localtime_r); false when it cannot be converted.
bool localCalendarTime(int64_t seconds, struct tm* out);
// UTC calendar time of `seconds` since 1970 (gmtime_r).
bool utcCalendarTime(int64_t seconds, struct tm* out);
// The offset of local time east of UTC, in seconds, at the instant `seconds` since 1970, with
// daylight saving applied when it is in effect then.
int32_t localOffsetSeconds(int64_t seconds);

// --- RFC 3339 text ---------------------------------------------------------------------------

// What a date-time without a zone means. RFC 3339 requires the zone: without one the text names
// no instant, and whatever removes something by its time (a stale lock, a snapshot past its
// retention) must refuse it. Node times written by other clients may lack one; shown and
// restored, they are read as UTC.
enum class MissingZone { Refuse, Utc };

// The instant an RFC 3339 date-time names, as seconds since 1970-01-01 UTC (negative before)
// and nanoseconds 0..999999999. The one reading of time text every part of the program uses:
//   "YYYY-MM-DD" then "T" or "t" then "hh:mm:ss", optionally "." and one or more digits (the
//   first nine count, later ones are dropped), then "Z", "z", "+hh:mm" or "-hh:mm" (or nothing,
//   as `missingZone` says);
//   - "-00:00" reads as UTC;
//   - any year 0000-9999 of the proleptic Gregorian calendar; the day must exist in its month;
//   - second 60, a leap second, is the first second of the next minute;
//   - offsets go up to 23:59; the text is the local time at that offset, so +01:00 is an hour
//     ahead of UTC.
// nullopt for anything else: a space for "T", an offset without its colon, "." without digits,
// a field out of range, or anything after the zone.
std::optional<struct timespec> parseRfc3339(std::string_view text,
                                            MissingZone missingZone = MissingZone::Refuse);

// The instant `instant` (seconds since 1970-01-01 UTC and nanoseconds 0..999999999) as the
// wall-clock time `offsetSeconds` east of UTC, with `fractionDigits` (0-9) fraction digits,
// truncated, and the offset as "+hh:mm" / "-hh:mm" ("Z" for 0):
// formatRfc3339({0, 5}, 3600, 9) is "1970-01-01T01:00:00.000000005+01:00".
std::string formatRfc3339(const struct timespec& instant, int32_t offsetSeconds,
                          int fractionDigits);
// The same for `unixTicks` (100-ns ticks since 1970-01-01 UTC), with at most seven digits:
// formatRfc3339(0, 3600, 7) is "1970-01-01T01:00:00.0000000+01:00".
std::string formatRfc3339(int64_t unixTicks, int32_t offsetSeconds, int fractionDigits);
// The same in the local zone at that instant, with all seven fraction digits.
std::string formatLocalRfc3339(int64_t unixTicks);
// The same with all nine digits, to the nanosecond.
std::string formatLocalRfc3339(const struct timespec& instant);

}  // namespace brimlow::platform
