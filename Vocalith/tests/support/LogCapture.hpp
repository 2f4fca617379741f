// Sends the process log to a private folder while it lives, and reads back
// the messages written since it was made.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "unilog/Log.hpp"

namespace vocalith::testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages of one category (every category when empty), oldest first.
  std::vector<std::string> messages(std::string_view category = {}) const;
  std::vector<unilog::Entry> entries(std::string_view category = {}) const;
  // Forgets what was written so far.
  void reset();

 private:
  std::filesystem::path directory_;
  unilog::Clock::time_point since_;
};

}  // namespace vocalith::testsupport
