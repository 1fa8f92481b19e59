#pragma once
// One row of the snapshot table: a group header (one day of one backup source) or a snapshot,
// and the load that turns the service's snapshot list into rows, newest group first.
//
// Plain values; buildSnapshotRows is a pure function, safe on any thread.

#include <vector>

#include <QList>
#include <QString>

#include "core/SnapshotInfo.h"

namespace brimlow {

struct SnapshotRow {
  QString timeText;    // "yyyy-MM-dd hh:mm:ss" as written in the snapshot
  QString idText;      // the first 12 characters of the id
  QString snapshotId;  // the whole id
  QString sourcePath;  // the snapshot's paths joined with ", "
  QString tags;        // the snapshot's tags joined with ", ", for display
  QStringList tagList; // the document's "tags" array: what a tag edit starts from
  int filesNew = 0;
  int filesChanged = 0;
  int filesRemoved = 0;
  bool isGroupHeader = false;
  QString headerLabel;  // header rows only
};

// Groups `snapshots` by the date their time text begins with and by their paths text, the
// greatest (newest day, then the higher source text) first, each under a header row whose
// label starts "TODAY  " when the date is `today` ("yyyy-MM-dd"); within a group the newest
// snapshot first. A summary counter that is missing or of another JSON type counts as 0.
QList<SnapshotRow> buildSnapshotRows(const std::vector<SnapshotInfo>& snapshots,
                                     const QString& today);

}  // namespace brimlow
