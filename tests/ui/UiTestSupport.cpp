#include "UiTestSupport.h"

#include <memory>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>

namespace brimlow::test {

QString saveScreenshot(QWidget* widget, const QString& name) {
  QDir().mkpath(BRIMLOW_SCREENSHOT_DIR);
  const QString path = QString(BRIMLOW_SCREENSHOT_DIR) + "/" + name + ".png";
  widget->grab().save(path);
  return path;
}

void answerNextModal(std::function<void(QWidget* dialog)> answer) {
  auto* timer = new QTimer(qApp);
  auto tries = std::make_shared<int>(0);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, tries, answer] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->isVisible()) {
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
