/*
 * Draws the change counts over a cell that the base class has already painted. The numbers come
 * from the model's own roles, not from the display text, and a cell whose counts are all zero
 * keeps just the base painting. sizeHint leaves each row enough height for the line.
 */
#include "ui/DetailsDelegate.h"

#include <QPainter>

#include "ui/SnapshotTableModel.h"

namespace brimlow {

void DetailsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  // This goes first because it fills the background and selection, which would otherwise cover the
  // counts.
  QStyledItemDelegate::paint(painter, option, index);
  if (!index.isValid() || !index.model()) return;
  if (index.data(SnapshotTableModel::GroupHeaderRole).toBool()) return;
  const int added = index.data(SnapshotTableModel::FilesNewRole).toInt();
  const int modified = index.data(SnapshotTableModel::FilesChangedRole).toInt();
  const int removed = index.data(SnapshotTableModel::FilesRemovedRole).toInt();
  if (added == 0 && modified == 0 && removed == 0) return;

  painter->save();
  QFont font = painter->font();
  font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("Courier New")});
  painter->setFont(font);
  const QFontMetrics metrics(font);
  const QRect box = option.rect.adjusted(8, 0, -8, 0);
  // drawText takes a baseline, not a top edge: with a box 30 high, a font height of 14 and an
  // ascent of 11, it lies 8 + 11 = 19 below the top.
  const int baseline = box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent();
  int x = box.left();
  const struct {
    int count;
    const char* format;
    const char* colour;
  } parts[] = {{added, "+%1 Added", "#2DB36B"},
               {modified, "~%1 Modified", "#D9981E"},
               {removed, "-%1 Removed", "#D95C5C"}};
  for (const auto& part : parts) {
    if (part.count <= 0) continue;
    // Padding is to four digits, so 7 gives "0007", while 12345 is written whole.
    const QString text = QString::fromLatin1(part.format).arg(part.count, 4, 10, QChar('0'));
    painter->setPen(QColor(part.colour));
    painter->drawText(x, baseline, text);
    x += metrics.horizontalAdvance(text) + 12;
  }
  painter->restore();
}

QSize DetailsDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.setHeight(qMax(size.height(), 30));
  return size;
}

}  // namespace brimlow
