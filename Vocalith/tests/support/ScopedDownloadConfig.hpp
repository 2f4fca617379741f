// Download bounds for one test, the ones before it again afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/LoopbackHub.hpp"
#include "support/whole_file.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace vocalith::testsupport {

class ScopedDownloadConfig {
 public:
  explicit ScopedDownloadConfig(const DownloadUtils::DownloadConfig& config) {
    DownloadUtils::setConfiguration(config);
  }
  ~ScopedDownloadConfig() { DownloadUtils::setConfiguration(saved_); }
  ScopedDownloadConfig(const ScopedDownloadConfig&) = delete;
  ScopedDownloadConfig& operator=(const ScopedDownloadConfig&) = delete;

  // Bounds a test can wait out: every file may take `seconds` whatever its
  // size, and must average 1000 bytes a second over any second.
  static DownloadUtils::DownloadConfig quick(double seconds = 2) {
    auto config = DownloadUtils::DownloadConfig::defaultConfig;
    config.fileTimeAllowance = seconds;
    config.minimumFileRate = 0;
    config.minimumAverageRate = 1000;
    config.rateWindow = 1;
    return config;
  }

 private:
  DownloadUtils::DownloadConfig saved_ = DownloadUtils::configuration();
};

// A hub file sent past a download's bounds, and the reason the download
// fails with under ScopedDownloadConfig::quick(2).
struct PastTheBounds {
  const char* name;
  HubFault fault;
  std::string reason;
};

// A body without end, stopped at `limitBytes`, and a trickle without end,
// stopped by the time.
inline std::vector<PastTheBounds> pastTheBounds(std::uint64_t limitBytes) {
  return {{"without end", HubFault::endlessBody(),
           "the hub sent more than " + support::describe_limit(limitBytes) + ", the most the file may hold"},
          {"1500 bytes a second without end", HubFault::trickle(150, std::chrono::milliseconds(100)),
           "the hub took longer than 2 seconds to send the file"}};
}

}  // namespace vocalith::testsupport
