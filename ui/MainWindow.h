#pragma once
// The program's only top-level window and the owner of the task service for the life of the
// process: frameless, fixed 1200 x 750, with its own title bar, the brand block and sidebar on
// the left, the four pages in a stack, the service's progress in the status bar, and an icon
// in the system tray that keeps the program reachable while the window is hidden.
//
// Closing the window hides it when a tray exists; the tray menu's "Exit" (trayExitAction) ends
// the event loop. Without a tray (many desktops have none) a hidden window could never come
// back, so there closing the window is "Exit".
//
// GUI thread only. The service is deleted first by the destructor (it waits for a running job),
// then Qt's parent tree deletes the widgets.

#include <QMainWindow>
#include <QPoint>

#include "ui/WindowDrag.h"

class QAction;
class QProgressBar;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;

namespace brimlow {

class SettingsPage;
class SidebarNavigation;
class StatusPage;
class TaskService;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  TaskService* taskService() const { return taskService_; }
  // The tray menu's entries, reachable also where the desktop has no tray.
  QAction* openAction() const { return openAction_; }
  QAction* exitAction() const { return exitAction_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void setupTaskService();
  void setupUi();
  // First start (no repository stored): the setup wizard, then the pages show what it saved.
  void runSetupWizardIfNeeded();
  QWidget* createTitleBar();
  void setupTrayIcon();
  void applyStyleSheet();
  void onProgressTick();
  void bringToFront();

  QStackedWidget* contentStack_ = nullptr;
  SidebarNavigation* sidebar_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  StatusPage* statusPage_ = nullptr;
  QWidget* searchPage_ = nullptr;
  QWidget* snapshotsPage_ = nullptr;
  SettingsPage* settingsPage_ = nullptr;
  TaskService* taskService_ = nullptr;
  QTimer* progressTimer_ = nullptr;
  QSystemTrayIcon* trayIcon_ = nullptr;
  QAction* openAction_ = nullptr;
  QAction* exitAction_ = nullptr;
  WindowDrag drag_;
  static constexpr int kSidebarWidth = 160;
};

}  // namespace brimlow
