#include "platform/Time.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace brimlow::platform {
namespace {

// localtime_r need not look at TZ again, so a changed TZ takes effect only through tzset. But
// tzset is not free: without TZ it examines the zone file again on every call, and a backup
// converts three times per file. It runs here once, and again whenever TZ differs from the
// value it last ran for (tests change TZ between conversions).
void refreshTimeZone() {
  static std::mutex mutex;
  static bool done = false;
  static bool wasSet = false;
  static std::string lastValue;
  std::lock_guard<std::mutex> lock(mutex);
  const char* value = std::getenv("TZ");
  const bool isSet = value != nullptr;
  if (done && isSet == wasSet && (!isSet || lastValue == value)) return;
  ::tzset();
  done = true;
  wasSet = isSet;
  lastValue = isSet ? value : "";
}

}  // namespace

int64_t unixTicksNow() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

int64_t fileTimeFromTimespec(const struct timespec& ts) {
  return (static_cast<int64_t>(ts.tv_sec) + kFileTimeUnixEpoch / kTicksPerSecond) * kTicksPerSecond +
         ts.tv_nsec / 100;
}

struct timespec timespecFromFileTime(int64_t fileTime) {
  int64_t ticks = fileTime - kFileTimeUnixEpoch;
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

bool localCalendarTime(int64_t seconds, struct tm* out) {
  refreshTimeZone();
  time_t t = static_cast<time_t>(seconds);
  return ::localtime_r(&t, out) != nullptr;
}

bool utcCalendarTime(int64_t seconds, struct tm* out) {
  time_t t = static_cast<time_t>(seconds);
  return ::gmtime_r(&t, out) != nullptr;
}

int32_t localOffsetSeconds(int64_t seconds) {
  struct tm tm {};
  if (!localCalendarTime(seconds, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace brimlow::platform
