#include "ui/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "BrimlowVersion.h"
#include "core/Logger.h"
#include "service/SecretText.h"
#include "service/TaskService.h"
#include "ui/BrandWidget.h"
#include "ui/BrimlowDialog.h"
#include "ui/Resources.h"
#include "ui/SearchFilesPage.h"
#include "ui/SettingsPage.h"
#include "ui/SettingsPageState.h"
#include "ui/SetupWizard.h"
#include "ui/SidebarNavigation.h"
#include "ui/SnapshotsPage.h"
#include "ui/StatusPage.h"
#include "ui/StatusPageState.h"

namespace brimlow {

namespace {

const QString kIdleStatusText = QStringLiteral("Ready  |  TaskService active");

void logMain(const char* line) { Logger::instance().log("Main", LogInfo, "%s", line); }

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Brimlow v") + kBrimlowVersion);
  setWindowFlags(Qt::FramelessWindowHint);
  setFixedSize(1200, 750);
  const QIcon appIcon(":/icons/app_icon.png");
  setWindowIcon(appIcon);
  QGuiApplication::setWindowIcon(appIcon);

  setupTaskService();
  logMain("MainWindow: setupUi...");
  setupUi();
  logMain("MainWindow: setupUi done");
  runSetupWizardIfNeeded();
  setupTrayIcon();
  applyStyleSheet();
}

MainWindow::~MainWindow() {
  // The service first: it waits for a running job and stops the worker. No event loop runs
  // while the window is destroyed, so no page's poll can reach the deleted service.
  progressTimer_->stop();
  delete taskService_;
  taskService_ = nullptr;
}

void MainWindow::setupTaskService() {
  logMain("MainWindow: setupTaskService...");
  taskService_ = new TaskService(this);
  // False where the desktop has no application for the file (or no launcher at all): the page
  // then names the extracted file instead of showing nothing.
  taskService_->setFileOpener([](const QString& localPath) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(localPath));
  });
  progressTimer_ = new QTimer(this);
  progressTimer_->setInterval(100);
  connect(progressTimer_, &QTimer::timeout, this, &MainWindow::onProgressTick);
  progressTimer_->start();
  taskService_->initSearchIndex();
}

void MainWindow::setupUi() {
  auto* central = new QWidget(this);
  central->setObjectName("centralWidget");
  central->setAttribute(Qt::WA_StyledBackground);
  setCentralWidget(central);
  auto* columns = new QHBoxLayout(central);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);

  auto* leftPanel = new QWidget(central);
  leftPanel->setObjectName("leftPanel");
  leftPanel->setAttribute(Qt::WA_StyledBackground);
  leftPanel->setFixedWidth(kSidebarWidth);
  auto* left = new QVBoxLayout(leftPanel);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(0);
  left->addWidget(new BrandWidget(leftPanel), 0);
  sidebar_ = new SidebarNavigation(this);
  left->addWidget(sidebar_, 1);
  columns->addWidget(leftPanel, 0);

  auto* rightColumn = new QWidget(central);
  auto* right = new QVBoxLayout(rightColumn);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  right->addWidget(createTitleBar(), 0);
  contentStack_ = new QStackedWidget(rightColumn);
  contentStack_->setObjectName("contentStack");
  right->addWidget(contentStack_, 1);
  columns->addWidget(rightColumn, 1);

  StatusPageState statusState;
  SettingsPageState settingsState;
  AppSettings settings;
  const bool settingsRead = taskService_->loadSettings(settings);
  if (settingsRead) {
    settingsState.repoPath = settings.repoPath;
    settingsState.password = settings.password;
    for (qsizetype i = 0; i < settings.sources.size(); ++i)
      settingsState.sources.append(
          {settings.sources[i],
           i < settings.sourceExcludes.size() ? settings.sourceExcludes[i] : "Standard"});
    settingsState.backupIntervalHours = settings.backupIntervalHours;
    if (!settings.prunePreset.isEmpty()) settingsState.prunePreset = settings.prunePreset;
    settingsState.autoStart = settings.autoStart;
    // Beside its own "Repository:" caption; without a repository the value stays empty rather
    // than repeat the caption.
    if (!settings.repoPath.isEmpty())
      statusState.repositoryText = "Repository: " + settings.repoPath;
    statusState.statusText = "Status: Idle";
    statusState.lastBackupText = "Last backup: N/A";
  }

  logMain("MainWindow: creating StatusPage...");
  statusPage_ = new StatusPage(statusState, taskService_, this);
  logMain("MainWindow: creating SearchFilesPage...");
  searchPage_ = new SearchFilesPage(taskService_, this);
  logMain("MainWindow: creating SnapshotsPage...");
  snapshotsPage_ = new SnapshotsPage(SnapshotsPageState{}, taskService_, this);
  logMain("MainWindow: SnapshotsPage done, creating SettingsPage...");
  settingsPage_ = new SettingsPage(settingsState, taskService_, this);
  wipeSecret(settingsState.password);
  wipeSecret(settings.password);
  logMain("MainWindow: all pages created");

  if (settingsRead && !settings.repoPath.isEmpty()) {
    logMain("MainWindow: calling setRepoPath...");
    statusPage_->setRepoPath(settings.repoPath);
    logMain("MainWindow: setRepoPath done");
  }

  logMain("MainWindow: adding pages to stack...");
  for (QWidget* page : {static_cast<QWidget*>(statusPage_), searchPage_, snapshotsPage_,
                        static_cast<QWidget*>(settingsPage_)})
    contentStack_->addWidget(page);
  contentStack_->setCurrentIndex(0);
  connect(sidebar_, &SidebarNavigation::currentIndexChanged, contentStack_,
          &QStackedWidget::setCurrentIndex);

  logMain("MainWindow: setting up status bar...");
  statusBar()->setSizeGripEnabled(false);  // the window has a fixed size
  statusBar()->showMessage(kIdleStatusText);
  connect(settingsPage_, &SettingsPage::statusMessage, statusBar(),
          [this](const QString& message) { statusBar()->showMessage(message); });
  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName("statusProgressBar");
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setFixedSize(200, 16);
  progressBar_->setTextVisible(false);
  progressBar_->hide();
  statusBar()->addPermanentWidget(progressBar_, 0);
  // Keeps the bar off the window's bottom-right corner, as the sheet's padding does the text.
  statusBar()->setContentsMargins(0, 0, 12, 0);
}

void MainWindow::runSetupWizardIfNeeded() {
  // A settings file that was damaged or cannot be used is named once, before the wizard: a
  // wizard that starts afresh without a word would look like the settings simply vanished.
  if (const std::optional<StoreProblem> problem = taskService_->settingsProblem())
    BrimlowDialog::warning(this, "Settings", storeProblemText(*problem));
  // Only the repository's path is wanted: the password the settings bring along goes at once.
  AppSettings settings;
  const bool configured =
      !taskService_->loadSettings(settings) || !settings.repoPath.trimmed().isEmpty();
  wipeSecret(settings.password);
  if (configured) return;
  if (SetupWizard::runFirstStart(taskService_, this) != QDialog::Accepted) return;
  const bool saved = taskService_->loadSettings(settings);
  wipeSecret(settings.password);
  if (!saved || settings.repoPath.isEmpty()) return;
  statusPage_->setRepoPath(settings.repoPath);
  settingsPage_->loadSettings();
}

QWidget* MainWindow::createTitleBar() {
  auto* bar = new QWidget(this);
  bar->setObjectName("titleBar");
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setFixedHeight(36);
  bar->setCursor(Qt::ArrowCursor);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addStretch();

  auto* minimize = new QPushButton(QString(QChar(0x2014)), bar);
  minimize->setObjectName("titleBarBtn");
  auto* close = new QPushButton(QString(QChar(0x2715)), bar);
  close->setObjectName("titleBarBtnClose");
  for (QPushButton* button : {minimize, close}) {
    button->setFixedSize(40, 30);
    button->setCursor(Qt::PointingHandCursor);
    row->addWidget(button);
  }
  connect(minimize, &QPushButton::clicked, this, &QWidget::showMinimized);
  connect(close, &QPushButton::clicked, this, &QWidget::close);
  return bar;
}

void MainWindow::setupTrayIcon() {
  trayIcon_ = new QSystemTrayIcon(this);
  trayIcon_->setObjectName("trayIcon");
  trayIcon_->setIcon(QGuiApplication::windowIcon());
  trayIcon_->setToolTip("Brimlow");

  auto* menu = new QMenu(this);
  menu->setObjectName("trayMenu");
  openAction_ = menu->addAction("Open Brimlow");
  openAction_->setObjectName("trayOpenAction");
  connect(openAction_, &QAction::triggered, this, &MainWindow::bringToFront);
  menu->addSeparator();
  exitAction_ = menu->addAction("Exit");
  exitAction_->setObjectName("trayExitAction");
  // exit(0), not quit(): in Qt 6 quit() first asks every window to close, and this window
  // refuses (closing only hides it), so quit() would never end the program.
  connect(exitAction_, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); });
  trayIcon_->setContextMenu(menu);

  connect(trayIcon_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) bringToFront();
          });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayIcon_->show();
  trayIcon_->showMessage("Brimlow", "Brimlow is running. Right-click the tray icon for options.",
                         QSystemTrayIcon::Information, 3000);
}

void MainWindow::applyStyleSheet() {
  const QString sheet = applicationStyleSheet();
  if (sheet.isEmpty()) {
    qWarning("BrimlowStyle.qss not found in resources or filesystem");
    return;
  }
  qApp->setStyleSheet(sheet);
}

void MainWindow::bringToFront() {
  // showNormal also undoes a minimising by the title bar's button.
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::onProgressTick() {
  const TaskProgress progress = taskService_->progress();
  if (progress.state != 0) {
    progressBar_->show();
    progressBar_->setValue(progress.percent);
    statusBar()->showMessage(progress.messageText());
  } else {
    progressBar_->hide();
    progressBar_->setValue(0);
    statusBar()->showMessage(kIdleStatusText);
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    hide();
    return;
  }
  // Without a tray nothing could bring a hidden window back, and a minimised one would leave
  // nothing in the window that ends the program: closing is "Exit", by the same path (the
  // service waits for a running job and unmounts when the window goes after the event loop).
  exitAction_->trigger();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    bool onTitleBar = false;
    for (QWidget* w = childAt(event->position().toPoint()); w != nullptr && w != this;
         w = w->parentWidget()) {
      if (w->objectName() == QLatin1String("titleBar")) {
        onTitleBar = true;
        break;
      }
    }
    if (onTitleBar)
      drag_.press(this, event);
    else
      drag_.disarm();
  }
  QMainWindow::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
  drag_.move(this, event);
  QMainWindow::mouseMoveEvent(event);
}

}  // namespace brimlow
