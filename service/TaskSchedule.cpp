// The schedule arithmetic of the worker loop, free of the service's state so that every rule can
// be checked at fixed instants.

#include <QDate>
#include <QTime>

#include <cstdio>

#include "service/TaskService.h"

namespace brimlow {

namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kShortestWaitMs = 100;

// `hour`:00 on `date` in local time. When that wall-clock time does not exist (the hour skipped
// when clocks go forward) the first valid instant after it: the moment the clocks jumped.
QDateTime localSlot(const QDate& date, int hour) {
  QDateTime slot(date, QTime(hour, 0));
  if (slot.isValid() && slot.time() == QTime(hour, 0)) return slot;
  // Gaps are whole minutes and at most a few hours long; walk forward until the wall clock
  // exists again.
  for (int minutes = 1; minutes <= 24 * 60; ++minutes) {
    const QTime probe = QTime(hour, 0).addSecs(minutes * 60);
    const QDate probeDate = probe < QTime(hour, 0) ? date.addDays(1) : date;
    QDateTime candidate(probeDate, probe);
    if (candidate.isValid() && candidate.time() == probe) return candidate;
  }
  return {};
}

// The latest slot that is not after `now`: the same multiples of the interval from midnight.
QDateTime previousBackupSlot(const QDateTime& now, int intervalHours) {
  if (intervalHours <= 0) return {};
  const int hour = now.time().hour();
  QDateTime slot = localSlot(now.date(), hour - hour % intervalHours);
  if (slot.isValid() && slot > now) slot = slot.addSecs(-int64_t(intervalHours) * 3600);
  return slot;
}

}  // namespace

QDateTime nextBackupSlot(const QDateTime& now, int intervalHours) {
  if (intervalHours <= 0) return {};
  const int hour = now.time().hour();
  const int boundary = hour + intervalHours - (hour % intervalHours);
  QDateTime next = localSlot(now.date().addDays(boundary / 24), boundary % 24);
  if (next.isValid() && next <= now) next = next.addSecs(int64_t(intervalHours) * 3600);
  return next;
}

QDateTime initialBackupSlot(const QDateTime& now, int intervalHours, const QDateTime& lastBackup,
                            const QDateTime& storedSlot) {
  if (intervalHours <= 0) return storedSlot;
  // Measured against the slot, not the interval: a daily backup made at 9:00 yesterday has
  // missed last midnight's slot, though it is not yet 24 hours old.
  const QDateTime slot = previousBackupSlot(now, intervalHours);
  const bool missed = !lastBackup.isValid() || (slot.isValid() && lastBackup < slot);
  return missed ? now : nextBackupSlot(now, intervalHours);
}

bool isBackupDue(const QDateTime& now, int intervalHours, const QDateTime& next) {
  if (intervalHours <= 0) return false;
  if (next.isNull()) return true;
  return next.isValid() && next <= now;
}

bool isEarlierDay(const QDateTime& last, const QDateTime& now) {
  return !last.isValid() || last.date() < now.date();
}

int64_t workerWaitMs(const QDateTime& now, int intervalHours, const QDateTime& next) {
  int64_t wait = kMinuteMs;
  if (intervalHours > 0 && next.isValid()) {
    const int64_t d = now.msecsTo(next);
    if (d >= 1 && d < kMinuteMs) wait = d;
  }
  const QDateTime midnight(now.date().addDays(1), QTime(0, 0));
  if (midnight.isValid()) {
    const int64_t m = now.msecsTo(midnight);
    if (m > 0 && m < wait) wait = m;
  }
  return wait < kShortestWaitMs ? kShortestWaitMs : wait;
}

std::string readyLine(const QDateTime& now, int intervalHours, const QDateTime& displayedNext) {
  const int64_t ms = intervalHours > 0 && displayedNext.isValid() ? now.msecsTo(displayedNext) : 0;
  if (ms < 1) return "Ready";
  char line[kStatusMessageBytes + 1];
  std::snprintf(line, sizeof line, "Ready - next backup in %dh %02dm", int(ms / kHourMs),
                int((ms % kHourMs) / kMinuteMs));
  return line;
}

}  // namespace brimlow
