#pragma once
// The compare view's table: the changed files of one diff, or one line of message (comparing,
// no differences, failure). Rows are made when the view asks for them, so a diff of a million
// files costs the window one list it already has rather than five items per file built on the
// GUI thread.
#include <QAbstractTableModel>
#include <QColor>
#include <QString>

#include "ui/SnapshotCompare.h"

namespace brimlow {

class CompareTableModel final : public QAbstractTableModel {
 public:
  explicit CompareTableModel(QObject* parent = nullptr);

  // One line across the table in `colour`, the diff let go.
  void showMessage(const QString& text, const QColor& colour);
  // The diff's entries, one row each, in the diff's order.
  void showDiff(SnapshotDiff diff);
  // No rows.
  void clear();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  void reset(SnapshotDiff diff, QString message, QColor colour);

  SnapshotDiff diff_;
  QString message_;  // shown when not empty, instead of the entries
  QColor messageColour_;
};

}  // namespace brimlow
