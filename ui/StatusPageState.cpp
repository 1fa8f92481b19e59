#include "ui/StatusPageState.h"

#include <QSet>

namespace brimlow {

QString statusPageStatusLine(const QString& name, const QString& detail) {
  return detail.isEmpty() ? name : name + "  -  " + detail;
}

bool isShownActivityType(const QString& type) {
  // "Unlock" is the stale-lock removal the Settings page starts, a job the user asked for.
  static const QSet<QString> shown = {"Backup", "Check",  "Prune", "Restore",
                                      "Forget", "Init",   "Unlock"};
  return shown.contains(type);
}

}  // namespace brimlow
