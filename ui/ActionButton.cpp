#include "ui/ActionButton.h"

#include <QPushButton>

namespace brimlow {

QPushButton* makeActionButton(const QString& text, const char* objectName, const char* role,
                              int width, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  if (objectName) button->setObjectName(objectName);
  button->setProperty("role", role);
  button->setMinimumHeight(36);
  // The width is a floor, not a cap: the font the desktop substitutes may be wider than the one
  // the widths were chosen for, and a label must never be cut.
  button->setMinimumWidth(width);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace brimlow
