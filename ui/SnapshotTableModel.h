#pragma once
// The snapshot table's model: five columns (time, short id, source, changes, tags) over the
// rows of the last load, group headers included. Roles beyond Qt's: 256 the whole snapshot id,
// 257-259 the new, changed and removed file counts, 260 whether the row is a group header.
//
// GUI thread only. The page owns it (Qt parent) and replaces the rows as a whole.

#include <QAbstractTableModel>
#include <QList>

#include "ui/SnapshotRow.h"

namespace brimlow {

class SnapshotTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Role {
    SnapshotIdRole = Qt::UserRole,
    FilesNewRole,
    FilesChangedRole,
    FilesRemovedRole,
    GroupHeaderRole,
  };

  explicit SnapshotTableModel(QObject* parent = nullptr);

  // Replaces every row inside one model reset.
  void setRows(QList<SnapshotRow> rows);
  const QList<SnapshotRow>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  QList<SnapshotRow> rows_;
};

}  // namespace brimlow
