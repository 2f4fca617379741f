// A hot key whose grab succeeds when the test allows it; press() plays a
// counted press of the chord, hold() and release() the chord's key staying
// down (delivery waits for the release).
#pragma once

#include <functional>
#include <utility>
#include <vector>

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
  void whenReleased(std::function<void()> released) override {
    ++releaseWaits;
    if (held) {
      waiting.push_back(std::move(released));
    } else {
      released();
    }
  }

  void press() const {
    if (handler) handler();
  }

  void hold() { held = true; }
  void release() {
    held = false;
    for (auto& released : std::exchange(waiting, {})) released();
  }

  bool grabSucceeds = true;
  bool held = false;
  int releaseWaits = 0;
  std::vector<std::function<void()>> waiting;
  bool installed = false;
  int startCalls = 0;
  int grabs = 0;
  std::function<void()> handler;
};

}  // namespace murmelo::testing
