#include "DialogScript.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "UiTestSupport.h"

namespace brimlow::test {

namespace {

// Every call of answerDialogs starts a new script; the timers of an older one stop, so a
// script armed for a dialog that never came cannot answer the next test's dialog.
int generation = 0;

void answer(QWidget* dialog, const QString& what) {
  const QString name = what == "yes" ? "bdYesBtn" : what == "no" ? "bdNoBtn" : "bdOkBtn";
  auto* button = dialog->findChild<QPushButton*>(name);
  if (what == "escape" || button == nullptr)
    QTest::keyClick(dialog, Qt::Key_Escape);
  else
    button->click();
}

void answerFrom(QStringList answers, std::shared_ptr<DialogRecord> record, int script,
                QString screenshot) {
  if (answers.isEmpty()) return;
  auto* timer = new QTimer(qApp);
  auto tries = std::make_shared<int>(0);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [=]() mutable {
    QWidget* modal = QApplication::activeModalWidget();
    if (script != generation || ++*tries > 1500) {  // replaced, or 30 s without a dialog
      timer->stop();
      timer->deleteLater();
      return;
    }
    if (modal == nullptr || !modal->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    const QString what = answers.takeFirst();
    auto* message = modal->findChild<QLabel*>("bdMessage");
    auto* title = modal->findChild<QLabel*>("bdTitleLabel");
    record->messages << (message != nullptr ? message->text() : modal->objectName());
    record->titles << (title != nullptr ? title->text() : QString());
    if (!screenshot.isEmpty()) saveScreenshot(modal, screenshot);
    answerFrom(answers, record, script, QString());  // armed before this one closes
    answer(modal, what);
  });
  timer->start();
}

}  // namespace

std::shared_ptr<DialogRecord> answerDialogs(const QStringList& answers,
                                            const QString& screenshot) {
  auto record = std::make_shared<DialogRecord>();
  answerFrom(answers, record, ++generation, screenshot);
  return record;
}

}  // namespace brimlow::test
