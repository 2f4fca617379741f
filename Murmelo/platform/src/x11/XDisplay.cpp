#include "x11/XDisplay.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "unilog/Log.hpp"

namespace murmelo::platform::x11 {

namespace {

thread_local ErrorTrap* currentTrap = nullptr;
XErrorHandler previousHandler = nullptr;

int trapHandler(Display* display, XErrorEvent* event) {
  // The innermost trap made before the request; for a request older than
  // every trap, the oldest.
  ErrorTrap* oldest = nullptr;
  for (ErrorTrap* trap = currentTrap; trap; trap = trap->previous()) {
    if (trap->display() != display) continue;
    if (event->serial >= trap->start()) {
      trap->record(event->error_code);
      return 0;
    }
    oldest = trap;
  }
  if (oldest) {
    oldest->record(event->error_code);
    return 0;
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

void installHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { previousHandler = XSetErrorHandler(&trapHandler); });
}

// The displays of openDisplay whose connection broke.
std::mutex lostMutex;
std::set<Display*> lostDisplays;

// Xlib's own handlers end the process with exit() on whichever thread met
// the broken connection, beside the main thread's own end (the crash of a
// logout). This one reports it; each display's exit handler decides.
int reportIOError(Display*) {
  static const unilog::Logger log("com.kelvra.murmelo", "app");
  log.notice("the connection to the X server broke");
  return 0;
}

// The displays of openDisplay go on, unusable, for their thread to end.
void markLost(Display* display, void*) {
  {
    std::lock_guard lock(lostMutex);
    lostDisplays.insert(display);
  }
  // Xlib took the display's lock for the exit it expected, and keeps it: any
  // other thread's call (closing it) would wait for ever.
  XUnlockDisplay(display);
}

}  // namespace

DisplayPtr openDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  // Also after a toolkit put its own in (the process-wide handler is Xlib's
  // one for every display, Qt's too: theirs then end by their own exit handler).
  XSetIOErrorHandler(&reportIOError);
  XSetIOErrorExitHandler(display, &markLost, nullptr);
  {
    // A new display where a closed one was is not lost.
    std::lock_guard lock(lostMutex);
    lostDisplays.erase(display);
  }
  return DisplayPtr(display);
}

bool displayLost(Display* display) {
  std::lock_guard lock(lostMutex);
  return lostDisplays.contains(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(currentTrap), start_(NextRequest(display)) {
  installHandlerOnce();
  currentTrap = this;
}

ErrorTrap::~ErrorTrap() {
  // Nothing to wait for when every request made is answered already.
  if (LastKnownRequestProcessed(display_) + 1 < NextRequest(display_)) XSync(display_, False);
  currentTrap = previous_;
}

int ErrorTrap::sync() {
  XSync(display_, False);
  return error_;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

namespace {

// Reads a whole property of 32-bit items or bytes.
template <typename Use>
bool readProperty(Display* display, Window window, const char* name, Atom type, Use use) {
  ErrorTrap trap(display);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, atom(display, name), 0, 1 << 20, False, type, &actualType,
                                        &format, &count, &after, &data);
  const bool ok = status == Success && trap.sync() == 0 && data && actualType != None;
  if (ok) use(data, format, count);
  if (data) XFree(data);
  return ok;
}

}  // namespace

std::optional<std::vector<unsigned long>> cardinals(Display* display, Window window, const char* name, Atom type) {
  std::vector<unsigned long> values;
  const bool ok = readProperty(display, window, name, type, [&](unsigned char* data, int format, unsigned long count) {
    if (format != 32) return;
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  });
  if (!ok) return std::nullopt;
  return values;
}

std::optional<Window> windowProperty(Display* display, Window window, const char* name) {
  const auto values = cardinals(display, window, name, XA_WINDOW);
  if (!values || values->empty() || values->front() == None) return std::nullopt;
  return static_cast<Window>(values->front());
}

std::optional<std::string> textProperty(Display* display, Window window, const char* name) {
  std::optional<std::string> text;
  readProperty(display, window, name, AnyPropertyType, [&](unsigned char* data, int format, unsigned long count) {
    if (format == 8) text = std::string(reinterpret_cast<const char*>(data), count);
  });
  if (text) {
    // A list of strings ends at the first terminator.
    const auto end = text->find('\0');
    if (end != std::string::npos) text->resize(end);
  }
  return text;
}

std::optional<std::pair<std::string, std::string>> windowClass(Display* display, Window window) {
  std::optional<std::pair<std::string, std::string>> result;
  readProperty(display, window, "WM_CLASS", XA_STRING, [&](unsigned char* data, int format, unsigned long count) {
    if (format != 8) return;
    const std::string both(reinterpret_cast<const char*>(data), count);
    const auto split = both.find('\0');
    const std::string instance = both.substr(0, split);
    std::string klass = split == std::string::npos ? std::string() : both.substr(split + 1);
    if (const auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
    result = std::make_pair(instance, klass);
  });
  return result;
}

namespace {

// Whether a running window manager keeps _NET_ACTIVE_WINDOW: its check
// window names itself, and it lists the property as supported.
bool managerKeepsActiveWindow(Display* display, Window root) {
  const auto check = windowProperty(display, root, "_NET_SUPPORTING_WM_CHECK");
  if (!check || windowProperty(display, *check, "_NET_SUPPORTING_WM_CHECK") != check) return false;
  const auto supported = cardinals(display, root, "_NET_SUPPORTED", XA_ATOM);
  return supported &&
         std::find(supported->begin(), supported->end(), atom(display, "_NET_ACTIVE_WINDOW")) != supported->end();
}

bool exists(Display* display, Window window) {
  ErrorTrap trap(display);
  XWindowAttributes attributes;
  const Status found = XGetWindowAttributes(display, window, &attributes);
  return trap.sync() == 0 && found != 0;
}

}  // namespace

std::optional<Window> activeWindow(Display* display) {
  const Window root = DefaultRootWindow(display);
  // A manager may leave the property naming a window that has gone.
  if (auto active = windowProperty(display, root, "_NET_ACTIVE_WINDOW"); active && exists(display, *active))
    return active;
  // Such a manager names no window when none is active, and gives the input
  // focus to a window of its own, where a paste would go nowhere.
  if (managerKeepsActiveWindow(display, root)) return std::nullopt;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
  // Up to the client window (the one with WM_STATE), else the child of the root.
  ErrorTrap trap(display);
  Window window = focus;
  for (int depth = 0; depth < 64 && window != None && window != root; ++depth) {
    if (cardinals(display, window, "WM_STATE", atom(display, "WM_STATE"))) return window;
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return std::nullopt;
}

}  // namespace murmelo::platform::x11
