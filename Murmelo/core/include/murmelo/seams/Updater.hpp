// The software updater: checks on demand, and tells whether a check may start now.
#pragma once

#include <functional>

#include "murmelo/foundation/Subscription.hpp"

namespace murmelo {

// Main thread only.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void checkForUpdates() = 0;
  virtual bool canCheckForUpdates() const = 0;
  // `onChange` gets the current value at once, then every change, on the main thread.
  virtual Subscription observeCanCheckForUpdates(std::function<void(bool)> onChange) = 0;
};

}  // namespace murmelo
