#pragma once
// How a page learns that a job has ended without a signal: every job ends by writing its
// activity row and reloading the service's rows, so a change of the newest row's key, seen in a
// poll, means a job has finished since the key was taken, however short the job was.
//
// Pure function, safe on any thread.

#include <QList>
#include <QString>

#include "service/AuditEntry.h"

namespace brimlow {

// Identifies the newest row (the first) well enough to tell a new one from those that were
// there; empty for no rows.
QString newestActivityKey(const QList<AuditEntry>& entries);

}  // namespace brimlow
