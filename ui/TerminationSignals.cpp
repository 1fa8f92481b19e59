/*
 * The signal handler and the event loop meet in one process-wide pipe, whose notifier, a child of
 * the action, triggers that action.
 */
#include "ui/TerminationSignals.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QSocketNotifier>

namespace brimlow {

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  // Nothing else is safe in a signal handler; a full pipe already holds a pending request.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void quitOnTerminationSignals(QAction* exitAction) {
  if (signalPipe[0] >= 0) return;
  // Non-blocking, so a full pipe cannot stall the handler and the drain loop below ends once the
  // pipe is empty.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, exitAction);
  QObject::connect(notifier, &QSocketNotifier::activated, exitAction, [exitAction] {
    char bytes[16];
    // Drains the queued bytes first, so signals arriving close together cause one trigger.
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    exitAction->trigger();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace brimlow
