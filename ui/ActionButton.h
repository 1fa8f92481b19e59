#pragma once
// The push buttons of the pages' action bars: a "role" for the style sheet ("primary" or
// "secondary"), 36 pixels high at least, at least `width` wide (wider when its text needs it)
// and the pointing-hand cursor.
//
// A button whose label changes while it works ("Backup Now", then "Backup Started") reserves
// room for every label it shows in turn: it is as wide as the widest, so a new label is never
// cut and its neighbours do not move.
//
// GUI thread only; the button is owned by `parent`.

#include <QPushButton>
#include <QString>
#include <QStringList>

class QWidget;

namespace brimlow {

class ActionButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

  // The labels besides the current one that the button will show.
  void reserveTexts(const QStringList& texts);

  QSize sizeHint() const override;

 private:
  QStringList reserved_;
};

ActionButton* makeActionButton(const QString& text, const char* objectName, const char* role,
                               int width, QWidget* parent);

}  // namespace brimlow
