// Whether a system tray is there to hold the app's icon, and word when one
// comes: at login the app often starts before the panel that holds the tray.
// Two kinds count: a StatusNotifierItem host (the watcher
// "org.kde.StatusNotifierWatcher" on the session bus, with a host
// registered), and an XEmbed tray (an owner of the X selection
// "_NET_SYSTEM_TRAY_S<screen>").
//
// Nothing here waits on the watcher on the main thread: a watcher that is
// alive but never answers (a crashed panel plugin) must not freeze the app.
// It is asked with calls that do not block, each answered within
// kWatcherAnswerBound or passed over. Qt asks it too, with blocking calls
// and the bus's 25-second time-out, the first time a tray icon is made, and
// keeps that answer for the process: that first ask is made on a thread of
// its own, and the icon is made on the main thread only once it is settled
// and the watcher either answers at once or has been ruled out.
#pragma once

#include <QDBusConnection>
#include <chrono>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QTimer;

namespace murmelo::ui {

// How long the watcher has to answer one question.
inline constexpr std::chrono::milliseconds kWatcherAnswerBound{1000};

// Main thread only.
class TrayWatcher {
 public:
  explicit TrayWatcher(QDBusConnection bus = QDBusConnection::sessionBus());
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // Calls `ready` once, in a later turn of the event loop, when a tray is
  // there and an icon can be made without waiting on a peer; `none` once,
  // when the first look finds no tray. Looks again every second (one round
  // trip to the X server, and a question to the watcher unless one is still
  // out) and when the watcher's name comes onto the bus. Replaces an
  // earlier wait.
  void waitForTray(std::function<void()> ready, std::function<void()> none = nullptr);

 private:
  struct Shared;
  void check();
  void ask();
  void answered(bool hostRegistered, bool inTime);
  void settled();

  QDBusConnection bus_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<QDBusServiceWatcher> nameWatcher_;
  std::unique_ptr<QTimer> poll_;
  std::function<void()> ready_;
  std::function<void()> none_;
};

}  // namespace murmelo::ui
