#pragma once
// The push buttons of the pages' action bars: a "role" for the style sheet ("primary" or
// "secondary"), 36 pixels high at least, at least `width` wide (wider when its text needs it) and the pointing-hand cursor.
// GUI thread only; the button is owned by `parent`.

#include <QString>

class QPushButton;
class QWidget;

namespace brimlow {

QPushButton* makeActionButton(const QString& text, const char* objectName, const char* role,
                              int width, QWidget* parent);

}  // namespace brimlow
