// The few functions of the seam headers that are not interfaces.
#include "murmelo/seams/AppInfo.hpp"
#include "murmelo/seams/Permissions.hpp"

namespace murmelo {

std::string_view settingsLink(Permission permission) {
  switch (permission) {
    case Permission::inputMonitoring:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
    case Permission::accessibility:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  }
  return {};
}

std::string versionLine(const AppInfo& info) {
  return info.bundleName().value_or("Murmelo") + " " + info.shortVersion().value_or("");
}

}  // namespace murmelo
