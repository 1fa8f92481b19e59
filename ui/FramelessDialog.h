#pragma once
// The common frame of the program's own dialogs (message, tag and password dialogs): a modal,
// frameless, fixed-size QDialog with a dark title bar (accent strip, title, close button) that
// the user moves by dragging any part of it that no child widget takes. Each dialog prefixes the
// object names of its parts ("bd", "bt", "pw") and carries its own style sheet in the
// application's palette, so it looks right even before the application sheet is applied.
//
// GUI thread only. Children are owned through Qt's parent tree.

#include <QDialog>
#include <QString>

#include "ui/WindowDrag.h"

class QBoxLayout;
class QPushButton;
class QWidget;

namespace brimlow {

class FramelessDialog : public QDialog {
  Q_OBJECT

 public:
  FramelessDialog(QWidget* parent, int width, int height);

 protected:
  // The title bar "<prefix>TitleBar" with "<prefix>TitleAccent", "<prefix>TitleLabel" and the
  // close button "<prefix>CloseBtn", which rejects the dialog.
  QWidget* buildTitleBar(const QString& prefix, const QString& title);

  // Appends the row of "Cancel" ("<prefix>CancelBtn", rejects) and "OK" ("<prefix>OkBtn", the
  // default button, so Enter in a field means OK) to `column`; returns OK for the caller to
  // connect.
  QPushButton* addCancelOkRow(QBoxLayout* column, const QString& prefix);

  // A push button with the pointing-hand cursor, named `objectName`.
  QPushButton* makeButton(const QString& text, const QString& objectName);

  // The style rules of the title bar, the body card "<prefix><body>" and the two answer buttons
  // "<prefix><accept>" (filled orange) and "<prefix><reject>" (outlined), shared by every dialog.
  static QString frameStyle(const QString& prefix, const QString& accent, int titlePixels,
                            const QString& body, const QString& acceptButtons,
                            const QString& rejectButton);

  // Keeps the dialog at its designed size unless its laid-out contents need more height (a long
  // message, an error line, wider fonts than the design assumed): then it grows in height only,
  // so no text is ever cut off. Call after building and after showing or hiding a child.
  void fitHeightToContents();

  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  WindowDrag drag_;
  int designHeight_ = 0;
};

}  // namespace brimlow
