// The main window: its frame, the page stack driven by the sidebar, dragging by the title bar
// only, the tray menu's actions, closing (the program's exit where there is no tray, as under
// the offscreen platform), and the status bar following the task service.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTest>
#include <QToolButton>

#include "UiServiceFixture.h"
#include "UiTestSupport.h"
#include "service/TaskService.h"
#include "ui/MainWindow.h"

using brimlow::MainWindow;
using brimlow::test::child;
using brimlow::test::saveScreenshot;
using brimlow::test::sendMouse;
using brimlow::test::waitUntil;

namespace {

class MainWindowTest : public brimlow::test::UiServiceFixture {};


void drag(QWidget* target, QPoint from, QPoint by) {
  sendMouse(target, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  sendMouse(target, QEvent::MouseMove, from + by, Qt::NoButton, Qt::LeftButton);
  sendMouse(target, QEvent::MouseButtonRelease, from + by, Qt::LeftButton, Qt::NoButton);
}

bool isIdle(MainWindow& window) { return window.taskService()->progress().state == 0; }

}  // namespace

TEST_F(MainWindowTest, SidebarShowsEachPageWithItsButtonHighlighted) {
  MainWindow window;
  window.show();
  EXPECT_EQ(window.windowTitle(), "Brimlow v1.3.0");
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window.size(), QSize(1200, 750));
  ASSERT_TRUE(waitUntil([&] { return isIdle(window); }));
  QTest::qWait(150);

  auto* stack = child<QStackedWidget>(&window, "contentStack");
  ASSERT_NE(stack, nullptr);
  ASSERT_EQ(stack->count(), 4);
  const QList<QToolButton*> buttons = window.findChildren<QToolButton*>("sidebarNavItem");
  ASSERT_EQ(buttons.size(), 4);
  const char* pages[] = {"statusPage", "searchFilesPage", "snapshotsPage", "settingsPage"};
  const char* shots[] = {"main_status", "main_search", "main_snapshots", "main_settings"};
  for (int i : {1, 2, 3, 0}) {
    SCOPED_TRACE(pages[i]);
    buttons[i]->click();
    EXPECT_EQ(stack->currentIndex(), i);
    EXPECT_EQ(stack->currentWidget()->objectName(), pages[i]);
    QApplication::processEvents();
    // The style sheet re-read the "selected" property: only this button has the orange left
    // border of the highlight.
    const QImage sidebar = child<QWidget>(&window, "sidebarNavigation")->grab().toImage();
    for (int b = 0; b < 4; ++b) {
      const QPoint border = buttons[b]->mapTo(child<QWidget>(&window, "sidebarNavigation"),
                                              QPoint(1, buttons[b]->height() / 2));
      const QColor colour = sidebar.pixelColor(border * sidebar.devicePixelRatio());
      EXPECT_EQ(colour == QColor("#F08A24"), b == i) << "button " << b;
    }
    saveScreenshot(&window, shots[i]);
  }
}

TEST_F(MainWindowTest, DragsByTheTitleBarOnly) {
  MainWindow window;
  window.move(50, 60);
  window.show();
  QApplication::processEvents();
  QWidget* titleBar = child<QWidget>(&window, "titleBar");
  const QPoint onBar = titleBar->mapToGlobal(QPoint(200, 10));
  drag(titleBar, onBar, QPoint(25, 35));
  EXPECT_EQ(window.pos(), QPoint(75, 95));

  // A press on a page disarms the earlier drag: the move that follows does nothing.
  QWidget* heading = child<QLabel>(&window, "headingTitle");
  const QPoint onPage = heading->mapToGlobal(QPoint(5, 5));
  drag(heading, onPage, QPoint(40, 40));
  EXPECT_EQ(window.pos(), QPoint(75, 95));

  // The title bar's buttons take their presses themselves.
  auto* minimize = child<QPushButton>(&window, "titleBarBtn");
  sendMouse(minimize, QEvent::MouseButtonPress, minimize->mapToGlobal(QPoint(3, 3)),
            Qt::LeftButton, Qt::LeftButton);
  sendMouse(minimize, QEvent::MouseMove, minimize->mapToGlobal(QPoint(60, 60)), Qt::NoButton,
            Qt::LeftButton);
  EXPECT_EQ(window.pos(), QPoint(75, 95));
}

TEST_F(MainWindowTest, TheTrayActionsAndClosingWithoutATrayEndsTheProgram) {
  MainWindow window;
  window.show();
  QApplication::processEvents();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none

  auto* tray = child<QSystemTrayIcon>(&window, "trayIcon");
  ASSERT_NE(tray, nullptr);
  child<QPushButton>(&window, "titleBarBtn")->click();
  EXPECT_TRUE(window.isMinimized());
  emit tray->activated(QSystemTrayIcon::Trigger);  // a single click does nothing
  EXPECT_TRUE(window.isMinimized());
  emit tray->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(window.isMinimized());
  child<QPushButton>(&window, "titleBarBtn")->click();
  window.openAction()->trigger();
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.openAction()->text(), "Open Brimlow");
  EXPECT_EQ(window.exitAction()->text(), "Exit");

  // "Exit" ends the event loop with code 0, and so does closing the window where there is no
  // tray to bring a hidden window back: the title bar's button and a close request alike.
  const std::pair<const char*, std::function<void()>> exits[] = {
      {"Exit", [&] { window.exitAction()->trigger(); }},
      {"title bar close", [&] { child<QPushButton>(&window, "titleBarBtnClose")->click(); }},
      {"close request", [&] { window.close(); }},
  };
  for (const auto& [how, exit] : exits) {
    SCOPED_TRACE(how);
    QTimer::singleShot(0, &window, exit);
    // A loop that the exit does not end is ended by this timer with another code.
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    fallback.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
  }
}

TEST_F(MainWindowTest, StatusBarFollowsTheServiceWithinOnePoll) {
  storeRepositoryAndSource(48u << 20);  // a backup that lasts several polls
  MainWindow window;
  window.show();
  auto* bar = child<QProgressBar>(&window, "statusProgressBar");
  QStatusBar* status = window.statusBar();
  ASSERT_TRUE(waitUntil([&] { return isIdle(window); }));
  QTest::qWait(150);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(status->currentMessage(), "Ready  |  TaskService active");

  // Right after each of the window's polls, the bar and the line show what the service said.
  // The worker may move on between the two reads, so a rare tick may differ.
  QTimer* poll = nullptr;
  for (QTimer* timer : window.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
    if (timer->interval() == 100) poll = timer;
  ASSERT_NE(poll, nullptr);
  int busyTicks = 0;
  int matchingTicks = 0;
  QObject::connect(poll, &QTimer::timeout, &window, [&] {
    const brimlow::TaskProgress now = window.taskService()->progress();
    if (now.state == 0) return;
    if (++busyTicks == 2) saveScreenshot(&window, "main_backup_running");
    if (bar->isVisible() && bar->value() == now.percent &&
        status->currentMessage() == now.messageText())
      ++matchingTicks;
  });
  ASSERT_TRUE(window.taskService()->requestBackup());
  ASSERT_TRUE(waitUntil([&] { return busyTicks > 0 && isIdle(window); }, 60000));
  EXPECT_GE(busyTicks, 2);
  EXPECT_GE(matchingTicks * 2, busyTicks);
  QTest::qWait(150);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(status->currentMessage(), "Ready  |  TaskService active");
  EXPECT_EQ(bar->value(), 0);
}
