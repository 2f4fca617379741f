// A hot key whose grab succeeds when the test allows it; press() plays a
// counted press of the chord, hold() and release() the chord's key staying
// down (delivery waits for the release). Given a main queue, a release ends
// the waits kHotkeyFocusSettle later, as the real grab's does (unless the
// chord is held again by then); without one, at once.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "murmelo/seams/HotkeyService.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo::testing {

class FakeHotkeyService final : public HotkeyService {
 public:
  explicit FakeHotkeyService(MainQueue* queue = nullptr) : queue_(queue) {}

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

  bool isHeld() const override { return held; }

  void press() const {
    if (handler) handler();
  }

  void hold() { held = true; }
  void release() {
    held = false;
    auto released = std::exchange(waiting, {});
    if (!queue_) {
      for (auto& wait : released) wait();
      return;
    }
    queue_->postAfter(kHotkeyFocusSettle, [this, released = std::move(released)]() mutable {
      for (auto& wait : released) {
        if (held) {
          waiting.push_back(std::move(wait));
        } else {
          wait();
        }
      }
    });
  }

  bool grabSucceeds = true;
  bool held = false;
  int releaseWaits = 0;
  std::vector<std::function<void()>> waiting;
  bool installed = false;
  int startCalls = 0;
  int grabs = 0;
  std::function<void()> handler;

 private:
  MainQueue* queue_;
};

}  // namespace murmelo::testing
