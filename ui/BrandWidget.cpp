#include "ui/BrandWidget.h"

#include <QLabel>
#include <QVBoxLayout>

#include "BrimlowVersion.h"

namespace brimlow {

BrandWidget::BrandWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("brandArea");
  setFixedHeight(240);
  auto* column = new QVBoxLayout(this);
  // The name runs into the right margin when the desktop's substitute for the design font is
  // wider than the design's (it is on Linux); the left edge stays where the design has it.
  column->setContentsMargins(24, 28, 8, 20);
  column->setSpacing(8);

  auto addLabel = [&](const QString& text, const char* name) {
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    column->addWidget(label);
  };
  addLabel("Brimlow", "brandName");
  column->addSpacing(10);
  addLabel("Your files.", "brandSlogan");
  addLabel("Your history.", "brandSlogan");
  column->addSpacing(10);
  addLabel(QStringLiteral("v") + kBrimlowVersion, "brandVersion");
  column->addStretch();
}

BrandWidget::~BrandWidget() = default;

}  // namespace brimlow
