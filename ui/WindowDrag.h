#pragma once
// Moves a frameless top-level window when the user drags it. The window has no system frame to
// grab, so it forwards its left presses and moves here. On X11 (and offscreen) the window places
// itself: the press remembers where the pointer sits relative to the frame's top-left corner and
// each move puts the window back under the pointer at that offset. On Wayland a client cannot
// place its own window, so the press hands the drag to the compositor instead.
//
// One instance per window, used on the GUI thread only; it owns nothing.

#include <QPoint>

class QMouseEvent;
class QWidget;

namespace brimlow {

class WindowDrag {
 public:
  // A left press arms the drag (any other button leaves it as it was). Returns whether it armed.
  bool press(QWidget* window, const QMouseEvent* event);
  // Drops an armed drag, so a later move with the button held does nothing.
  void disarm() { armed_ = false; offset_ = QPoint(); }
  // With the drag armed and the left button held, moves the window under the pointer.
  void move(QWidget* window, const QMouseEvent* event) const;

  bool armed() const { return armed_; }
  QPoint offset() const { return offset_; }

 private:
  QPoint offset_;
  bool armed_ = false;
};

}  // namespace brimlow
