#pragma once
// One row of the activity log as the Status page shows it. A plain value, copy freely.

#include <QString>

namespace brimlow {

struct AuditEntry {
  QString time;    // "yyyy-MM-dd hh:mm:ss", local time
  QString type;    // the job's state name ("Backup", "Check", ...)
  QString status;  // "done", "incomplete", "failed" or "cancelled"
  QString detail;  // the job's last status line
  QString duration;  // "m:ss", empty when no duration was recorded
};

}  // namespace brimlow
