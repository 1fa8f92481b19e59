#pragma once
// Helpers of the widget tests: screenshots, answering modal dialogs from a timer, finding
// widgets by object name.

#include <functional>

#include <QEvent>
#include <QPoint>
#include <QString>
#include <QWidget>

namespace brimlow::test {

// Grabs `widget` into <build>/screenshots/<name>.png; returns the file's path.
QString saveScreenshot(QWidget* widget, const QString& name);

// Runs `answer` on the first modal dialog that appears within a few seconds, from a timer, so
// a test can drive code that calls exec(). The dialog is passed in; `answer` must close it.
void answerNextModal(std::function<void(QWidget* dialog)> answer);

// Runs the event loop until `done` answers true or `timeoutMs` pass; returns `done`'s answer.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

// Sends one mouse event at global position `global` to `target` (Qt propagates it to the
// parents the target ignores it for).
void sendMouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button,
               Qt::MouseButtons held);

// The single visible child named `name` of type T, or null.
template <typename T>
T* child(QObject* parent, const QString& name) {
  return parent->findChild<T*>(name);
}

}  // namespace brimlow::test
