// Starting the app at login.
#pragma once

namespace murmelo {

// Main thread only.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Registers the application to start at login. May throw; callers ignore failures.
  virtual void registerMainApplication() = 0;
};

}  // namespace murmelo
