// What the window's benchmarks share: waiting for a state while the event loop keeps running.
#pragma once

#include <functional>

#include <QApplication>
#include <QElapsedTimer>

namespace brimlow::bench {

// Runs the event loop until `done` holds (true) or `timeoutMs` passes (false).
inline bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace brimlow::bench
