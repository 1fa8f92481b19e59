#include "ui/BrandWidget.h"

#include <QLabel>
#include <QVBoxLayout>

namespace brimlow {

BrandWidget::BrandWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("brandArea");
  setFixedHeight(240);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 28, 24, 20);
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
  addLabel("v1.3.0", "brandVersion");
  column->addStretch();
}

BrandWidget::~BrandWidget() = default;

}  // namespace brimlow
