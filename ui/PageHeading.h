#pragma once
// The heading every page opens with: an orange bar, the page's title and its subtitle.
// GUI thread only; the widgets are owned by `page`.

#include <QString>

class QVBoxLayout;
class QWidget;

namespace brimlow {

// Adds the heading row to `column` (the page's own layout), followed by 20 pixels of spacing.
// The bar is named `barName` for the style sheet; the labels "headingTitle" and
// "headingSubtitle".
void addPageHeading(QWidget* page, QVBoxLayout* column, const QString& barName,
                    const QString& title, const QString& subtitle);

}  // namespace brimlow
