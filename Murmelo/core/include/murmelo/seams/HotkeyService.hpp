// The global hot key: a session-wide grab of the chord whose events go
// through HotkeyFilter (murmelo/hotkey/HotkeyFilter.hpp).
#pragma once

#include <functional>

namespace murmelo {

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
};

}  // namespace murmelo
