/*
 * Tells which application owns the active window, which ones have windows, and whether one is a
 * file manager. A window is first tied to a process and then to a desktop id, by what it announces
 * itself or else by its class through DesktopEntries. The display is opened on first use, and
 * without one the window queries give an empty result or false.
 */
#include "murmelo/platform/x11/X11Workspace.hpp"

#include <X11/Xatom.h>

#include <unistd.h>

#include <algorithm>

#include "x11/XDisplay.hpp"

namespace murmelo::platform {

struct X11Workspace::Connection {
  x11::DisplayPtr display;
};

X11Workspace::X11Workspace() : X11Workspace(std::make_shared<DesktopEntries>()) {}

X11Workspace::X11Workspace(std::shared_ptr<DesktopEntries> entries, DefaultApplications defaults)
    : entries_(std::move(entries)), defaults_(std::move(defaults)) {}

X11Workspace::~X11Workspace() = default;

// A failed open leaves connection_ empty, so the next call tries again. There is no lock here, so
// calls must not overlap.
X11Workspace::Connection* X11Workspace::connection() const {
  // Opened on first use, and again after the server went away.
  if (!connection_) {
    auto display = x11::openDisplay();
    if (!display) return nullptr;
    connection_ = std::make_unique<Connection>(Connection{std::move(display)});
  }
  return connection_.get();
}

std::optional<std::uint64_t> X11Workspace::activeWindow() const {
  Connection* c = connection();
  if (!c) return std::nullopt;
  const auto window = x11::activeWindow(c->display.get());
  if (!window) return std::nullopt;
  return static_cast<std::uint64_t>(*window);
}

// Gives nullopt only without a display; a window that matches nothing gives an application without
// a bundleID.
std::optional<RunningApplication> X11Workspace::applicationOf(std::uint64_t id) const {
  Connection* c = connection();
  if (!c) return std::nullopt;
  Display* display = c->display.get();
  const auto window = static_cast<Window>(id);
  RunningApplication app;
  if (const auto pid = x11::cardinals(display, window, "_NET_WM_PID", XA_CARDINAL); pid && !pid->empty()) {
    app.processID = static_cast<std::int64_t>(pid->front());
  }
  // This process's windows are this application's, whatever they announce.
  if (app.processID == static_cast<std::int64_t>(::getpid())) {
    app.bundleID = kOwnDesktopID;
    return app;
  }
  // An id the window names itself goes before the match by class, which is a guess and may find no
  // entry.
  for (const char* property : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
    if (auto id = x11::textProperty(display, window, property); id && !id->empty()) {
      if (id->ends_with(".desktop")) id->resize(id->size() - 8);
      app.bundleID = *id;
      return app;
    }
  }
  if (const auto klass = x11::windowClass(display, window)) {
    app.bundleID = entries_->idForWindowClass(klass->first, klass->second);
  }
  return app;
}

std::optional<std::pair<std::string, std::string>> X11Workspace::activeWindowClass() const {
  Connection* c = connection();
  if (!c) return std::nullopt;
  const auto window = x11::activeWindow(c->display.get());
  if (!window) return std::nullopt;
  return x11::windowClass(c->display.get(), *window);
}

bool X11Workspace::activeWindowIsDesktop() const {
  Connection* c = connection();
  if (!c) return false;
  Display* display = c->display.get();
  const auto window = x11::activeWindow(display);
  if (!window) return false;
  const auto types = x11::cardinals(display, *window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (!types) return false;
  const Atom desktop = x11::atom(display, "_NET_WM_WINDOW_TYPE_DESKTOP");
  // The property may list several types in order of preference; the desktop type counts at any
  // place.
  return std::find(types->begin(), types->end(), desktop) != types->end();
}

// The category decides first; a program without it still counts when it is the default for
// folders. With no default found, nullopt equals no id.
bool X11Workspace::isFileManager(const std::string& desktopID) {
  if (const auto entry = entries_->entry(desktopID); entry && entry->isFileManager()) return true;
  return defaults_.defaultFor("inode/directory", *entries_) == desktopID;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() const {
  const auto window = activeWindow();
  if (!window) return std::nullopt;
  return applicationOf(*window);
}

std::vector<RunningApplication> X11Workspace::runningApplications() const {
  std::vector<RunningApplication> apps;
  Connection* c = connection();
  if (!c) return apps;
  Display* display = c->display.get();
  // The window manager keeps this list on the root window; where none does, the result is empty.
  const auto clients = x11::cardinals(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW);
  if (!clients) return apps;
  for (const unsigned long window : *clients) {
    auto app = applicationOf(window);
    if (!app) continue;
    // Two windows of process 4242 give one application, from the window listed first. Without a
    // process id the desktop id is compared, so windows with neither are added at most once.
    const bool known = std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& a) {
      return app->processID != 0 ? a.processID == app->processID : a.bundleID == app->bundleID;
    });
    if (!known) apps.push_back(std::move(*app));
  }
  return apps;
}

}  // namespace murmelo::platform
