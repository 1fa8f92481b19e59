/*
 * Lets a widget test take pictures, wait, send mouse input and answer modal dialogs. Waiting spins
 * the event loop itself, while answering leaves a timer behind for the loop that exec() starts.
 */
#include "UiTestSupport.h"

#include <memory>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>
#include <QPixmap>
#include <QTimer>

namespace brimlow::test {

QString saveScreenshot(QWidget* widget, const QString& name) {
  QDir().mkpath(BRIMLOW_SCREENSHOT_DIR);
  const QString path = QString(BRIMLOW_SCREENSHOT_DIR) + "/" + name + ".png";
  widget->grab().save(path);
  return path;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    // Looked at only after done() has failed, so a condition met late still counts.
    if (clock.elapsed() > timeoutMs) return false;
    QTest::qWait(10);
  }
  return true;
}

void sendMouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButton button,
               Qt::MouseButtons held) {
  QMouseEvent event(type, target->mapFromGlobal(QPointF(global)), QPointF(global), button, held,
                    Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

void answerNextModal(std::function<void(QWidget* dialog)> answer) {
  auto* timer = new QTimer(qApp);
  // Shared, so the count lives on with the stored lambda after this function has returned.
  auto tries = std::make_shared<int>(0);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, tries, answer] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->isVisible()) {
      // Stopped first, since answer may run an event loop of its own, where another tick would
      // answer twice.
      timer->stop();
      timer->deleteLater();
      answer(modal);
      return;
    }
    if (++*tries > 250) {  // five seconds: the code under test never opened a dialog
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

}  // namespace brimlow::test
