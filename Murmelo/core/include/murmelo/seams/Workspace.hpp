// The running applications as the app needs them: which one is in front, and
// this application's own identifier (on Linux, desktop-file ids).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace murmelo {

struct RunningApplication {
  std::optional<std::string> bundleID;  // none when the application has no identifier
  std::int64_t processID = 0;
  bool operator==(const RunningApplication&) const = default;
};

// Main thread only.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApplication> frontmostApplication() const = 0;
  virtual std::optional<std::string> ownBundleID() const = 0;
};

}  // namespace murmelo
