// A hot key whose grab succeeds when the test allows it; press() plays a
// counted press of the chord.
#pragma once

#include <functional>

#include "murmelo/seams/HotkeyService.hpp"

namespace murmelo::testing {

class FakeHotkeyService final : public HotkeyService {
 public:
  bool start() override {
    ++startCalls;
    if (!installed && grabSucceeds) {
      installed = true;
      ++grabs;
    }
    return installed;
  }
  bool isInstalled() const override { return installed; }
  void setToggleHandler(std::function<void()> onToggle) override { handler = std::move(onToggle); }

  void press() const {
    if (handler) handler();
  }

  bool grabSucceeds = true;
  bool installed = false;
  int startCalls = 0;
  int grabs = 0;
  std::function<void()> handler;
};

}  // namespace murmelo::testing
