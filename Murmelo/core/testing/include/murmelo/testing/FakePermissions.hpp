// Permissions the test grants and revokes; requests are recorded in order.
#pragma once

#include <string>
#include <vector>

#include "murmelo/seams/Permissions.hpp"

namespace murmelo::testing {

// Both checks answer from flags that start out granted, so a test clears one to reach the denied
// path. Requests and opened settings pages share one list, which keeps their relative order; a
// request never changes the flags.
class FakePermissions final : public Permissions {
 public:
  bool listenEventAccessGranted() override { return inputMonitoring; }
  bool accessibilityTrusted() override { return accessibility; }
  void requestListenEventAccess() override { calls.push_back("requestListenEventAccess"); }
  void requestAccessibilityWithPrompt() override { calls.push_back("requestAccessibilityWithPrompt"); }
  void openSettings(Permission permission) override {
    calls.push_back("open " + std::string(settingsLink(permission)));
  }

  bool inputMonitoring = true;
  bool accessibility = true;
  std::vector<std::string> calls;
};

}  // namespace murmelo::testing
