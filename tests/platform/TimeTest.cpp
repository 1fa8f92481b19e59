#include <gtest/gtest.h>

#include "platform/Time.h"

#include <optional>
#include <string>
#include "tests/support/TestSupport.h"

namespace brimlow::platform {
namespace {

TEST(PlatformTime, FileTimeRoundTripsThroughTimespec) {
  struct Case {
    int64_t sec;
    long nsec;
    int64_t fileTime;
  };
  const Case cases[] = {
      {0, 0, 116444736000000000LL},
      {1, 100, 116444736010000001LL},
      {1709298309, 123456700, 133537719091234567LL},
      {-1, 0, 116444735990000000LL},
  };
  for (const Case& c : cases) {
    struct timespec ts {};
    ts.tv_sec = c.sec;
    ts.tv_nsec = c.nsec;
    EXPECT_EQ(fileTimeFromTimespec(ts), c.fileTime) << c.sec;
    struct timespec back = timespecFromFileTime(c.fileTime);
    EXPECT_EQ(back.tv_sec, c.sec);
    EXPECT_EQ(back.tv_nsec, c.nsec);
  }
}

TEST(PlatformTime, LocalOffsetFollowsTzAndDaylightSaving) {
  struct Case {
    const char* tz;
    int64_t when;
    int32_t offset;
  };
  const Case cases[] = {
      {"UTC", 1700000000, 0},
      {"Asia/Kolkata", 1700000000, 19800},
      {"America/New_York", 1700000000, -18000},  // November: standard time
      {"America/New_York", 1690000000, -14400},  // July: daylight saving
  };
  for (const Case& c : cases) {
    test::ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(localOffsetSeconds(c.when), c.offset) << c.tz;
  }
}

struct ParseCase {
  const char* text;
  std::optional<int64_t> seconds;  // nullopt: refused
  long nanoseconds;
};

void expectParsed(const ParseCase& c, MissingZone missingZone) {
  const std::optional<struct timespec> parsed = parseRfc3339(c.text, missingZone);
  ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
  if (!parsed) return;
  EXPECT_EQ(parsed->tv_sec, *c.seconds) << c.text;
  EXPECT_EQ(parsed->tv_nsec, c.nanoseconds) << c.text;
}

// Every reading of time text in the program goes through this parser; each row is one of its
// rules. 1709298309 is 2024-03-01T13:05:09Z.
TEST(PlatformTime, ParsesRfc3339ByOneSetOfRules) {
  const ParseCase cases[] = {
      {"2024-03-01T13:05:09Z", 1709298309, 0},
      {"2024-03-01t13:05:09z", 1709298309, 0},       // lower-case letters
      {"2024-03-01T13:05:09-00:00", 1709298309, 0},  // unknown local offset: UTC
      {"2024-03-01T14:05:09+01:00", 1709298309, 0},  // local time ahead of UTC
      {"2024-03-01T08:35:09-04:30", 1709298309, 0},
      {"2024-03-01T00:00:00+23:59", 1709298309 - 13 * 3600 - 5 * 60 - 9 - 86340, 0},
      {"2024-03-01T13:05:09.5Z", 1709298309, 500000000},
      {"2024-03-01T13:05:09.1234567+00:00", 1709298309, 123456700},  // seven digits (ours)
      {"2024-03-01T14:05:09.123456789+01:00", 1709298309, 123456789},  // nine
      {"2024-03-01T13:05:09.1234567891Z", 1709298309, 123456789},  // beyond nanoseconds
      {"2024-03-01T13:05:09.000Z", 1709298309, 0},
      {"2024-02-29T23:59:59-05:00", 1709269199, 0},  // leap year, and the offset crosses a day
      {"2000-02-29T00:00:00Z", 951782400, 0},         // divisible by 400: a leap year
      {"2016-12-31T23:59:60Z", 1483228800, 0},        // leap second: the next minute's first
      {"1970-01-01T00:00:00Z", 0, 0},
      {"1969-12-31T23:59:59.75Z", -1, 750000000},  // before 1970: the fraction counts forward
      {"1601-01-01T00:00:00Z", -kFileTimeUnixEpochSeconds, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      // Refused.
      {"2024-03-01T13:05:09", std::nullopt, 0},  // no zone: no instant
      {"", std::nullopt, 0},
      {"2024-03-01", std::nullopt, 0},
      {"2024-03-01T13:05Z", std::nullopt, 0},
      {"2024-03-01 13:05:09Z", std::nullopt, 0},  // a space for "T"
      {"2024-03-01T13:05:09.Z", std::nullopt, 0},
      {"2024-03-01T13:05:09+0100", std::nullopt, 0},
      {"2024-03-01T13:05:09+1", std::nullopt, 0},
      {"2024-03-01T13:05:09+24:00", std::nullopt, 0},
      {"2024-03-01T13:05:09+01:60", std::nullopt, 0},
      {"2024-03-01T13:05:09+01:00 ", std::nullopt, 0},
      {"2024-03-01T13:05:09ZZ", std::nullopt, 0},
      {"2024-03-01T13:05:09 UTC", std::nullopt, 0},
      {"1900-02-29T00:00:00Z", std::nullopt, 0},  // divisible by 100: not a leap year
      {"2023-02-29T00:00:00Z", std::nullopt, 0},
      {"2024-04-31T00:00:00Z", std::nullopt, 0},
      {"2024-00-01T00:00:00Z", std::nullopt, 0},
      {"2024-13-01T00:00:00Z", std::nullopt, 0},
      {"2024-03-00T00:00:00Z", std::nullopt, 0},
      {"2024-03-01T24:00:00Z", std::nullopt, 0},
      {"2024-03-01T13:60:00Z", std::nullopt, 0},
      {"2024-03-01T13:05:61Z", std::nullopt, 0},
      {"2024-3-01T13:05:09Z", std::nullopt, 0},
      {"+024-03-01T13:05:09Z", std::nullopt, 0},
      {"not a time", std::nullopt, 0},
  };
  for (const ParseCase& c : cases) expectParsed(c, MissingZone::Refuse);
}

// Node times without a zone are read as UTC where the caller says so; every other rule holds.
TEST(PlatformTime, AMissingZoneReadsAsUtcOnlyWhereAsked) {
  const ParseCase cases[] = {
      {"2024-03-01T13:05:09", 1709298309, 0},
      {"2024-03-01T13:05:09.1234567", 1709298309, 123456700},
      {"1969-12-31T23:59:59", -1, 0},
      {"2024-03-01T13:05:09Z", 1709298309, 0},
      {"2024-03-01T14:05:09+01:00", 1709298309, 0},
      {"2024-03-01T13:05:09.", std::nullopt, 0},
      {"2024-03-01 13:05:09", std::nullopt, 0},
      {"2024-03-01T13:05:09 ", std::nullopt, 0},
      {"2024-02-30T13:05:09", std::nullopt, 0},
  };
  for (const ParseCase& c : cases) expectParsed(c, MissingZone::Utc);
}

// The formatter writes what the parser reads back, to the digits it keeps.
TEST(PlatformTime, FormatsRfc3339AtAnOffsetAndReadsItBack) {
  constexpr int64_t kMarch = 1709298309 * kTicksPerSecond + 1234567;
  struct Case {
    int64_t unixTicks;
    int32_t offset;
    int digits;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 7, "1970-01-01T00:00:00.0000000Z"},
      {0, 3600, 7, "1970-01-01T01:00:00.0000000+01:00"},
      {kMarch, 0, 3, "2024-03-01T13:05:09.123Z"},
      {kMarch, 0, 0, "2024-03-01T13:05:09Z"},
      {kMarch, -18000, 7, "2024-03-01T08:05:09.1234567-05:00"},
      {kMarch, 19800, 7, "2024-03-01T18:35:09.1234567+05:30"},
      {kMarch, -14 * 3600, 1, "2024-02-29T23:05:09.1-14:00"},
      {-1, 0, 7, "1969-12-31T23:59:59.9999999Z"},
      {-kFileTimeUnixEpoch, 0, 7, "1601-01-01T00:00:00.0000000Z"},
  };
  for (const Case& c : cases) {
    const std::string text = formatRfc3339(c.unixTicks, c.offset, c.digits);
    EXPECT_EQ(text, c.text);
    const std::optional<struct timespec> back = parseRfc3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    int64_t unit = 1;
    for (int d = c.digits; d < 7; ++d) unit *= 10;
    const int64_t kept = c.unixTicks - (c.unixTicks % unit + unit) % unit;
    EXPECT_EQ(fileTimeFromTimespec(*back) - kFileTimeUnixEpoch, kept) << text;
  }
}

// Node times keep the file system's nanoseconds: all nine digits, read back exactly.
TEST(PlatformTime, FormatsAnInstantToTheNanosecond) {
  struct Case {
    struct timespec instant;
    int32_t offset;
    int digits;
    const char* text;
  };
  const Case cases[] = {
      {{1709298309, 123456789}, 0, 9, "2024-03-01T13:05:09.123456789Z"},
      {{1709298309, 123456789}, 3600, 9, "2024-03-01T14:05:09.123456789+01:00"},
      {{1709298309, 123456789}, 0, 7, "2024-03-01T13:05:09.1234567Z"},  // cut, not rounded
      {{1709298309, 5}, -18000, 9, "2024-03-01T08:05:09.000000005-05:00"},
      {{1709298309, 999999999}, 0, 0, "2024-03-01T13:05:09Z"},
      {{-1, 999999999}, 0, 9, "1969-12-31T23:59:59.999999999Z"},
      {{253402300800, 1}, 0, 9, "10000-01-01T00:00:00.000000001Z"},  // the general form
  };
  for (const Case& c : cases) {
    const std::string text = formatRfc3339(c.instant, c.offset, c.digits);
    EXPECT_EQ(text, c.text);
    if (c.digits != 9 || c.instant.tv_sec >= 253402300800) continue;
    const std::optional<struct timespec> back = parseRfc3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->tv_sec, c.instant.tv_sec) << text;
    EXPECT_EQ(back->tv_nsec, c.instant.tv_nsec) << text;
  }
  test::ScopedEnv tz("TZ", "America/New_York");
  EXPECT_EQ(formatLocalRfc3339(timespec{1700000000, 42}), "2023-11-14T17:13:20.000000042-05:00");
}

// The first and last years of four digits, and the years around them, which keep the form of
// the C library's formatting (a sign, or a fifth digit).
TEST(PlatformTime, FormatsTheYearsAtTheEndsOfFourDigits) {
  constexpr int64_t kYearZero = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kYearTenThousand = 253402300800;
  const std::pair<int64_t, const char*> cases[] = {
      {kYearZero, "0000-01-01T00:00:00Z"},
      {kYearZero - 1, "-001-12-31T23:59:59Z"},
      {kYearTenThousand - 1, "9999-12-31T23:59:59Z"},
      {kYearTenThousand, "10000-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(formatRfc3339(seconds * kTicksPerSecond, 0, 0), text) << seconds;
  }
  EXPECT_EQ(formatRfc3339(kYearZero * kTicksPerSecond + 5, 3600, 7),
            "0000-01-01T01:00:00.0000005+01:00");
}

TEST(PlatformTime, FormatsLocalTimeWithTheOffsetInEffectThen) {
  constexpr int64_t kNovember = 1700000000 * kTicksPerSecond;  // standard time in New York
  constexpr int64_t kJuly = 1690000000 * kTicksPerSecond;      // daylight saving
  test::ScopedEnv tz("TZ", "America/New_York");
  EXPECT_EQ(formatLocalRfc3339(kNovember + 5), "2023-11-14T17:13:20.0000005-05:00");
  EXPECT_EQ(formatLocalRfc3339(kJuly), "2023-07-22T00:26:40.0000000-04:00");
  test::ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(formatLocalRfc3339(kJuly), "2023-07-22T04:26:40.0000000Z");
}

}  // namespace
}  // namespace brimlow::platform
