#pragma once
// Clock readings and the conversions between the file-time scale that repository documents are
// built on (100-ns ticks since 1601-01-01 UTC) and the system's own. Safe from any thread; local
// time follows the process's TZ setting.

#include <cstdint>
#include <ctime>

namespace brimlow::platform {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
inline constexpr int64_t kTicksPerSecond = 10000000LL;

// The system clock as 100-ns ticks since 1970-01-01 UTC.
int64_t unixTicksNow();

// A time as file time: (sec + 11644473600) * 10^7 + nsec / 100.
int64_t fileTimeFromTimespec(const struct timespec& ts);
// The inverse; the sub-tick part is zero. File times before 1970 give negative seconds.
struct timespec timespecFromFileTime(int64_t fileTime);

// Local calendar time of `seconds` since 1970 (localtime_r); false when it cannot be converted.
bool localCalendarTime(int64_t seconds, struct tm* out);
// UTC calendar time of `seconds` since 1970 (gmtime_r).
bool utcCalendarTime(int64_t seconds, struct tm* out);
// The offset of local time east of UTC, in seconds, at the instant `seconds` since 1970, with
// daylight saving applied when it is in effect then.
int32_t localOffsetSeconds(int64_t seconds);

}  // namespace brimlow::platform
