// The capture backend of the sound server (the PulseAudio client library,
// which PipeWire's server also answers), on a threaded main loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "murmelo/platform/audio/CaptureBackend.hpp"

namespace murmelo::platform {

inline constexpr std::chrono::seconds kSoundServerBound{5};
// How long a stop that delivers waits for audio captured before it that the
// server has not handed over yet.
inline constexpr std::chrono::milliseconds kCaptureStopBound{500};

// Thread safe. One server connection, made on first use and made again when
// the server went away. Streams keep the connection alive. Each operation
// waits for the server at most kSoundServerBound in all, then throws
// soundServerNotAnswering (a stopped or hung server); the app calls them off
// its main thread.
class PulseCaptureBackend final : public CaptureBackend {
 public:
  explicit PulseCaptureBackend(std::string clientName = "Murmelo");
  ~PulseCaptureBackend() override;

  std::vector<AudioInputDevice> listInputDevices() override;
  std::unique_ptr<CaptureStream> open(const std::optional<AudioInputDevice>& device, std::size_t blockFrames,
                                      BlockHandler handler, EndHandler onEnd) override;
  Subscription watchSources(SourceHandler onSource) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace murmelo::platform
