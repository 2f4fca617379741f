// A recorder that "captures" the samples the test gives it, or fails to start.
#pragma once

#include <exception>
#include <vector>

#include "murmelo/seams/AudioRecorder.hpp"

namespace murmelo::testing {

class FakeAudioRecorder final : public AudioRecorder {
 public:
  std::vector<AudioInputDevice> availableInputDevices() override { return devices; }
  void start() override {
    ++starts;
    if (startError) std::rethrow_exception(startError);
    recording = true;
  }
  std::vector<float> stop() override {
    ++stops;
    recording = false;
    return std::exchange(samples, {});
  }

  std::vector<AudioInputDevice> devices;
  std::exception_ptr startError;  // thrown by every start while set
  std::vector<float> samples;     // handed over by the next stop
  bool recording = false;
  int starts = 0;
  int stops = 0;
};

}  // namespace murmelo::testing
