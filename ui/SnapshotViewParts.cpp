/*
 * Creates the widgets and layouts that several views share, with object names that identify them.
 * Functions that make both a container and its layout return one and hand the other back through a
 * pointer, which must not be null. The caller fills in the content.
 */
#include "ui/SnapshotViewParts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardItem>

#include "ui/ActionButton.h"

namespace brimlow {

QVBoxLayout* addViewRoot(QWidget* parent, const char* name, QWidget** view) {
  *view = new QWidget(parent);
  (*view)->setObjectName(name);
  auto* root = new QVBoxLayout(*view);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(14);
  return root;
}

QBoxLayout* addDarkCard(QWidget* parent, Qt::Orientation orientation, int left, int top,
                        int right, int bottom, int spacing, QWidget** card) {
  *card = new QWidget(parent);
  (*card)->setObjectName("snapshotDarkCard");
  // The casts give both branches one type, which the conditional operator needs.
  QBoxLayout* layout = orientation == Qt::Horizontal
                           ? static_cast<QBoxLayout*>(new QHBoxLayout(*card))
                           : static_cast<QBoxLayout*>(new QVBoxLayout(*card));
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(spacing);
  return layout;
}

QVBoxLayout* captionedValue(QWidget* card, const QString& caption, const char* valueName,
                            int spacing) {
  // The column has no parent until the caller adds it to a layout, while its labels belong to the
  // card from the start.
  auto* column = new QVBoxLayout();
  column->setSpacing(spacing);
  auto* label = new QLabel(caption, card);
  label->setObjectName("snapshotCardLabel");
  auto* value = new QLabel(QString(QChar(0x2014)), card);
  value->setObjectName(valueName);
  // A whole snapshot id is wider than its column: it wraps rather than being cut.
  value->setWordWrap(true);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(label);
  column->addWidget(value);
  return column;
}

QPushButton* addBackBar(QWidget* view, QVBoxLayout* root, const QString& backText,
                        const char* backName, QHBoxLayout** row) {
  auto* bar = new QWidget(view);
  bar->setObjectName("snapshotActionBar");
  *row = new QHBoxLayout(bar);
  (*row)->setContentsMargins(20, 0, 20, 0);
  (*row)->setSpacing(8);
  (*row)->addStretch();
  // Follows the stretch, so the button sits at the right edge; widgets later appended to the row
  // go to its right.
  QPushButton* back = makeActionButton(backText, backName, "secondary", 100, bar);
  (*row)->addWidget(back);
  root->addWidget(bar, 0);
  return back;
}

QStandardItem* colouredCell(const QString& text, const QColor& colour) {
  auto* item = new QStandardItem(text);
  item->setForeground(colour);
  // Standard items are editable by default.
  item->setEditable(false);
  return item;
}

}  // namespace brimlow
