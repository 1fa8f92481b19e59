#include "ui/PlaceholderLineEdit.h"

#include <QEvent>
#include <QPalette>

namespace brimlow {

PlaceholderLineEdit::PlaceholderLineEdit(const QColor& placeholderColour, QWidget* parent)
    : QLineEdit(parent), placeholderColour_(placeholderColour) {
  applyPlaceholderColour();
}

bool PlaceholderLineEdit::event(QEvent* event) {
  const bool handled = QLineEdit::event(event);
  // After the base class: a polish (the first, or a new style sheet's) has just replaced the
  // palette with the sheet's.
  if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
    applyPlaceholderColour();
  return handled;
}

void PlaceholderLineEdit::applyPlaceholderColour() {
  QPalette shown = palette();
  bool changed = false;
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    if (shown.color(group, QPalette::PlaceholderText) == placeholderColour_) continue;
    shown.setColor(group, QPalette::PlaceholderText, placeholderColour_);
    changed = true;
  }
  if (changed) setPalette(shown);
}

}  // namespace brimlow
