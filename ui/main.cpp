// Brimlow's start-up: the log file, the single-instance check, the application object with
// the program's font, the main window, and the event loop until the tray's "Exit" ends it.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QFont>
#include <QMessageBox>

#include "core/Logger.h"
#include "platform/DataFolder.h"
#include "platform/System.h"
#include "platform/UndumpedMemory.h"
#include "service/ConfigStore.h"
#include "service/TaskService.h"
#include "ui/MainWindow.h"
#include "ui/Resources.h"
#include "ui/SingleInstanceGuard.h"
#include "ui/TerminationSignals.h"

namespace {

constexpr const char* kInstanceKey = "BrimlowMain_v1";
constexpr uint64_t kLogLimitBytes = 5u * 1024u * 1024u;

// The folder of the running program, where earlier builds kept their settings; empty when
// /proc/self/exe cannot be read.
std::filesystem::path executableFolder() {
  const std::string exe = brimlow::platform::executablePath();
  return exe.empty() ? std::filesystem::path() : std::filesystem::path(exe).parent_path();
}

// Qt ends the process with an abort when no display can be opened; say plainly what is missing
// instead. An explicitly chosen platform (offscreen, for instance) is left to Qt.
bool displayAvailable() {
  auto set = [](const char* name) {
    const std::optional<std::string> value = brimlow::platform::environmentValue(name);
    return value && !value->empty();
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

void logMain(const char* format, auto... args) {
  brimlow::Logger::instance().log("Main", brimlow::LogInfo, format, args...);
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds the repository password for as long as it runs: a core dump of it would
  // hand the password to whoever reads the dump. Asked first, before any thread or password
  // exists; a system that refuses leaves the password vault's own protection.
  if (!brimlow::platform::stopCoreDumps()) {
    std::fprintf(stderr, "brimlow: the system refused to exclude the program from core dumps\n");
  }

  // Closing the terminal that started the program must not end it: it lives in the tray.
  std::signal(SIGHUP, SIG_IGN);

  if (!displayAvailable()) {
    std::fprintf(stderr,
                 "brimlow: no graphical display (DISPLAY or WAYLAND_DISPLAY is not set); start "
                 "it on a desktop, or run `xvfb-run make run` for a virtual display.\n");
    return 1;
  }

  // Everything the program writes for itself goes to the user's data folder (never beside the
  // executable); without one the log goes to standard output only.
  const std::filesystem::path dataFolder = brimlow::platform::dataFolder();
  if (!dataFolder.empty()) {
    brimlow::Logger::instance().init((dataFolder / "brimlow_qt.log").string(), kLogLimitBytes);
  }

  // Fractional scale factors (1.5 and the like) are used as they are; this must be set before
  // the application object exists.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  using GuardOutcome = brimlow::SingleInstanceGuard::Outcome;
  auto guard = std::make_unique<brimlow::SingleInstanceGuard>();
  GuardOutcome guardOutcome = guard->acquire(kInstanceKey);
  // The run-time folder's lock is met only by instances that share XDG_RUNTIME_DIR (or TMPDIR):
  // one started from another session, a cron job or su would pass it and open the same
  // settings database as the running one. So the data folder has its own lock, taken before
  // anything there is opened, checked or moved.
  auto folderGuard = std::make_unique<brimlow::SingleInstanceGuard>();
  if (guardOutcome != GuardOutcome::AlreadyRunning && !dataFolder.empty() &&
      folderGuard->acquireFile((dataFolder / kInstanceKey).string() + ".lock") ==
          GuardOutcome::AlreadyRunning) {
    guardOutcome = GuardOutcome::AlreadyRunning;
  }
  if (guardOutcome == GuardOutcome::AlreadyRunning) {
    QApplication app(argc, argv);
    QMessageBox::warning(nullptr, "Brimlow",
                         "Brimlow is already running.\n\nCheck the system tray or taskbar.",
                         QMessageBox::Ok);
    return 0;
  }
  // Any other failure of the guard leaves the program to start without one.

  // The folders of versions opened by a run that was killed or crashed: removed only while
  // this run holds the guard, since a running instance's folders look just the same.
  if (guardOutcome == GuardOutcome::First) {
    brimlow::removeLeftoverVersionFolders(brimlow::versionFolderParent());
  }

  // Settings that an earlier build kept beside its executable move to the data folder once,
  // while this is the only instance.
  if (!dataFolder.empty()) {
    brimlow::ConfigStore::adoptEarlierStore(executableFolder(), dataFolder);
  }

  auto app = std::make_unique<QApplication>(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  brimlow::initResources();
  // Asked for by name; on a system without it the font database substitutes its nearest match.
  auto font = std::make_unique<QFont>("Segoe UI", 13);
  font->setStyleStrategy(QFont::PreferAntialias);
  QApplication::setFont(*font);

  logMain("Creating MainWindow...");
  auto window = std::make_unique<brimlow::MainWindow>();
  // A session's SIGTERM (logout, shutdown) ends the program the way "Exit" does, so the task
  // service finishes its job and closes its databases.
  brimlow::quitOnTerminationSignals(window->exitAction());
  logMain("MainWindow created, calling show()...");
  window->show();
  logMain("MainWindow shown \u2014 pid=%u", brimlow::platform::currentProcessId());

  const int code = app->exec();
  logMain("Exiting \u2014 return code=%d", code);

  window.reset();
  font.reset();
  app.reset();
  folderGuard.reset();
  guard.reset();
  return code;
}
