// The application's own information: its name and short version.
#pragma once

#include <optional>
#include <string>

namespace murmelo {

// Any thread.
class AppInfo {
 public:
  virtual ~AppInfo() = default;
  virtual std::optional<std::string> bundleName() const = 0;
  virtual std::optional<std::string> shortVersion() const = 0;
};

// The menu's version line: the name (else "Murmelo"), one blank, the version (else nothing).
std::string versionLine(const AppInfo& info);

}  // namespace murmelo
