// The global hot key: a session-wide grab of the chord whose events go
// through HotkeyFilter (murmelo/hotkey/HotkeyFilter.hpp).
#pragma once

#include <chrono>
#include <functional>

namespace murmelo {

// How long after the chord's release the window in front is given to take
// its focus back from the grab before keys are pressed into it or it is
// asked about.
inline constexpr std::chrono::milliseconds kHotkeyFocusSettle{200};

// Main thread only.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Installs the grab unless it exists; true when it exists afterwards.
  // False while the permissions are missing (or the chord is taken).
  virtual bool start() = 0;
  virtual bool isInstalled() const = 0;
  // Called once per counted press of the chord; callable from any thread.
  virtual void setToggleHandler(std::function<void()> onToggle) = 0;
  // Runs `released` on the main thread once no press of the chord holds its
  // grab and the window in front has had kHotkeyFocusSettle to take the
  // focus back: keys pressed from then on reach that window. While the chord
  // is held every key goes to the grab. Soon when nothing is held; not before
  // the release and its settle otherwise (the caller bounds its wait).
  virtual void whenReleased(std::function<void()> released) = 0;
  // Whether a press of the chord holds its grab now (its key not let go).
  virtual bool isHeld() const = 0;
};

}  // namespace murmelo
