#pragma once
// A line edit whose placeholder keeps a colour of its own under the application's style sheet.
// The sheet's `color` gives every line edit a placeholder derived from its text colour, and
// this Qt's sheets know no property for the placeholder itself; so the colour is set on the
// palette's PlaceholderText role each time the style has polished the widget.
//
// GUI thread only, like every widget.

#include <QColor>
#include <QLineEdit>

namespace brimlow {

class PlaceholderLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  PlaceholderLineEdit(const QColor& placeholderColour, QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;

 private:
  void applyPlaceholderColour();

  QColor placeholderColour_;
};

}  // namespace brimlow
