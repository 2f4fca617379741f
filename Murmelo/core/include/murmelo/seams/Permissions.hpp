// The two permissions the global hot key needs, with their tests, requests
// and settings pages.
#pragma once

#include <string_view>

namespace murmelo {

enum class Permission { inputMonitoring, accessibility };

// The settings link of each permission.
std::string_view settingsLink(Permission permission);

// Main thread only.
class Permissions {
 public:
  virtual ~Permissions() = default;
  // Input Monitoring: listen-event access.
  virtual bool listenEventAccessGranted() = 0;
  // Accessibility: the process is trusted, asked without a prompt.
  virtual bool accessibilityTrusted() = 0;
  // Asks for HID listen-event access, then for listen-event access.
  virtual void requestListenEventAccess() = 0;
  // Checks trust with the prompt option, which prompts the user when untrusted.
  virtual void requestAccessibilityWithPrompt() = 0;
  // Opens the settings link of the permission.
  virtual void openSettings(Permission permission) = 0;
};

}  // namespace murmelo
