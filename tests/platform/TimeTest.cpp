#include <gtest/gtest.h>

#include "platform/Time.h"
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

}  // namespace
}  // namespace brimlow::platform
