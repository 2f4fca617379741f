// A workspace whose frontmost application the test sets.
#pragma once

#include "murmelo/seams/Workspace.hpp"

namespace murmelo::testing {

// Reports whichever application the test last put in front, and an empty optional until it has set
// one. The app's own ID is filled in from the start; a test may replace or clear it.
class FakeWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmostApplication() const override { return frontmost; }
  std::optional<std::string> ownBundleID() const override { return ownID; }

  void bringToFront(std::string bundleID, std::int64_t processID) {
    frontmost = RunningApplication{bundleID, processID};
  }

  std::optional<RunningApplication> frontmost;
  std::optional<std::string> ownID = "murmelo";
};

}  // namespace murmelo::testing
