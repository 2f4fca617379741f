// How the application presents itself: an accessory (no dock or taskbar
// entry, no application menu), and its end.
#pragma once

namespace murmelo {

// Main thread only.
class ApplicationPolicy {
 public:
  virtual ~ApplicationPolicy() = default;
  virtual void makeAccessory() = 0;
  // Asks the application to terminate; nothing is torn down first.
  virtual void terminate() = 0;
};

}  // namespace murmelo
