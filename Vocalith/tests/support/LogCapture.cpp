/*
 * Points the process-wide log at a fresh folder with every level from 0 to 4 enabled, and reads
 * entries back from a start time that reset() moves forward. The configuration is global, so the
 * destructor puts the default one back.
 */
#include "support/LogCapture.hpp"

#include <unistd.h>

#include <atomic>

namespace vocalith::testsupport {

LogCapture::LogCapture() {
  static std::atomic<int> counter{0};
  // The process id separates parallel test processes, the counter captures within one.
  directory_ = std::filesystem::temp_directory_path() /
               ("vocalith-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(directory_);
  unilog::Config config;
  config.directory = directory_;
  config.journal = false;
  unilog::configure(config);
  for (int level = 0; level < 5; ++level) unilog::setLevelEnabled(static_cast<unilog::Level>(level), true);
  since_ = unilog::Clock::now();
}

LogCapture::~LogCapture() {
  // Logging leaves the folder before the folder is deleted.
  unilog::configure(unilog::defaultConfig());
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::vector<unilog::Entry> LogCapture::entries(std::string_view category) const {
  std::vector<unilog::Entry> out;
  for (auto& e : unilog::readProcessEntries(since_)) {
    if (category.empty() || e.category == category) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view category) const {
  std::vector<std::string> out;
  for (auto& e : entries(category)) out.push_back(std::move(e.message));
  return out;
}

void LogCapture::reset() { since_ = unilog::Clock::now(); }

}  // namespace vocalith::testsupport
