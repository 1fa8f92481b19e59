#include "ui/ActionButton.h"

#include <QPushButton>

namespace brimlow {

QPushButton* makeActionButton(const QString& text, const char* objectName, const char* role,
                              int width, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  if (objectName) button->setObjectName(objectName);
  button->setProperty("role", role);
  button->setMinimumHeight(36);
  button->setFixedWidth(width);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace brimlow
