/*
 * A press stores the pointer's offset from the frame's corner, and later moves subtract it.
 */
#include "ui/WindowDrag.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace brimlow {

namespace {

bool compositorPlacesWindows() {
  return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace

bool WindowDrag::press(QWidget* window, const QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return false;
  offset_ = event->globalPosition().toPoint() - window->frameGeometry().topLeft();
  armed_ = true;
  if (compositorPlacesWindows() && window->windowHandle() != nullptr) {
    // The compositor runs the whole drag; our own moves would be ignored anyway.
    window->windowHandle()->startSystemMove();
    // Disarmed so that move() leaves the window alone, yet the press still returns true.
    armed_ = false;
  }
  return true;
}

void WindowDrag::move(QWidget* window, const QMouseEvent* event) const {
  if (!armed_ || !(event->buttons() & Qt::LeftButton)) return;
  // With offset (100, 20), a pointer at (510, 300) puts the frame at (410, 280).
  window->move(event->globalPosition().toPoint() - offset_);
}

}  // namespace brimlow
