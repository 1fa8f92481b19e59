#pragma once
// The Snapshots page's initial state as the main window builds it. The page lists every
// snapshot whatever it holds: the time filter is kept for the window's record and not shown.

#include <QList>
#include <QString>
#include <QStringList>

#include "ui/SnapshotRow.h"

namespace brimlow {

struct SnapshotsPageState {
  QString timeFilter = QStringLiteral("All Time");
  QStringList timeFilterChoices = {QStringLiteral("All Time"), QStringLiteral("Last 7 days"),
                                   QStringLiteral("Last 30 days"), QStringLiteral("Last 90 days")};
  QList<SnapshotRow> rows;
};

}  // namespace brimlow
