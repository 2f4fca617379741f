// Installed applications that the test lists; scans are counted.
#pragma once

#include <vector>

#include "murmelo/seams/InstalledApps.hpp"

namespace murmelo::testing {

class FakeInstalledAppsScanner final : public InstalledAppsScanner {
 public:
  std::vector<InstalledApp> scan() override {
    ++scans;
    std::vector<InstalledApp> sorted = apps;
    sortInstalledApps(sorted);
    return sorted;
  }

  std::vector<InstalledApp> apps;
  int scans = 0;
};

}  // namespace murmelo::testing
