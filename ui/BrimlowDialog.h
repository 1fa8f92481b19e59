#pragma once
// The program's own message box: information, warning or a yes/no question in a small frameless
// modal dialog. Every message the window shows goes through the three class functions, which
// build one dialog, run it and destroy it.
//
// GUI thread only.

#include <QString>

#include "ui/FramelessDialog.h"

namespace brimlow {

class BrimlowDialog : public FramelessDialog {
  Q_OBJECT

 public:
  enum Kind { Information = 0, Warning = 1, Question = 2 };

  // `kind` outside the three values gives an OK box without accent or glyph.
  BrimlowDialog(int kind, const QString& title, const QString& message, QWidget* parent = nullptr);
  ~BrimlowDialog() override;

  static void information(QWidget* parent, const QString& title, const QString& message);
  static void warning(QWidget* parent, const QString& title, const QString& message);
  // True only for Yes; No, the close button and Escape give false.
  static bool question(QWidget* parent, const QString& title, const QString& message);

 private:
  void buildUi(int kind, const QString& title, const QString& message);
};

}  // namespace brimlow
