/*
 * Compares folders as plain strings once both are in one absolute, slash-ended form, so "inside"
 * becomes a prefix test.
 */
#include "ui/SettingsPageState.h"

#include <QDir>
#include <QFileInfo>

namespace brimlow {

QStringList excludePresetNames() { return {"Standard", "Developer", "Temp only", "Media", "None"}; }

int intervalHoursToIndex(int hours) {
  // Starts at 1 because position 0 doubles as the fallback: 0 hours and an unlisted value such as
  // 3 both give 0.
  for (size_t i = 1; i < kScheduleHours.size(); ++i)
    if (kScheduleHours[i] == hours) return int(i);
  return 0;
}

QString normalizeFolderPath(const QString& path) {
  QString normal = QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath());
  // Without the final slash, /data/ab would seem to lie inside /data/a. A root already ends in one
  // and gets no second.
  if (!normal.endsWith('/')) normal += '/';
  return normal;
}

QString checkSourceAgainstRepository(const QString& source, const QString& repository) {
  const QString s = normalizeFolderPath(source);
  const QString r = normalizeFolderPath(repository);
  // Equality goes first, since equal paths would also pass the prefix tests below.
  if (s == r) return "Backup source cannot be the same as the repository path.";
  if (r.startsWith(s)) return "The repository is inside a backup source.";
  if (s.startsWith(r)) return "The backup source is inside the repository folder.";
  return {};
}

QString checkSourcesOverlap(const QStringList& sources) {
  for (qsizetype i = 0; i < sources.size(); ++i) {
    const QString a = normalizeFolderPath(sources[i]);
    for (qsizetype j = i + 1; j < sources.size(); ++j) {
      const QString b = normalizeFolderPath(sources[j]);
      if (a.startsWith(b) || b.startsWith(a))
        return QString("Backup sources overlap:\n%1\n%2").arg(sources[i], sources[j]);
    }
  }
  return {};
}

}  // namespace brimlow
