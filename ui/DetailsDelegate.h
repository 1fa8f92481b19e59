#pragma once
// Paints the snapshot table's Changes cell: "+0007 Added", "~0002 Modified", "-0001 Removed" in
// their colours, in a fixed-width font, only the counts above zero; header rows get nothing.
//
// GUI thread only; owned by the table view.

#include <QStyledItemDelegate>

namespace brimlow {

class DetailsDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace brimlow
