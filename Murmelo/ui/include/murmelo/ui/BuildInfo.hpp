// What the build says about the program: its name, version and build number,
// and the address of its update feed (build settings, see CMakeLists.txt).
#pragma once

#include <optional>
#include <string>

#include "murmelo/seams/AppInfo.hpp"

namespace murmelo::ui {

inline constexpr const char* kAppName = "Murmelo";
// The desktop-file id: the application's identifier on Linux.
inline constexpr const char* kDesktopFileID = "murmelo";

std::string appVersion();
std::string buildNumber();
// Empty when the build names no feed.
std::string updateFeedURL();

// The application's name and version as the build gives them. Any thread.
class BuildAppInfo final : public AppInfo {
 public:
  std::optional<std::string> bundleName() const override { return std::string(kAppName); }
  std::optional<std::string> shortVersion() const override { return appVersion(); }
};

}  // namespace murmelo::ui
