// A streaming use of the Qwen3 recognizer, which only transcribes whole
// recordings: the caller appends 16 kHz mono samples as they arrive; once the
// window holds enough audio and enough has arrived since the last update, the
// whole window (capped at its newest maxAudioSeconds) is transcribed again and
// the new transcript replaces the previous one. finish() gives the final
// transcript and empties the manager for a new stream.
//
// Logs go to the process log under "Vocalith" / "Qwen3StreamingManager".
//
// Thread safety: a manager serialises its calls (one at a time, callers
// wait, also while a transcription runs). The recognizer may be shared with
// other users; it serialises its own calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vocalith/recognizers/Qwen3AsrConfig.hpp"

namespace vocalith {

class Qwen3AsrManager;

struct Qwen3StreamingConfig {
  double minAudioSeconds = 1.0;                      // the window must hold at least this much before it is transcribed
  double chunkSeconds = 2.0;                         // at least this much new audio since the last update
  double maxAudioSeconds = 30.0;                     // the window keeps at most this much, the newest
  std::optional<Qwen3AsrConfig::Language> language;  // none: the model chooses

  // 1, 2 and 30 seconds, no language.
  static Qwen3StreamingConfig defaultConfig() { return {}; }
  bool operator==(const Qwen3StreamingConfig&) const = default;
};

struct Qwen3StreamingResult {
  std::string transcript;    // of the whole window
  double audioDuration = 0;  // seconds in the window that was transcribed
  bool isFinal = false;      // only the result of finish()
  bool operator==(const Qwen3StreamingResult&) const = default;
};

class Qwen3StreamingManager {
 public:
  // The recognizer's models must be loaded by the caller. Throws
  // std::invalid_argument for a configuration refused by updateConfig.
  explicit Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                                 Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());
  Qwen3StreamingManager(const Qwen3StreamingManager&) = delete;
  Qwen3StreamingManager& operator=(const Qwen3StreamingManager&) = delete;

  // Replaces the configuration; the window and the transcript stay. Throws
  // std::invalid_argument for a value that is not finite, a maxAudioSeconds
  // that is not positive, or second counts whose samples do not fit a
  // 64-bit integer.
  void updateConfig(const Qwen3StreamingConfig& config);
  Qwen3StreamingConfig config();
  // Ends a stream without a result.
  void reset();
  // Appends samples; the result of the update when one ran. A failed update
  // keeps the samples, and the next append that qualifies tries again.
  // Throws the recognizer's errors.
  std::optional<Qwen3StreamingResult> appendAudio(std::span<const float> samples);
  // Transcribes what arrived since the last update (the newest
  // maxAudioSeconds of it) when the window is long enough, returns the final
  // result and empties the manager. A failure changes nothing.
  Qwen3StreamingResult finish();
  std::string currentTranscript();
  // Seconds of audio in the window.
  double bufferedDuration();
  // Seconds since the epoch of the last successful update; 0 before it.
  double lastTranscribeTime();

 private:
  std::string transcribeWindow(std::span<const float> window);
  void resetLocked();

  std::shared_ptr<Qwen3AsrManager> asrManager_;
  Qwen3StreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::string lastTranscript_;
  double lastTranscribeTime_ = 0;
  std::int64_t samplesSinceLastTranscribe_ = 0;
  std::mutex mutex_;
};

}  // namespace vocalith
