// A recorder that "captures" the samples the test gives it, or fails to start.
#pragma once

#include <exception>
#include <utility>
#include <vector>

#include "murmelo/seams/AudioRecorder.hpp"

namespace murmelo::testing {

class FakeAudioRecorder final : public AudioRecorder {
 public:
  std::vector<AudioInputDevice> availableInputDevices() override { return devices; }
  // Starts at once (the handler is called before start returns), unless
  // `holdStarts` keeps each start pending until finishStart.
  void start(StartHandler started) override {
    ++starts;
    pending = std::move(started);
    if (!holdStarts) finishStart();
  }
  void finishStart() {
    auto started = std::exchange(pending, nullptr);
    if (!started) return;
    if (startError) {
      started(startError);
      return;
    }
    recording = true;
    started(nullptr);
  }
  std::vector<float> stop() override {
    ++stops;
    pending = nullptr;
    recording = false;
    return std::exchange(samples, {});
  }

  std::vector<AudioInputDevice> devices;
  std::exception_ptr startError;  // the failure of every start while set
  bool holdStarts = false;
  StartHandler pending;        // of a start that has not ended
  std::vector<float> samples;  // handed over by the next stop
  bool recording = false;
  int starts = 0;
  int stops = 0;
};

}  // namespace murmelo::testing
