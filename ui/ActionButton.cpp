#include "ui/ActionButton.h"

#include <algorithm>

#include <QStyle>
#include <QStyleOptionButton>

namespace brimlow {

void ActionButton::reserveTexts(const QStringList& texts) {
  reserved_ = texts;
  updateGeometry();
}

QSize ActionButton::sizeHint() const {
  QSize hint = QPushButton::sizeHint();
  if (reserved_.isEmpty()) return hint;
  // As QPushButton measures its own text, for each reserved one: the style (with the style
  // sheet's padding and border) grows the text's size into the button's.
  ensurePolished();
  QStyleOptionButton option;
  initStyleOption(&option);
  for (const QString& text : reserved_) {
    option.text = text;
    QSize contents = fontMetrics().size(Qt::TextShowMnemonic, text);
    contents.setHeight(std::max(contents.height(), fontMetrics().height()));
    const QSize size = style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, this);
    hint.setWidth(std::max(hint.width(), size.width()));
  }
  return hint;
}

ActionButton* makeActionButton(const QString& text, const char* objectName, const char* role,
                               int width, QWidget* parent) {
  auto* button = new ActionButton(text, parent);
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
