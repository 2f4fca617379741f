// Records the application policy's calls.
#pragma once

#include "murmelo/seams/ApplicationPolicy.hpp"

namespace murmelo::testing {

class FakeApplicationPolicy final : public ApplicationPolicy {
 public:
  void makeAccessory() override { accessory = true; }
  void terminate() override { ++terminations; }
  bool accessory = false;
  int terminations = 0;
};

}  // namespace murmelo::testing
