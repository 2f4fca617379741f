/*
 * Builds and checks the settings for sliding-window recognition and words its errors. Settings are
 * held in seconds and counted in samples, so validate tests both forms: first the raw numbers,
 * then the limits that depend on whole samples. The factory methods do not call validate
 * themselves.
 */
#include "vocalith/streaming/SlidingWindowAsrTypes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vocalith/foundation/ErrorDescription.hpp"

namespace vocalith {

// The second value is half the chunk, capped at 1.0: a 1.5 second chunk gives 0.75, an 11 second
// chunk gives 1.0. The values are matched by position and are all doubles, so a swapped pair would
// still compile.
SlidingWindowAsrConfig SlidingWindowAsrConfig::withChunk(double chunkSeconds, double confirmationThreshold) {
  return SlidingWindowAsrConfig{chunkSeconds,         std::min(chunkSeconds * 0.5, 1.0), 10.0, 2.0, 10.0,
                                confirmationThreshold};
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference.
  static const SlidingWindowAsrConfig config{15.0, 2.0, 10.0, 2.0, 10.0, 0.85};
  return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::shortLeftContext() {
  static const SlidingWindowAsrConfig config{11.0, 1.0, 2.0, 2.0, 10.0, 0.8};
  return config;
}

// The cast drops any fraction of a sample, so a duration shorter than one sample becomes 0. It is
// defined only while the product fits in 64 bits.
std::int64_t SlidingWindowAsrConfig::samples(double seconds) {
  return static_cast<std::int64_t>(seconds * static_cast<double>(kSampleRate));
}

// The order of the checks matters: finite, then not negative, then small enough, and only then the
// checks on integer sample counts.
void SlidingWindowAsrConfig::validate() const {
  const std::pair<const char*, double> fields[] = {
      {"chunkSeconds", chunkSeconds},
      {"hypothesisChunkSeconds", hypothesisChunkSeconds},
      {"leftContextSeconds", leftContextSeconds},
      {"rightContextSeconds", rightContextSeconds},
      {"minContextForConfirmation", minContextForConfirmation},
      {"confirmationThreshold", confirmationThreshold},
  };
  for (const auto& [name, value] : fields) {
    // This has to come before the sign test, because NaN < 0 is false and a NaN would slip through
    // it.
    if (!std::isfinite(value)) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " is not a finite number");
    }
    if (value < 0) throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " is negative");
  }
  // Every window position is a sum of a few of these counts: keep each far
  // below the 64-bit limit so that no sum of them overflows.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 8);
  // The indexes pick chunk, left and right context out of the array above, so reordering that
  // array changes what is checked. The comparison is made in double because casting a value that
  // is out of range to an integer is undefined.
  for (const auto& [name, value] : {fields[0], fields[2], fields[3]}) {
    if (value * static_cast<double>(kSampleRate) >= kLimit) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " is too long to count in samples");
    }
  }
  // Catches a zero chunk, which passes the sign test, and a positive one that truncates to no
  // samples.
  if (chunkSamples() < 1) {
    throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds must hold at least one sample");
  }
  // The batch recognizer resumes its decoding two seconds into each window
  // after the first; with less left context it would skip the start of the
  // window's centre.
  if (leftContextSamples() < 2 * kSampleRate) {
    throw SlidingWindowAsrError::invalidConfiguration("leftContextSeconds must be at least 2 seconds");
  }
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
  std::vector<std::string> out;
  out.reserve(tokenTimings.size());
  for (const TokenTiming& timing : tokenTimings) out.push_back(timing.token);
  return out;
}

// Any value other than microphone is named "system", so a new source needs a case of its own here.
const char* audioSourceName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

// Each kind reads only its own payload: source_ for an existing stream, underlying_ for the three
// processing failures, message_ for a bad configuration. There is no default label; the empty
// string covers a value outside the listed kinds.
std::string SlidingWindowAsrError::describe() const {
  switch (kind()) {
    case Kind::streamAlreadyExists:
      return std::string("A stream already exists for source: ") + audioSourceName(source_);
    case Kind::audioBufferProcessingFailed: return "Audio buffer processing failed: " + errorDescription(underlying_);
    case Kind::audioConversionFailed: return "Audio conversion failed: " + errorDescription(underlying_);
    case Kind::modelProcessingFailed: return "Model processing failed: " + errorDescription(underlying_);
    case Kind::invalidConfiguration: return "Invalid configuration: " + message_;
    case Kind::modelsNotLoaded: return "ASR models have not been loaded";
    case Kind::bufferOverflow: return "Audio buffer overflow occurred";
  }
  return {};
}

// Gives the case name with its payload in brackets, for logs rather than users. The configuration
// message is quoted but not escaped.
std::string SlidingWindowAsrError::debugDescription() const {
  switch (kind()) {
    case Kind::streamAlreadyExists: return std::string("streamAlreadyExists(") + audioSourceName(source_) + ")";
    case Kind::audioBufferProcessingFailed: return "audioBufferProcessingFailed(" + errorDescription(underlying_) + ")";
    case Kind::audioConversionFailed: return "audioConversionFailed(" + errorDescription(underlying_) + ")";
    case Kind::modelProcessingFailed: return "modelProcessingFailed(" + errorDescription(underlying_) + ")";
    case Kind::invalidConfiguration: return "invalidConfiguration(\"" + message_ + "\")";
    case Kind::modelsNotLoaded: return "modelsNotLoaded";
    case Kind::bufferOverflow: return "bufferOverflow";
  }
  return {};
}

}  // namespace vocalith
