// The records of live recognition over the batch recognizer: the sliding
// window's settings, one window's update, and the errors of the window and
// its session.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "vocalith/audio/AudioSource.hpp"
#include "vocalith/foundation/Error.hpp"
#include "vocalith/foundation/TokenTiming.hpp"

namespace vocalith {

// Seconds, at 16,000 samples per second. Each window is a centre chunk with
// left context before it and right context after it; windows advance by one
// chunk.
struct SlidingWindowAsrConfig {
  double chunkSeconds = 15.0;
  double hypothesisChunkSeconds = 2.0;  // carried along; no step reads it
  double leftContextSeconds = 10.0;
  double rightContextSeconds = 2.0;
  double minContextForConfirmation = 10.0;  // audio received below which nothing is confirmed
  double confirmationThreshold = 0.85;      // lowest window confidence that confirms it

  static constexpr std::int64_t kSampleRate = 16000;

  // The chunk and threshold given (in this order); hypothesis min(chunk ×
  // 0.5, 1.0), left 10, right 2, minimum context 10.
  static SlidingWindowAsrConfig withChunk(double chunkSeconds, double confirmationThreshold);
  // Chunk 15, hypothesis 2, left 10, right 2, minimum context 10, threshold 0.85.
  static const SlidingWindowAsrConfig& defaultConfig();
  // Chunk 11, hypothesis 1, left 2, right 2, minimum context 10, threshold
  // 0.8: every window after the first spans 15 s.
  static const SlidingWindowAsrConfig& shortLeftContext();

  // Seconds as samples, truncated toward zero (valid configurations only).
  static std::int64_t samples(double seconds);
  std::int64_t chunkSamples() const { return samples(chunkSeconds); }
  std::int64_t leftContextSamples() const { return samples(leftContextSeconds); }
  std::int64_t rightContextSamples() const { return samples(rightContextSeconds); }

  // Throws SlidingWindowAsrError.invalidConfiguration, naming the field, for
  // a value that is not finite or is negative, a chunk of less than one
  // sample, a left context under 2 s (where the recognizer resumes in each
  // window), or sample counts whose window arithmetic would overflow.
  void validate() const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

struct SlidingWindowTranscriptionUpdate {
  std::string text;  // the window's text (after vocabulary rescoring when that applied)
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<std::int64_t> tokenIds;     // the tokens this window added
  std::vector<TokenTiming> tokenTimings;  // one per added token, in seconds from the stream's start

  // The token text of each timing, in order.
  std::vector<std::string> tokens() const;
};

enum class SlidingWindowAsrErrorKind {
  streamAlreadyExists,
  audioBufferProcessingFailed,
  audioConversionFailed,
  modelProcessingFailed,
  invalidConfiguration,
  modelsNotLoaded,
  bufferOverflow,
};

class SlidingWindowAsrError : public ErrorInfo<SlidingWindowAsrError, SlidingWindowAsrErrorKind> {
 public:
  static SlidingWindowAsrError streamAlreadyExists(AudioSource source) {
    return make(Kind::streamAlreadyExists, [&](SlidingWindowAsrError& e) { e.source_ = source; });
  }
  // `underlying`: the caught error (std::current_exception()).
  static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying) {
    return make(Kind::audioBufferProcessingFailed,
                [&](SlidingWindowAsrError& e) { e.underlying_ = std::move(underlying); });
  }
  static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying) {
    return make(Kind::audioConversionFailed, [&](SlidingWindowAsrError& e) { e.underlying_ = std::move(underlying); });
  }
  static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying) {
    return make(Kind::modelProcessingFailed, [&](SlidingWindowAsrError& e) { e.underlying_ = std::move(underlying); });
  }
  static SlidingWindowAsrError invalidConfiguration(std::string message) {
    return make(Kind::invalidConfiguration, [&](SlidingWindowAsrError& e) { e.message_ = std::move(message); });
  }
  static SlidingWindowAsrError modelsNotLoaded() { return make(Kind::modelsNotLoaded); }
  static SlidingWindowAsrError bufferOverflow() { return make(Kind::bufferOverflow); }

  AudioSource source() const { return source_; }                        // streamAlreadyExists
  const std::exception_ptr& underlying() const { return underlying_; }  // the three failures
  const std::string& message() const { return message_; }               // invalidConfiguration
  std::string describe() const;
  // The case name with its payload, as in log lines: "modelProcessingFailed(…)".
  std::string debugDescription() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;

  AudioSource source_ = AudioSource::microphone;
  std::exception_ptr underlying_;
  std::string message_;
};

// "microphone", "system".
const char* audioSourceName(AudioSource source);

}  // namespace vocalith
