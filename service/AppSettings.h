#pragma once
// What the user configured: the repository, its password, the sources with one exclude preset
// each, the schedule, the retention preset and the autostart choice. Loaded from and saved to
// the ConfigStore; handed by value to the jobs that need it. A plain value, copy freely.

#include <QString>
#include <QStringList>

namespace brimlow {

struct AppSettings {
  QString repoPath;
  // Held in memory in the clear; the store keeps it only in protected form.
  QString password;
  QStringList sources;
  // One exclude preset name per source, same order; a missing or empty entry means "Standard".
  QStringList sourceExcludes;
  // 0 (manual), 1, 2, 4, 8, 12 or 24.
  int backupIntervalHours = 0;
  QString prunePreset = QStringLiteral("Standard");
  // Stored and loaded; the start-up entry itself is the window's concern.
  bool autoStart = false;

  bool operator==(const AppSettings&) const = default;
};

}  // namespace brimlow
