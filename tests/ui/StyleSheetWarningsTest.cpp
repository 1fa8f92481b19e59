// The style sheet against everything the program builds: Qt checks a rule's properties only
// when the rule first meets a widget it matches, so a property this Qt does not know shows only
// once that widget is polished. Every page (with each of the Snapshots page's views) and every
// dialog is built, polished and drawn while Qt's message handler listens; and the search box's
// placeholder has the designed colour.
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QStackedWidget>
#include <QStringList>
#include <QTest>
#include <gtest/gtest.h>

#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "service/TaskService.h"
#include "ui/BrimlowDialog.h"
#include "ui/BrimlowTagDialog.h"
#include "ui/MainWindow.h"
#include "ui/PasswordDialog.h"
#include "ui/Resources.h"
#include "ui/SetupWizard.h"

using brimlow::test::child;
using brimlow::test::waitUntil;

namespace {

QStringList* styleWarnings = nullptr;
QtMessageHandler previousHandler = nullptr;

// What Qt says about a style sheet: an unknown property, a value it cannot read, a sheet it
// cannot parse. Everything else goes on to the usual handler.
void listenForStyleWarnings(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
  if (styleWarnings != nullptr && type != QtDebugMsg &&
      (message.contains("property", Qt::CaseInsensitive) ||
       message.contains("stylesheet", Qt::CaseInsensitive) ||
       message.contains("style sheet", Qt::CaseInsensitive))) {
    styleWarnings->append(message);
    return;
  }
  if (previousHandler != nullptr) previousHandler(type, context, message);
}

// Polishes and draws `widget` with everything below it.
void build(QWidget* widget) {
  widget->show();
  widget->ensurePolished();
  (void)widget->grab();
}

class StyleSheetWarningsTest : public brimlow::test::UiServiceFixture {
 protected:
  void SetUp() override {
    UiServiceFixture::SetUp();
    // A sheet set anew: Qt keeps the rules it has already matched, and other tests in this run
    // have polished widgets with it before.
    qApp->setStyleSheet(QString());
    styleWarnings = &warnings_;
    previousHandler = qInstallMessageHandler(listenForStyleWarnings);
    qApp->setStyleSheet(brimlow::applicationStyleSheet());
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler);
    styleWarnings = nullptr;
    UiServiceFixture::TearDown();
  }
  QStringList warnings_;
};

TEST_F(StyleSheetWarningsTest, EveryPageAndDialogIsBuiltWithoutAWarning) {
  storeRepositoryAndSource(3000);
  {
    brimlow::MainWindow window;
    build(&window);
    ASSERT_TRUE(waitUntil([&] { return window.taskService()->progress().state == 0; }, 30000));
    auto* pages = child<QStackedWidget>(&window, "contentStack");
    for (int page = 0; page < pages->count(); ++page) {
      pages->setCurrentIndex(page);
      build(pages->currentWidget());
    }
    auto* views = child<QStackedWidget>(&window, "snapshotsViewStack");
    for (int view = 0; view < views->count(); ++view) {
      views->setCurrentIndex(view);
      build(views->currentWidget());
    }

    // The search box's placeholder: the sheet leaves its colour to the palette.
    auto* search = child<QLineEdit>(&window, "searchInput");
    EXPECT_EQ(search->palette().color(QPalette::PlaceholderText), QColor("#8B94A0"));
    pages->setCurrentIndex(1);
    brimlow::test::saveScreenshot(&window, "search_placeholder");

    for (int kind : {brimlow::BrimlowDialog::Information, brimlow::BrimlowDialog::Warning,
                     brimlow::BrimlowDialog::Question}) {
      brimlow::BrimlowDialog dialog(kind, "Title", "A message.", &window);
      build(&dialog);
    }
    for (bool change : {false, true}) {
      brimlow::PasswordDialog dialog(change, &window);
      build(&dialog);
    }
    brimlow::BrimlowTagDialog tags({"one", "protected"}, &window);
    build(&tags);
    brimlow::SetupWizard wizard(window.taskService(), &window);
    build(&wizard);
  }
  EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
}

}  // namespace
