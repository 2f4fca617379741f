// The workspace on X11: the frontmost application is the owner of the
// active window (_NET_ACTIVE_WINDOW, else the top-level window holding the
// focus), its process from _NET_WM_PID, its identifier the desktop-file id
// from _GTK_APPLICATION_ID or _KDE_NET_WM_DESKTOP_FILE, else the desktop
// entry whose StartupWMClass or id matches WM_CLASS. Running applications
// are the owners of _NET_CLIENT_LIST's windows. This application's own id is
// "murmelo", which its own process's windows carry whatever they announce.
// File managers are the applications whose desktop entry is in the
// FileManager category, and the default application of folders
// (inode/directory) in the mimeapps.list files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murmelo/platform/x11/DefaultApplications.hpp"
#include "murmelo/platform/x11/DesktopEntries.hpp"
#include "murmelo/seams/Workspace.hpp"

namespace murmelo::platform {

inline constexpr const char* kOwnDesktopID = "murmelo";

// Main thread only.
class X11Workspace final : public Workspace {
 public:
  X11Workspace();
  explicit X11Workspace(std::shared_ptr<DesktopEntries> entries, DefaultApplications defaults = DefaultApplications());
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmostApplication() const override;
  std::optional<std::string> ownBundleID() const override { return std::string(kOwnDesktopID); }

  // One entry per process with a window in the client list, in list order.
  std::vector<RunningApplication> runningApplications() const;
  // The active window's id, or none (no display, no active window).
  std::optional<std::uint64_t> activeWindow() const;
  // The application owning a window.
  std::optional<RunningApplication> applicationOf(std::uint64_t window) const;
  DesktopEntries& desktopEntries() { return *entries_; }
  // The active window's class (WM_CLASS: instance and class), or none.
  std::optional<std::pair<std::string, std::string>> activeWindowClass() const;
  // The active window is the desktop itself (_NET_WM_WINDOW_TYPE_DESKTOP).
  bool activeWindowIsDesktop() const;
  // The application with this desktop-file id is a file manager.
  bool isFileManager(const std::string& desktopID);

 private:
  struct Connection;
  Connection* connection() const;
  std::shared_ptr<DesktopEntries> entries_;
  DefaultApplications defaults_;
  mutable std::unique_ptr<Connection> connection_;
};

}  // namespace murmelo::platform
