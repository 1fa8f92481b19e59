// The worker's schedule arithmetic at fixed instants, in a zone with daylight-saving changes.

#include <gtest/gtest.h>

#include <QDateTime>

#include "service/TaskService.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

class TaskScheduleTest : public ::testing::Test {
 protected:
  // Europe/Berlin: clocks go forward 02:00 -> 03:00 on 2026-03-29 and back 03:00 -> 02:00 on
  // 2026-10-25.
  test::ScopedEnv tz_{"TZ", "Europe/Berlin"};
};

QDateTime at(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

TEST_F(TaskScheduleTest, NextSlotIsTheNextMultipleOfTheInterval) {
  struct Case {
    const char* now;
    int hours;
    const char* expected;  // nullptr: no slot
  };
  const Case cases[] = {
      {"2026-06-10T13:25:00", 4, "2026-06-10T16:00:00"},
      {"2026-06-10T23:10:00", 8, "2026-06-11T00:00:00"},
      {"2026-06-10T09:00:00", 24, "2026-06-11T00:00:00"},
      {"2026-06-10T12:00:00", 12, "2026-06-11T00:00:00"},
      {"2026-06-10T10:59:59", 1, "2026-06-10T11:00:00"},
      {"2026-06-10T23:59:59", 4, "2026-06-11T00:00:00"},
      {"2026-12-31T22:00:00", 2, "2027-01-01T00:00:00"},
      {"2026-06-10T13:25:00", 0, nullptr},
      // The 02:00 slot does not exist on the spring-forward day: the first valid instant after
      // the gap is 03:00 (01:00 UTC).
      {"2026-03-29T00:30:00", 2, "2026-03-29T03:00:00"},
      {"2026-03-29T01:30:00", 1, "2026-03-29T03:00:00"},
      {"2026-03-29T03:10:00", 1, "2026-03-29T04:00:00"},
      // The day clocks go back has 25 hours; midnight still comes after 24 of them in name.
      {"2026-10-25T01:30:00", 1, "2026-10-25T02:00:00"},
      {"2026-10-25T20:00:00", 24, "2026-10-26T00:00:00"},
  };
  for (const Case& c : cases) {
    const QDateTime slot = nextBackupSlot(at(c.now), c.hours);
    if (!c.expected) {
      EXPECT_TRUE(slot.isNull()) << c.now;
      continue;
    }
    ASSERT_TRUE(slot.isValid()) << c.now << " every " << c.hours;
    EXPECT_EQ(slot, at(c.expected)) << c.now << " every " << c.hours << " gave "
                                    << slot.toString(Qt::ISODate).toStdString();
    EXPECT_GT(slot, at(c.now));
  }
}

TEST_F(TaskScheduleTest, SpringForwardSlotIsDueOnceNotForAnHour) {
  // Every pass during the hour after the gap must find the slot in the past exactly once: after
  // the backup is taken the next slot lies ahead.
  const QDateTime slot = nextBackupSlot(at("2026-03-29T00:30:00"), 2);
  ASSERT_TRUE(slot.isValid());
  EXPECT_FALSE(isBackupDue(at("2026-03-29T01:59:00"), 2, slot));
  EXPECT_TRUE(isBackupDue(at("2026-03-29T03:00:00"), 2, slot));
  const QDateTime after = nextBackupSlot(at("2026-03-29T03:00:00"), 2);
  EXPECT_EQ(after, at("2026-03-29T04:00:00"));
  EXPECT_FALSE(isBackupDue(at("2026-03-29T03:30:00"), 2, after));
}

TEST_F(TaskScheduleTest, DueRules) {
  const QDateTime now = at("2026-06-10T16:00:05");
  const QDateTime notAnInstant(QDate(), QTime(1, 0));  // set but not valid
  ASSERT_FALSE(notAnInstant.isNull());
  struct Case {
    int hours;
    QDateTime next;
    bool due;
    const char* what;
  };
  const Case cases[] = {
      {4, at("2026-06-10T16:00:00"), true, "slot just passed"},
      {4, at("2026-06-10T12:00:00"), true, "overdue slot"},
      {4, at("2026-06-10T20:00:00"), false, "slot ahead"},
      {4, QDateTime(), true, "never computed: due at once after switching from manual"},
      {4, notAnInstant, false, "an invalid slot is never due"},
      {0, at("2026-06-10T12:00:00"), false, "manual interval"},
      {0, QDateTime(), false, "manual interval, no slot"},
  };
  for (const Case& c : cases) EXPECT_EQ(isBackupDue(now, c.hours, c.next), c.due) << c.what;
}

TEST_F(TaskScheduleTest, MissedSlotIsCaughtUpAtStart) {
  const QDateTime now = at("2026-06-10T13:25:00");
  const QDateTime stored = at("2026-06-01T10:00:00");
  struct Case {
    int hours;
    QDateTime lastBackup;
    QDateTime expected;
    const char* what;
  };
  const Case cases[] = {
      {4, at("2026-06-10T12:10:00"), at("2026-06-10T16:00:00"), "recent backup: next slot"},
      {4, at("2026-06-10T09:25:00"), now, "exactly one interval old: due now"},
      {4, QDateTime(), now, "never backed up: due now"},
      // Daily: the slot is always the next midnight, so a machine that is off at midnight
      // would otherwise never back up.
      {24, at("2026-06-09T00:00:05"), now, "daily, missed last midnight"},
      {24, at("2026-06-10T00:00:05"), at("2026-06-11T00:00:00"), "daily, done last midnight"},
      // A slot counts as missed when the last backup is older than the latest slot that has
      // passed, not only when it is a whole interval old.
      {24, at("2026-06-09T13:30:00"), now, "daily, started at about the same time each day"},
      {4, at("2026-06-10T11:59:00"), now, "backed up just before the 12:00 slot"},
      {4, at("2026-06-10T12:00:00"), at("2026-06-10T16:00:00"), "backed up at the 12:00 slot"},
      {1, at("2026-06-10T13:00:00"), at("2026-06-10T14:00:00"), "hourly, this hour's slot done"},
      {0, QDateTime(), stored, "manual: the stored time, unchanged"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initialBackupSlot(now, c.hours, c.lastBackup, c.hours ? c.lastBackup : stored),
              c.expected)
        << c.what;
  }
}

TEST_F(TaskScheduleTest, DailyJobsRunOnceOnANewDay) {
  // The purge and the retention job share the rule: the last run lies on an earlier day.
  struct Case {
    QDateTime last;
    const char* now;
    bool due;
  };
  const Case cases[] = {
      {QDateTime(), "2026-06-10T10:00:00", true},
      {at("2026-06-10T00:00:00"), "2026-06-10T23:59:59", false},
      {at("2026-06-09T23:59:59"), "2026-06-10T00:00:01", true},
      {at("2026-06-10T00:00:01"), "2026-06-10T00:00:02", false},
      {at("2026-10-24T23:30:00"), "2026-10-25T02:30:00", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isEarlierDay(c.last, at(c.now)), c.due) << c.now;
}

TEST_F(TaskScheduleTest, WaitMeetsASlotWithinTheMinuteAndMidnight) {
  struct Case {
    const char* now;
    int hours;
    QDateTime next;
    int64_t expected;
  };
  const Case cases[] = {
      {"2026-06-10T15:59:30", 4, at("2026-06-10T16:00:00"), 30000},
      {"2026-06-10T15:58:00", 4, at("2026-06-10T16:00:00"), 60000},
      {"2026-06-10T16:30:00", 4, at("2026-06-10T16:00:00"), 60000},  // overdue: no shortcut
      {"2026-06-10T15:59:30", 0, at("2026-06-10T16:00:00"), 60000},  // manual
      {"2026-06-10T23:59:50", 0, QDateTime(), 10000},                // midnight
      {"2026-06-10T23:59:59.950", 0, QDateTime(), 100},              // never under 100 ms
      {"2026-06-10T23:59:20", 24, at("2026-06-11T00:00:00"), 40000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workerWaitMs(QDateTime::fromString(QString::fromLatin1(c.now), Qt::ISODateWithMs),
                           c.hours, c.next),
              c.expected)
        << c.now;
  }
}

TEST_F(TaskScheduleTest, ReadyLine) {
  const QDateTime now = at("2026-06-10T13:25:00");
  EXPECT_EQ(readyLine(now, 0, at("2026-06-10T16:00:00")), "Ready");
  EXPECT_EQ(readyLine(now, 4, QDateTime()), "Ready");
  EXPECT_EQ(readyLine(now, 4, at("2026-06-10T13:00:00")), "Ready");
  EXPECT_EQ(readyLine(now, 4, now.addMSecs(5400000)), "Ready - next backup in 1h 30m");
  EXPECT_EQ(readyLine(now, 4, at("2026-06-10T16:00:00")), "Ready - next backup in 2h 35m");
  EXPECT_EQ(readyLine(now, 1, now.addMSecs(59999)), "Ready - next backup in 0h 00m");
}

TEST(TaskStateTest, Names) {
  EXPECT_STREQ(taskStateName(0), "Idle");
  EXPECT_STREQ(taskStateName(7), "Index");
  EXPECT_STREQ(taskStateName(9), "Cancelling");
  EXPECT_STREQ(taskStateName(10), "Unlock");
  EXPECT_STREQ(taskStateName(11), "Unknown");
  EXPECT_STREQ(taskStateName(-1), "Unknown");
}

}  // namespace
}  // namespace brimlow
