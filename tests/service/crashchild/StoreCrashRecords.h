#pragma once
// What the crash test's child saves, known to the test beforehand: the test must not read the
// database between a save and the kill, since any reader could bring the -wal into the file
// and hide what the kill would have lost.

#include <QDateTime>
#include <QString>

#include "service/AppSettings.h"

namespace brimlow::test {

// The setup wizard's first save.
inline AppSettings firstRunSettings(const QString& repo, const QString& source) {
  AppSettings settings;
  settings.repoPath = repo;
  settings.password = QStringLiteral("secret");
  settings.sources = {source};
  settings.sourceExcludes = {QStringLiteral("Standard")};
  return settings;
}

// The settings the user had before: the first save with a schedule and the start-up entry on.
inline AppSettings earlierSettings(const QString& repo, const QString& source) {
  AppSettings settings = firstRunSettings(repo, source);
  settings.backupIntervalHours = 1;
  settings.autoStart = true;
  return settings;
}

// The Settings page's save that replaces them: manual schedule, no start-up entry, another
// preset, a second source.
inline AppSettings pageSettings(const QString& repo, const QString& source) {
  AppSettings settings = earlierSettings(repo, source);
  settings.sources.append(source + QStringLiteral("/inner"));
  settings.sourceExcludes.append(QStringLiteral("Media"));
  settings.backupIntervalHours = 0;
  settings.prunePreset = QStringLiteral("Maximum");
  settings.autoStart = false;
  return settings;
}

// The schedule step's settings: a daily schedule, which makes the worker take the day's
// retention job once the clock has passed midnight.
inline AppSettings dailySettings(const QString& repo, const QString& source) {
  AppSettings settings = earlierSettings(repo, source);
  settings.backupIntervalHours = 24;
  return settings;
}

// The child's clock stands still at `day` 12:10, after the 12:00 slot of the hourly schedule,
// whose backup the earlier settings record as made at 12:05; the schedule step moves it to just
// after the next midnight.
inline QDateTime childStart(const QDate& day) { return QDateTime(day, QTime(12, 10)); }
inline QDateTime childLastBackup(const QDate& day) { return QDateTime(day, QTime(12, 5)); }
inline QDateTime childNextDay(const QDate& day) { return QDateTime(day.addDays(1), QTime(0, 0, 30)); }

}  // namespace brimlow::test
