/*
 * Puts a 4 by 40 pixel bar beside two stacked labels in one row and appends that row to the
 * caller's column, so the heading sits above whatever the caller adds afterwards.
 */
#include "ui/PageHeading.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace brimlow {

void addPageHeading(QWidget* page, QVBoxLayout* column, const QString& barName,
                    const QString& title, const QString& subtitle) {
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  auto* bar = new QWidget(page);
  bar->setObjectName(barName);
  // Has Qt paint the style sheet's background for this bare widget, which draws nothing itself.
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setFixedSize(4, 40);
  row->addWidget(bar);
  row->addSpacing(12);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* titleLabel = new QLabel(title, page);
  titleLabel->setObjectName("headingTitle");
  auto* subtitleLabel = new QLabel(subtitle, page);
  subtitleLabel->setObjectName("headingSubtitle");
  texts->addWidget(titleLabel);
  texts->addWidget(subtitleLabel);
  row->addLayout(texts);
  row->addStretch();

  column->addLayout(row);
  column->addSpacing(20);
}

}  // namespace brimlow
