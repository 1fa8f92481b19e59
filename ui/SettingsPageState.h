#pragma once
// What the Settings page builds its form from, the fixed choices it offers (schedule entries,
// retention presets with their descriptions, exclude presets) and the page's checks of paths,
// kept apart from the widgets so they can be tested without pixels. Plain values and pure
// functions; any thread.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <array>

namespace brimlow {

struct SettingsPageState {
  QString repoPath;
  QString password;
  QList<QPair<QString, QString>> sources;  // (folder, exclude preset name)
  int backupIntervalHours = 0;
  QStringList scheduleChoices = {"Manual",        "Every 1 hour",  "Every 2 hours",
                                 "Every 4 hours", "Every 8 hours", "Every 12 hours",
                                 "Daily"};
  QString prunePreset = QStringLiteral("Standard");
  QStringList prunePresets = {"Minimal", "Standard", "Maximum"};
  bool autoStart = false;
};

// The hours of the schedule choices, by position.
inline constexpr std::array<int, 7> kScheduleHours = {0, 1, 2, 4, 8, 12, 24};

// The description line of each retention preset, indexed like SettingsPageState::prunePresets.
inline constexpr std::array<const char*, 3> kPrunePresetDescriptions = {
    "3 recent, 1 daily, 1 weekly, 1 monthly, 1 yearly",
    "10 recent, 7 daily, 4 weekly, 12 monthly, 2 yearly",
    "30 recent, 14 daily, 8 weekly, 24 monthly, 5 yearly"};

// The exclude presets a source may use, in the order offered; a new source gets the first.
QStringList excludePresetNames();

// The schedule entry for `hours`: 1 -> 1, 2 -> 2, 4 -> 3, 8 -> 4, 12 -> 5, 24 -> 6, else 0.
int intervalHoursToIndex(int hours);

// The absolute form of `path` with '/' separators and one trailing '/', so prefix tests respect
// folder boundaries. Letter case is kept; links are not resolved.
QString normalizeFolderPath(const QString& path);

// Empty when `source` may be backed up into `repository`; else the reason (the same folder,
// one inside the other). Case-sensitive.
QString checkSourceAgainstRepository(const QString& source, const QString& repository);

// Empty when no source lies inside another (the same folder twice counts); else a message
// naming the first such pair as listed.
QString checkSourcesOverlap(const QStringList& sources);

}  // namespace brimlow
