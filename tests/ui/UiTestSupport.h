#pragma once
// Helpers of the widget tests: screenshots, answering modal dialogs from a timer, finding
// widgets by object name.

#include <functional>

#include <QString>
#include <QWidget>

namespace brimlow::test {

// Grabs `widget` into <build>/screenshots/<name>.png; returns the file's path.
QString saveScreenshot(QWidget* widget, const QString& name);

// Runs `answer` on the first modal dialog that appears within a few seconds, from a timer, so
// a test can drive code that calls exec(). The dialog is passed in; `answer` must close it.
void answerNextModal(std::function<void(QWidget* dialog)> answer);

// The single visible child named `name` of type T, or null.
template <typename T>
T* child(QObject* parent, const QString& name) {
  return parent->findChild<T*>(name);
}

}  // namespace brimlow::test
