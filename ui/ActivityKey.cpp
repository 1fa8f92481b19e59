/*
 * Joins the first row's time, type, status and detail into one comparable string.
 */
#include "ui/ActivityKey.h"

namespace brimlow {

QString newestActivityKey(const QList<AuditEntry>& entries) {
  if (entries.isEmpty()) return {};
  const AuditEntry& e = entries.first();
  return e.time + '|' + e.type + '|' + e.status + '|' + e.detail;
}

}  // namespace brimlow
