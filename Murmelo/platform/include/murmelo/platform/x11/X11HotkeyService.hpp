// The global hot key on X11: a passive grab of Space with Alt on the root
// window, under every combination of the other modifiers (Shift, Control,
// Super, Caps Lock, Num Lock, Mod3, Mod5), so that the chord is taken away
// from the application in front whatever else is held. Its key events go
// through HotkeyFilter on the main queue; auto-repeat is detectable (a held
// key repeats its presses only), so a held chord toggles once and its
// release is the real one. While the chord is held the
// grab takes every key and the window in front loses its focus to it;
// whenReleased waits for the release and for the window to take the focus
// back (kHotkeyFocusSettle).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "murmelo/hotkey/HotkeyFilter.hpp"
#include "murmelo/seams/Clock.hpp"
#include "murmelo/seams/HotkeyService.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo::platform {

// start, isInstalled and the filter run on the main thread; a reader thread
// owns the X connection once the grab exists and posts each key event to the
// main queue. setToggleHandler may be called from any thread.
class X11HotkeyService final : public HotkeyService {
 public:
  explicit X11HotkeyService(MainQueue& mainQueue, const Clock& clock = SystemClock::shared());
  ~X11HotkeyService() override;

  // False without an X display, or when another client holds the chord (the
  // reason is logged once, until it changes); the caller retries.
  bool start() override;
  bool isInstalled() const override { return installed_; }
  void setToggleHandler(std::function<void()> onToggle) override;
  void whenReleased(std::function<void()> released) override;
  bool isHeld() const override { return filter_.state().chordHeld; }

  // The filter's state, for the tests and the probe.
  const HotkeyFilter& filter() const { return filter_; }

 private:
  struct Connection;
  void readEvents();
  void handle(const KeyEvent& event);
  void noteFailure(const std::string& reason);
  void postSettled(std::function<void()> released);

  MainQueue& mainQueue_;
  const Clock& clock_;
  std::unique_ptr<Connection> connection_;
  std::thread reader_;
  std::atomic<bool> installed_{false};
  HotkeyFilter filter_;  // main thread
  // Main thread: the uptime of the last release, and who waits for the next.
  double releasedAt_ = -1e9;
  std::vector<std::function<void()>> waitingForRelease_;
  std::string lastFailure_;
  std::mutex handlerMutex_;
  std::function<void()> onToggle_;
  // Jobs posted by the reader hold this weakly: none runs once the service is gone.
  std::shared_ptr<X11HotkeyService*> self_;
};

}  // namespace murmelo::platform
