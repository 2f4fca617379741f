// A window of this process's own on a connection of its own, that asks for a
// selection in a target as an application does when it pastes, and keeps
// the answers it got. (No Xlib here: its macros break Qt's headers.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace murmelo::platform::testing {

class SelectionRequestor {
 public:
  SelectionRequestor();
  ~SelectionRequestor();
  SelectionRequestor(const SelectionRequestor&) = delete;
  SelectionRequestor& operator=(const SelectionRequestor&) = delete;

  std::uint32_t window() const { return static_cast<std::uint32_t>(window_); }
  // Asks, into the property MURMELO_TEST of its window.
  void ask(const std::string& selection, const std::string& target);
  // The answers so far: their bytes, "<none>" for a refusal.
  const std::vector<std::string>& answers();

 private:
  _XDisplay* display_;
  unsigned long window_ = 0;
  std::vector<std::string> answers_;
};

}  // namespace murmelo::platform::testing
