#pragma once
// Pieces the Snapshots page's restore and compare views are both made of: the view's root
// column, the cards the style sheet draws, a caption above a value, the action bar with its
// "Back" button, and coloured read-only table cells.
// GUI thread only; every widget is owned by the parent it is given.

#include <QColor>
#include <QString>

class QBoxLayout;
class QHBoxLayout;
class QPushButton;
class QStandardItem;
class QVBoxLayout;
class QWidget;

namespace brimlow {

// A view named `name` under `parent`, its vertical layout without margins, spacing 14.
QVBoxLayout* addViewRoot(QWidget* parent, const char* name, QWidget** view);
// A card ("snapshotDarkCard") with a layout of `orientation`, the given margins and spacing.
QBoxLayout* addDarkCard(QWidget* parent, Qt::Orientation orientation, int left, int top,
                        int right, int bottom, int spacing, QWidget** card);
// A caption ("snapshotCardLabel") above a selectable, word-wrapping value named `valueName`
// whose first text is an em dash.
QVBoxLayout* captionedValue(QWidget* card, const QString& caption, const char* valueName,
                            int spacing);
// The action bar ("snapshotActionBar") appended to `root`: a stretch and the "Back" button,
// which is returned; further buttons go into `*row`.
QPushButton* addBackBar(QWidget* view, QVBoxLayout* root, const QString& backText,
                        const char* backName, QHBoxLayout** row);
QStandardItem* colouredCell(const QString& text, const QColor& colour);

}  // namespace brimlow
