// Shared by the live-recognition tests: the batch recognizer's fixture set
// (written and loaded once per program), audio scenes of fixture words placed
// at chosen times, buffers of several formats, and waits with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "AsrFixture.hpp"
#include "download/HubFixture.hpp"
#include "support/ScratchFolder.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/audio/AudioFormat.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/streaming/SlidingWindowAsrManager.hpp"

namespace vocalith::livetest {

namespace asrfx = vocalith::asrfixture;
using namespace std::chrono_literals;

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kFrame = 1280;

// A folder for this program, removed at exit.
inline const std::filesystem::path& scratchRoot() { return testsupport::scratchFolder("live-test"); }

inline const std::filesystem::path& batchSet() {
  static const std::filesystem::path folder = [] {
    const auto f = scratchRoot() / "models" / "parakeet-tdt-0.6b-v3";
    asrfx::writeModelSet(f);
    return f;
  }();
  return folder;
}

inline const AsrModels& batchModels() {
  static const AsrModels models = AsrModels::load(batchSet(), AsrModels::defaultConfiguration(), AsrModelVersion::v3);
  return models;
}

// Samples of silence with fixture tones placed on the encoder-frame grid.
class Scene {
 public:
  explicit Scene(double seconds) : samples_(static_cast<std::size_t>(seconds * kRate), 0.0f) {}
  // Batch word `word` (tone 400 + 200·word Hz, two frames) at `seconds`
  // (rounded down to a frame); also used for tones the batch set ignores.
  Scene& tone(std::size_t toneIndex, double seconds, std::int64_t frames = asrfx::kToneFrames) {
    return toneAt(toneIndex, static_cast<std::int64_t>(seconds * kRate) / kFrame * kFrame, frames);
  }
  // The tone from exactly sample `begin` on.
  Scene& toneAt(std::size_t toneIndex, std::int64_t begin, std::int64_t frames = asrfx::kToneFrames) {
    const double w = 2 * std::numbers::pi * (400.0 + 200.0 * static_cast<double>(toneIndex)) / kRate;
    for (std::int64_t n = 0; n < frames * kFrame && begin + n < static_cast<std::int64_t>(samples_.size()); ++n) {
      samples_[static_cast<std::size_t>(begin + n)] =
          static_cast<float>(asrfx::kDefaultAmplitude * std::sin(w * static_cast<double>(n)));
    }
    return *this;
  }
  Scene& word(std::size_t index, double seconds) {
    text_ += (text_.empty() ? "" : " ") + asrfx::pieces()[index].substr(3);
    return tone(index, seconds);
  }
  const std::vector<float>& samples() const { return samples_; }
  // The words as the recognizer writes them (word pieces only).
  const std::string& text() const { return text_; }

 private:
  std::vector<float> samples_;
  std::string text_;
};

// A buffer of 16 kHz mono floats, or of another format: the samples
// resampled by linear interpolation and copied to every channel.
struct SourceFormat {
  const char* label;
  AudioCommonFormat common;
  double rate;
  std::uint32_t channels;
  bool interleaved;
};

inline AudioPcmBuffer makeBuffer(std::span<const float> samples,
                                 const SourceFormat& f = {"16 kHz mono float", AudioCommonFormat::pcmFormatFloat32,
                                                          16000, 1, false}) {
  const auto format = AudioFormat::make(f.common, f.rate, f.channels, f.interleaved);
  const double ratio = f.rate / kRate;
  const auto frames = static_cast<std::uint32_t>(std::llround(static_cast<double>(samples.size()) * ratio));
  AudioPcmBuffer buffer(*format, frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double at = static_cast<double>(i) / ratio;
    const auto lo = std::min(static_cast<std::size_t>(at), samples.size() - 1);
    const auto hi = std::min(lo + 1, samples.size() - 1);
    const double t = at - static_cast<double>(lo);
    const float v = static_cast<float>((1 - t) * samples[lo] + t * samples[hi]);
    for (std::uint32_t c = 0; c < f.channels; ++c) {
      const std::uint32_t channelBuffer = f.interleaved ? 0 : c;
      const std::uint32_t index = f.interleaved ? i * f.channels + c : i;
      if (f.common == AudioCommonFormat::pcmFormatInt16) {
        buffer.int16ChannelData(channelBuffer)[index] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
      } else {
        buffer.floatChannelData(channelBuffer)[index] = v;
      }
    }
  }
  return buffer;
}

// Feeds the samples in buffers of `bufferSamples` (16 kHz samples each).
inline void feed(SlidingWindowAsrManager& manager, std::span<const float> samples, std::int64_t bufferSamples,
                 const SourceFormat* format = nullptr) {
  for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(bufferSamples)) {
    const auto piece =
        samples.subspan(at, std::min<std::size_t>(static_cast<std::size_t>(bufferSamples), samples.size() - at));
    manager.streamAudio(format ? makeBuffer(piece, *format) : makeBuffer(piece));
  }
}

// Waits until `done` holds, at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The next update, or a failure after `limit`.
inline SlidingWindowTranscriptionUpdate nextUpdate(const AsyncStream<SlidingWindowTranscriptionUpdate>& updates,
                                                   std::chrono::milliseconds limit = 20s) {
  if (!updates.waitFor(limit)) throw std::runtime_error("no update in time");
  auto update = updates.next();
  if (!update) throw std::runtime_error("the update stream ended");
  return *update;
}

// A hub and a models cache for the tests that download: $REGISTRY_URL and
// $XDG_DATA_HOME point at this test's folder.
class LiveHubTest : public testsupport::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    data_ = std::make_unique<testsupport::ScopedEnvironment>("XDG_DATA_HOME", (root_ / "data").string());
  }
  void TearDown() override {
    data_.reset();
    HubFixture::TearDown();
  }
  std::unique_ptr<testsupport::ScopedEnvironment> data_;
};

}  // namespace vocalith::livetest
