// The pipeline the two CTC-only recognizers share: one fixed window of audio
// through a preprocessor, an encoder and a CTC head, and greedy CTC decoding
// of the head's logits into text. CtcJaManager and CtcZhCnManager give it
// their models and the feature names of their first two models.
//
// A recognizer transcribes one window of `maxAudioSamples` samples: shorter
// audio is padded with zeros, longer audio is cut to its first window.
//
// Thread safety: a recognizer serialises its calls (one at a time, callers
// wait); it keeps no state between transcriptions. The models are shared and
// immutable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/MultiArray.hpp"
#include "vocalith/asr/AsrModels.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class CtcRecognizer {
 public:
  // The feature names of the preprocessor and the encoder.
  struct FeatureNames {
    const char* lengthInput;          // the preprocessor's meaningful-length input
    const char* melOutput;            // the preprocessor's mel features
    const char* melLengthOutput;      // the preprocessor's mel length
    const char* encoderMelInput;      // the encoder's input for the mel features
    const char* encoderLengthInput;   // the encoder's input for the mel length
    const char* missingPreprocessor;  // the text of a missing preprocessor output
  };

  virtual ~CtcRecognizer() = default;
  CtcRecognizer(const CtcRecognizer&) = delete;
  CtcRecognizer& operator=(const CtcRecognizer&) = delete;

  std::int64_t maxAudioSamples() const { return maxAudioSamples_; }
  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t blankId() const { return blankId_; }
  const AsrVocabulary& vocabulary() const { return vocabulary_; }

  // 16 kHz mono samples; `actualLength` (default: the number of samples) is
  // the meaningful part, given to the preprocessor capped at the window.
  // Throws ASRError.processingFailed for a missing model output and the
  // runtime's errors.
  std::string transcribe(std::span<const float> samples, std::optional<std::int64_t> actualLength = std::nullopt);
  // The file converted to mono at sampleRate(), then transcribed.
  std::string transcribe(const std::filesystem::path& url);

  // The steps of transcribe(): the preprocessor on exactly one window (its
  // first maxAudioSamples samples; missing ones read as zeros) with the
  // length capped at the window, giving the mel features and mel length...
  std::pair<mlrt::MultiArrayPtr, mlrt::MultiArrayPtr> runPreprocessor(std::span<const float> samples,
                                                                      std::int64_t actualLength);
  // ... the encoder output ...
  mlrt::MultiArrayPtr runEncoder(const mlrt::MultiArrayPtr& mel, const mlrt::MultiArrayPtr& melLength);
  // ... the logits [1, T, V] ...
  mlrt::MultiArrayPtr runCtcDecoder(const mlrt::MultiArrayPtr& encoderOutput);
  // ... and their text: per frame the highest logit (the lowest id on a tie,
  // never a NaN, id 0 when none is greater than -infinity), emitted when it is
  // not the blank and differs from the previous frame's best id; pieces
  // joined, U+2581 as a space, white space trimmed at both ends.
  std::string greedyCtcDecode(const mlrt::MultiArray& logits) const;

  // The best id of every frame of [1, T, V] logits, in order (rule above).
  static std::vector<std::int64_t> bestIds(const mlrt::MultiArray& logits);
  // Exactly `count` samples: the first ones, followed by zeros when too few.
  static std::vector<float> padOrTruncate(std::span<const float> samples, std::int64_t count);

 protected:
  // Throws std::invalid_argument when the window or the rate is not positive.
  CtcRecognizer(std::shared_ptr<mlrt::Model> preprocessor, std::shared_ptr<mlrt::Model> encoder,
                std::shared_ptr<mlrt::Model> decoder, AsrVocabulary vocabulary, std::int64_t blankId,
                FeatureNames names, std::int64_t maxAudioSamples, std::int64_t sampleRate);

 private:
  std::string transcribeLocked(std::span<const float> samples, std::optional<std::int64_t> actualLength);
  std::pair<mlrt::MultiArrayPtr, mlrt::MultiArrayPtr> preprocess(std::span<const float> samples,
                                                                 std::int64_t actualLength);
  mlrt::MultiArrayPtr encode(const mlrt::MultiArrayPtr& mel, const mlrt::MultiArrayPtr& melLength);
  mlrt::MultiArrayPtr decode(const mlrt::MultiArrayPtr& encoderOutput);

  std::shared_ptr<mlrt::Model> preprocessor_;
  std::shared_ptr<mlrt::Model> encoder_;
  std::shared_ptr<mlrt::Model> decoder_;
  AsrVocabulary vocabulary_;
  std::int64_t blankId_;
  FeatureNames names_;
  std::int64_t maxAudioSamples_;
  std::int64_t sampleRate_;
  mlrt::MultiArrayPtr window_;     // the preprocessor's audio input, reused
  std::size_t windowWritten_ = 0;  // samples of the last window that may be non-zero
  std::mutex mutex_;
};

}  // namespace vocalith
