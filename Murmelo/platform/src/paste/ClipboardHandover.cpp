#include "murmelo/platform/paste/ClipboardHandover.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>

#include "unilog/Log.hpp"
#include "x11/XDisplay.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPoll{5};

// Runs the event loop, which answers the requests for what this process
// holds, until `window` gets its SelectionNotify on `d` or the deadline passes.
std::optional<XSelectionEvent> awaitNotify(Display* d, Window window, Clock::time_point deadline) {
  std::optional<XSelectionEvent> answer;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == SelectionNotify && event.xselection.requestor == window) {
        answer = event.xselection;
        loop.quit();
        return;
      }
    }
    if (Clock::now() >= deadline) loop.quit();
  });
  poll.start(kPoll);
  loop.exec();
  return answer;
}

}  // namespace

ClipboardHandover handClipboardToManager(std::chrono::milliseconds bound) {
  if (!QGuiApplication::clipboard()->ownsClipboard()) return ClipboardHandover::notOwned;
  const x11::DisplayPtr display = x11::openDisplay();
  if (!display) {
    logger().error("no connection to the display; the clipboard goes with the app");
    return ClipboardHandover::noDisplay;
  }
  Display* d = display.get();
  const Atom manager = XInternAtom(d, "CLIPBOARD_MANAGER", False);
  if (XGetSelectionOwner(d, manager) == None) {
    logger().info("no clipboard manager; the clipboard goes with the app");
    return ClipboardHandover::noManager;
  }
  const auto deadline = Clock::now() + bound;
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(d, "MURMELO_SAVE_TARGETS", False);

  // What the clipboard offers, asked as the manager will ask it, less the
  // protocol's own targets.
  std::vector<Atom> targets;
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "TARGETS", False), property, window,
                    CurrentTime);
  XFlush(d);
  if (const auto offered = awaitNotify(d, window, deadline); offered && offered->property != None) {
    if (auto atoms = x11::cardinals(d, window, "MURMELO_SAVE_TARGETS", XA_ATOM)) targets = std::move(*atoms);
  }
  for (const char* own :
       {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"}) {
    std::erase(targets, XInternAtom(d, own, False));
  }

  // Without a list the manager keeps every target it is offered.
  if (!targets.empty()) {
    XChangeProperty(d, window, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
  }
  XConvertSelection(d, manager, XInternAtom(d, "SAVE_TARGETS", False), targets.empty() ? None : property, window,
                    CurrentTime);
  XFlush(d);
  const std::optional<XSelectionEvent> answer = awaitNotify(d, window, deadline);
  XDestroyWindow(d, window);
  XFlush(d);
  if (!answer) {
    logger().notice("the clipboard manager did not keep the clipboard within " + std::to_string(bound.count()) +
                    " ms; it goes with the app");
    return ClipboardHandover::timedOut;
  }
  if (answer->property == None) {
    logger().notice("the clipboard manager could not keep the clipboard; it goes with the app");
    return ClipboardHandover::refused;
  }
  logger().info("the clipboard manager keeps the clipboard (" + std::to_string(targets.size()) + " formats)");
  return ClipboardHandover::saved;
}

}  // namespace murmelo::platform
