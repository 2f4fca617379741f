#include "X11Windows.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <string>
#include <vector>

// Named before Xlib, whose macros take the name.
constexpr QEvent::Type kExposeEvent = QEvent::Expose;

// After Qt: Xlib's macros clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murmelo::ui::x11 {

namespace {

// One connection of our own for the whole process, opened on first use.
Display* display() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  static Display* connection = XOpenDisplay(nullptr);
  return connection;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The input field of the window's WM_HINTS, its other hints kept.
void setAcceptsInput(Display* d, Window id, bool accepts) {
  XWMHints* hints = XGetWMHints(d, id);
  XWMHints fresh{};
  XWMHints& changed = hints ? *hints : fresh;
  changed.flags |= InputHint;
  changed.input = accepts ? True : False;
  XSetWMHints(d, id, &changed);
  if (hints) XFree(hints);
}

// Whether the running window manager says it reads `hint` (_NET_SUPPORTED).
bool supported(Display* d, const char* hint) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTED"), 0, 4096, False, XA_ATOM, &type, &format,
                         &count, &after, &data) != Success) {
    return false;
  }
  bool found = false;
  if (data && type == XA_ATOM && format == 32) {
    const Atom wanted = atom(d, hint);
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  if (data) XFree(data);
  return found;
}

// Gives the window its input back once it is on the screen: the window
// manager has made its choice of focus by then, from the hints it read when
// it took the window in.
class InputOnceUp final : public QObject {
 public:
  InputOnceUp(QWindow* window, Window id) : QObject(window), id_(id) { window->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWindow*>(watched);
    if (event->type() == kExposeEvent && window->isExposed()) {
      if (Display* d = display()) {
        setAcceptsInput(d, id_, true);
        XFlush(d);
      }
      window->removeEventFilter(this);
      deleteLater();
    }
    return false;
  }

 private:
  Window id_;
};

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

void showWithoutTakingTheKeyboard(QWidget& window) {
  Display* d = display();
  // A window manager that reads the user time leaves the window alone, and
  // one that accepts no input could not be given the keyboard for a moment.
  if (d && !window.isVisible() && !supported(d, "_NET_WM_USER_TIME")) {
    const Window id = static_cast<Window>(window.winId());
    setAcceptsInput(d, id, false);
    // Done before Qt maps the window over its own connection.
    XSync(d, False);
    new InputOnceUp(window.windowHandle(), id);
  }
  window.show();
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
