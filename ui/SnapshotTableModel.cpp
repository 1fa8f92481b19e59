/*
 * Serves a list of prepared rows to a table view, with group headers and snapshots in the same
 * list. data first answers the roles both kinds share, then branches on isGroupHeader. Rows change
 * only through setRows, which replaces them all within a model reset.
 */
#include "ui/SnapshotTableModel.h"

#include <QColor>
#include <QFont>

namespace brimlow {

SnapshotTableModel::SnapshotTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void SnapshotTableModel::setRows(QList<SnapshotRow> rows) {
  beginResetModel();
  // Must stay between the begin and end calls, which tell attached views to drop their indexes
  // into the old rows.
  rows_ = std::move(rows);
  endResetModel();
}

int SnapshotTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells of a flat table have no children.
  return parent.isValid() ? 0 : int(rows_.size());
}

int SnapshotTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 5;
}

QVariant SnapshotTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const SnapshotRow& row = rows_[index.row()];
  switch (role) {
    case Qt::TextAlignmentRole:
      return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
      return QColor("#22272E");
    case GroupHeaderRole:
      return row.isGroupHeader;
    default:
      break;
  }
  if (row.isGroupHeader) {
    // The label is given for the first column only; the other header cells stay without text.
    if (role == Qt::DisplayRole && index.column() == 0) return row.headerLabel;
    if (role == Qt::FontRole) {
      QFont font;
      font.setWeight(QFont::Bold);
      return font;
    }
    if (role == Qt::BackgroundRole) return QColor("#EEE7DF");
    // Includes SnapshotIdRole, so a header row yields no snapshot id.
    return {};
  }
  switch (role) {
    case Qt::DisplayRole:
      // Column 3 returns no text; the change counts are available through the three Files roles.
      switch (index.column()) {
        case 0: return row.timeText;
        case 1: return row.idText.left(12);
        case 2: return row.sourcePath;
        case 4: return row.tags;
        default: return {};
      }
    case Qt::ToolTipRole:
      if (index.column() == 1 && !row.snapshotId.isEmpty()) return row.snapshotId;
      return {};
    case SnapshotIdRole: return row.snapshotId;
    case FilesNewRole: return row.filesNew;
    case FilesChangedRole: return row.filesChanged;
    case FilesRemovedRole: return row.filesRemoved;
    default: return {};
  }
}

QVariant SnapshotTableModel::headerData(int section, Qt::Orientation orientation,
                                        int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The order must match the column cases in data, and the number of titles the 5 in columnCount.
  static const char* const kTitles[] = {"Snapshot Time", "Snapshot ID", "Source", "Changes",
                                        "Tags"};
  if (section < 0 || section >= 5) return {};
  return QString::fromLatin1(kTitles[section]);
}

Qt::ItemFlags SnapshotTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= rows_.size()) return Qt::NoItemFlags;
  // Headers look enabled but cannot be selected, so a selection holds snapshot rows only.
  if (rows_[index.row()].isGroupHeader) return Qt::ItemIsEnabled;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

}  // namespace brimlow
