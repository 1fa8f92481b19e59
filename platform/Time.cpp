/*
 * Converts between instants counted from 1970 and calendar text, in both directions. Parsing moves
 * one position through the text, checks the fields and turns the date into a day number by integer
 * arithmetic. Formatting goes the other way, and the tick overloads first become seconds and
 * nanoseconds so that one function writes the text. The C library supplies the local offset, and
 * the calendar fields for years outside 0-9999. What is kept between calls is the last TZ value
 * seen, held under a mutex in refreshTimeZone.
 */
#include "platform/Time.h"

#include <chrono>
#include <cstdio>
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
  // When TZ is unset both times the text is not compared, since value is null then.
  if (done && isSet == wasSet && (!isSet || lastValue == value)) return;
  ::tzset();
  done = true;
  wasSet = isSet;
  lastValue = isSet ? value : "";
}

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view text, size_t& pos, size_t count, int* out) {
  // Checked before the loop, which then indexes freely. On failure both pos and *out keep their
  // values.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  *out = value;
  return true;
}

// Consumes the character only on a match. A miss leaves pos in place, so the parser can try 'T'
// and then 't', or treat '.' as optional.
bool readLiteral(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1..12, as it indexes the table.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil), negative before.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // Years start in March here: January and February belong to the year before, which puts the leap
  // day at the very end of a year.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: year -1 gives era -1 and yearOfEra 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Days before a month counted from March = 0: (153 * m + 2) / 5 gives 0, 31, 61, 92 and so on.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 days make 400 years; 719468 is the day number of 1970-01-01 itself. That date has era
  // 4, yearOfEra 369 and dayOfYear 306, so dayOfEra is 135080 and 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

// The calendar date of a day counted from 1970-01-01, the inverse of daysFromCivil.
void civilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day:
  // 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months from March = 0 again: dayOfYear 306 gives 1532 / 153 = 10, which becomes January, day
  // 1.
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// Writes `value` as exactly `width` decimal digits (it has no more).
char* putDigits(char* out, int64_t value, int width) {
  // Filled from the right, so leading zeros come by themselves. The value must not be negative, or
  // the remainders would not be digits.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division drops the fraction towards zero, so an inexact quotient of mixed signs is one
  // too high: -1 / 86400 gives 0 and becomes -1.
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

int64_t unixTicksNow() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

bool localCalendarTime(int64_t seconds, struct tm* out) {
  // Has to come before localtime_r, which may otherwise go on using the zone it already loaded.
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
  // An instant that cannot be converted counts as UTC, so the local formatters then write it with
  // "Z".
  if (!localCalendarTime(seconds, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::optional<struct timespec> parseRfc3339(std::string_view text, MissingZone missingZone) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, &year) || !readLiteral(text, pos, '-') ||
      !readDigits(text, pos, 2, &month) || !readLiteral(text, pos, '-') ||
      !readDigits(text, pos, 2, &day)) {
    return std::nullopt;
  }
  if (!readLiteral(text, pos, 'T') && !readLiteral(text, pos, 't')) return std::nullopt;
  if (!readDigits(text, pos, 2, &hour) || !readLiteral(text, pos, ':') ||
      !readDigits(text, pos, 2, &minute) || !readLiteral(text, pos, ':') ||
      !readDigits(text, pos, 2, &second)) {
    return std::nullopt;
  }
  // The order matters: daysInMonth is reached only with a month in range. Lower bounds for the
  // time fields are not needed, as readDigits accepts no sign.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }

  long nanoseconds = 0;
  if (readLiteral(text, pos, '.')) {
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but not added, which keeps the value below one second.
      if (digits < 9) nanoseconds = nanoseconds * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" is 5 after one digit, then eight
    // multiplications make 500000000.
    for (; digits < 9; ++digits) nanoseconds *= 10;
  }

  int offsetSeconds = 0;
  if (pos == text.size()) {
    if (missingZone == MissingZone::Refuse) return std::nullopt;
  } else {
    const char zone = text[pos++];
    if (zone == '+' || zone == '-') {
      int offsetHours = 0, offsetMinutes = 0;
      if (!readDigits(text, pos, 2, &offsetHours) || !readLiteral(text, pos, ':') ||
          !readDigits(text, pos, 2, &offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
        return std::nullopt;
      }
      offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone == '-' ? -1 : 1);
    } else if (zone != 'Z' && zone != 'z') {
      return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
  }

  struct timespec out {};
  // The offset is subtracted to get from wall-clock time to UTC: 01:00:00+01:00 on 1970-01-01
  // gives 3600 - 3600 = 0. A second of 60 carries over through the plain sum.
  out.tv_sec = static_cast<time_t>(daysFromCivil(year, month, day) * 86400 + hour * 3600 +
                                   minute * 60 + second - offsetSeconds);
  // The fraction counts forward even before 1970: 1969-12-31T23:59:59.5Z is -1 second and
  // 500000000 nanoseconds.
  out.tv_nsec = nanoseconds;
  return out;
}

std::string formatRfc3339(const struct timespec& instant, int32_t offsetSeconds,
                          int fractionDigits) {
  const int64_t seconds = static_cast<int64_t>(instant.tv_sec);
  const int digits = fractionDigits < 0 ? 0 : fractionDigits > 9 ? 9 : fractionDigits;
  int64_t fraction = instant.tv_nsec;
  // Cuts the fraction to the digits wanted: 123456789 with seven digits becomes 1234567. Nothing
  // is rounded up, so no carry can reach the seconds.
  for (int d = digits; d < 9; ++d) fraction /= 10;
  // A backup writes one of these per entry: the digits are put down here rather than by the
  // formatted-output functions, for the years that take four digits. Other years keep the
  // general form below.
  const int64_t local = seconds + offsetSeconds;
  // Rounding down keeps secondOfDay in 0..86399: local -1 is day -1 and second 86399, that is
  // 23:59:59 on 1969-12-31.
  const int64_t days = floorDiv(local, 86400);
  const int64_t secondOfDay = local - days * 86400;
  int64_t year = 0;
  int month = 0, day = 0;
  civilFromDays(days, &year, &month, &day);
  const int32_t offsetMagnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  // putDigits writes a fixed width, so the year must fit four digits and the offset's hours two.
  if (year >= 0 && year <= 9999 && offsetMagnitude < 100 * 3600) {
    // The longest text is 35 characters: 19 for date and time, 10 for the fraction with its point,
    // 6 for the offset.
    char text[48];
    char* out = putDigits(text, year, 4);
    *out++ = '-';
    out = putDigits(out, month, 2);
    *out++ = '-';
    out = putDigits(out, day, 2);
    *out++ = 'T';
    out = putDigits(out, secondOfDay / 3600, 2);
    *out++ = ':';
    out = putDigits(out, secondOfDay / 60 % 60, 2);
    *out++ = ':';
    out = putDigits(out, secondOfDay % 60, 2);
    if (digits > 0) {
      *out++ = '.';
      out = putDigits(out, fraction, digits);
    }
    if (offsetSeconds == 0) {
      *out++ = 'Z';
    } else {
      *out++ = offsetSeconds > 0 ? '+' : '-';
      out = putDigits(out, offsetMagnitude / 3600, 2);
      *out++ = ':';
      out = putDigits(out, (offsetMagnitude % 3600) / 60, 2);
    }
    return std::string(text, out);
  }
  struct tm tm {};
  utcCalendarTime(seconds + offsetSeconds, &tm);
  char text[96];
  int used = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (digits > 0) {
    // Pads with zeros to the full width: a fraction of 5 with nine digits must read .000000005.
    used += std::snprintf(text + used, sizeof text - used, ".%0*lld", digits,
                          static_cast<long long>(fraction));
  }
  if (offsetSeconds == 0) {
    std::snprintf(text + used, sizeof text - used, "Z");
  } else {
    std::snprintf(text + used, sizeof text - used, "%c%02d:%02d", offsetSeconds > 0 ? '+' : '-',
                  offsetMagnitude / 3600, (offsetMagnitude % 3600) / 60);
  }
  return text;
}

std::string formatRfc3339(int64_t unixTicks, int32_t offsetSeconds, int fractionDigits) {
  // Rounding down leaves a remainder that is not negative, as tv_nsec requires: tick -1 becomes
  // second -1 and 9999999 ticks, or 999999900 ns.
  const int64_t seconds = floorDiv(unixTicks, kTicksPerSecond);
  struct timespec instant {};
  instant.tv_sec = static_cast<time_t>(seconds);
  instant.tv_nsec = static_cast<long>((unixTicks - seconds * kTicksPerSecond) * 100);
  // A tick is 100 ns, so an eighth digit would carry no information.
  return formatRfc3339(instant, offsetSeconds, fractionDigits > 7 ? 7 : fractionDigits);
}

std::string formatLocalRfc3339(int64_t unixTicks) {
  return formatRfc3339(unixTicks, localOffsetSeconds(floorDiv(unixTicks, kTicksPerSecond)), 7);
}

std::string formatLocalRfc3339(const struct timespec& instant) {
  return formatRfc3339(instant, localOffsetSeconds(static_cast<int64_t>(instant.tv_sec)), 9);
}

}  // namespace brimlow::platform
