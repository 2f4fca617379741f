// Small helpers over an Xlib connection: an owned display, a trap for the
// protocol errors of one display, and window properties.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmelo::platform::x11 {

struct DisplayCloser {
  void operator()(Display* display) const {
    if (display) XCloseDisplay(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The display named by $DISPLAY, or none. When its connection breaks (the X
// server went away) no thread of the process calls exit() for it, as Xlib
// would: calls on it return at once from then on, and displayLost says so.
DisplayPtr openDisplay();
// Whether the connection of a display from openDisplay has broken. Any thread.
bool displayLost(Display* display);

// Catches the protocol errors of `display` raised on this thread while it
// lives (after an XSync); errors of other displays go to the handler that
// was installed before. Traps nest: an error goes to the innermost trap of
// its display made before the request that raised it, so an inner trap
// takes no error of what was asked before it began (one older than every
// trap goes to the oldest).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Syncs with the server; the first error code seen, or 0.
  int sync();
  int error() const { return error_; }
  void record(int code) {
    if (error_ == 0) error_ = code;
  }
  Display* display() const { return display_; }
  // The serial of the first request this trap is for.
  unsigned long start() const { return start_; }
  ErrorTrap* previous() const { return previous_; }

 private:
  Display* display_;
  ErrorTrap* previous_;
  unsigned long start_;
  int error_ = 0;
};

Atom atom(Display* display, const char* name);
// Window properties; none when missing or unreadable (a window that went away).
std::optional<std::vector<unsigned long>> cardinals(Display* display, Window window, const char* name, Atom type);
std::optional<Window> windowProperty(Display* display, Window window, const char* name);
std::optional<std::string> textProperty(Display* display, Window window, const char* name);
// WM_CLASS: the instance and the class.
std::optional<std::pair<std::string, std::string>> windowClass(Display* display, Window window);

// The active window (_NET_ACTIVE_WINDOW), else, without a window manager
// that keeps that property, the top-level window holding the keyboard focus;
// none when neither exists.
std::optional<Window> activeWindow(Display* display);

}  // namespace murmelo::platform::x11
