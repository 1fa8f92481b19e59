#pragma once
// Turns SIGTERM and SIGINT into a trigger of the given action on the GUI thread, so that a
// session's shutdown or a Ctrl+C ends the program through the same path as the tray's "Exit".
// The handler only writes a byte to a pipe; a socket notifier on the GUI thread reads it.
//
// Call once, on the GUI thread, after the application object exists. The action must outlive
// the event loop.

class QAction;

namespace brimlow {

void quitOnTerminationSignals(QAction* exitAction);

}  // namespace brimlow
