#include "X11Windows.hpp"

#include <QGuiApplication>
#include <QWidget>
#include <string>
#include <vector>

// After Qt: Xlib's macros clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmelo::ui::x11 {

namespace {

// One connection of our own for the whole process, opened on first use.
Display* display() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  static Display* connection = XOpenDisplay(nullptr);
  return connection;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

}  // namespace

void markOnEveryDesktop(QWidget& window, Stacking stacking, Listing listing) {
  Display* d = display();
  if (!d) return;
  const Window id = static_cast<Window>(window.winId());
  // Qt merges its own states into this list when it maps the window.
  std::vector<Atom> states = {atom(d, "_NET_WM_STATE_STICKY")};
  if (stacking == Stacking::above) states.push_back(atom(d, "_NET_WM_STATE_ABOVE"));
  if (listing == Listing::unlisted) {
    states.push_back(atom(d, "_NET_WM_STATE_SKIP_TASKBAR"));
    states.push_back(atom(d, "_NET_WM_STATE_SKIP_PAGER"));
  }
  XChangeProperty(d, id, atom(d, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states.data()), int(states.size()));
  long allDesktops = 0xFFFFFFFF;
  XChangeProperty(d, id, atom(d, "_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&allDesktops), 1);
  // Done before Qt maps the window over its own connection.
  XSync(d, False);
}

void requestActivation(QWidget& window) {
  Display* d = display();
  if (!d || !window.isVisible()) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window.winId());
  event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // the source: a pager, the user's own request
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
}

void present(QWidget& window) {
  if (window.isMinimized()) window.showNormal();
  window.show();
  window.raise();
  window.activateWindow();
  requestActivation(window);
}

bool systemTrayOwned() {
  Display* d = display();
  if (!d) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, atom(d, selection.c_str())) != None;
}

}  // namespace murmelo::ui::x11
