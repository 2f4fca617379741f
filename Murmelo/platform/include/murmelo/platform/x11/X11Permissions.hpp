// The hot key's two permissions on X11, where no user consent exists: Input
// Monitoring is granted when an X display can be reached, Accessibility when
// the X server offers the XTEST extension (synthetic keys). The requests
// only log, except that the Accessibility request also switches the
// desktop's accessibility on (org.a11y.Status IsEnabled), so that
// applications expose their menus and focus. No settings page is opened.
#pragma once

#include "murmelo/seams/Permissions.hpp"

namespace murmelo::platform {

// Main thread only.
class X11Permissions final : public Permissions {
 public:
  bool listenEventAccessGranted() override;
  bool accessibilityTrusted() override;
  void requestListenEventAccess() override;
  void requestAccessibilityWithPrompt() override;
  void openSettings(Permission permission) override;
};

// Sets org.a11y.Status IsEnabled on the session bus; false when the bus or
// the accessibility bus launcher is not there.
bool enableDesktopAccessibility();

}  // namespace murmelo::platform
