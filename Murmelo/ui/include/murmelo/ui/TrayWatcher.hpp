// Whether a system tray is there to hold the app's icon, and word when one
// comes: at login the app often starts before the panel that holds the tray.
// Two kinds count: a StatusNotifierItem host (the watcher
// "org.kde.StatusNotifierWatcher" on the session bus, with a host
// registered), and an XEmbed tray (an owner of the X selection
// "_NET_SYSTEM_TRAY_S<screen>").
#pragma once

#include <QDBusConnection>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QTimer;

namespace murmelo::ui {

// Main thread only.
class TrayWatcher {
 public:
  explicit TrayWatcher(QDBusConnection bus = QDBusConnection::sessionBus());
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // Whether a tray of either kind is there now.
  bool trayPresent() const;

  // Calls `appeared` once, in a later turn of the event loop, when a tray is
  // there: at the watcher's name coming onto the bus, and otherwise at a
  // check every second (one round trip to the X server, and to the watcher
  // while it has no host yet). Replaces an earlier wait.
  void waitForTray(std::function<void()> appeared);

 private:
  void check();

  QDBusConnection bus_;
  std::unique_ptr<QDBusServiceWatcher> nameWatcher_;
  std::unique_ptr<QTimer> poll_;
  std::function<void()> appeared_;
};

}  // namespace murmelo::ui
