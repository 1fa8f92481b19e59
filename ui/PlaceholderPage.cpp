/*
 * Fills a bare page with a heading whose subtitle is the notice, and leaves the rest empty.
 */
#include "ui/PlaceholderPage.h"

#include <QVBoxLayout>

#include "ui/PageHeading.h"

namespace brimlow {

PlaceholderPage::PlaceholderPage(const QString& objectName, const QString& barName,
                                 const QString& title, QWidget* parent)
    : QWidget(parent) {
  setObjectName(objectName);
  // The class has no paintEvent() of its own, so the sheet's background depends on this.
  setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 24, 28, 24);
  column->setSpacing(0);
  addPageHeading(this, column, barName, title, "This page is not available in this version yet.");
  // Takes up the spare height, keeping the heading at the top.
  column->addStretch();
}

PlaceholderPage::~PlaceholderPage() = default;

}  // namespace brimlow
