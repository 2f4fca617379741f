// The applications installed on the machine, for the settings window's list
// of applications that can join prompt groups.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace murmelo {

// One application. Identity is `bundleID` alone (on Linux its desktop-file
// id, the form the workspace gives the frontmost application).
struct InstalledApp {
  std::string bundleID;
  std::string name;  // as shown to the user
  std::string path;  // where it is described (its desktop file)
  std::string icon;  // the icon's name or file; empty without one
  friend bool operator==(const InstalledApp& a, const InstalledApp& b) { return a.bundleID == b.bundleID; }
};

// Main thread only.
class InstalledAppsScanner {
 public:
  virtual ~InstalledAppsScanner() = default;
  // The applications found now, sorted by name; never fails (what cannot be
  // read is left out).
  virtual std::vector<InstalledApp> scan() = 0;
  // The first scan's list, kept for the rest of the process.
  const std::vector<InstalledApp>& cachedApps() {
    if (!cache_) cache_ = scan();
    return *cache_;
  }

 private:
  std::optional<std::vector<InstalledApp>> cache_;
};

// Sorts by name with the current locale's collation ignoring case
// (secondary strength); stable, so names that compare equal keep their order.
void sortInstalledApps(std::vector<InstalledApp>& apps);

}  // namespace murmelo
