// Finds the terms of a custom vocabulary in 16 kHz mono audio: the CTC models
// turn the audio into per-frame log-probabilities (natural logarithms, one row
// per frame, the blank in column `blankId`), and each term's token sequence is
// aligned with them.
//
// The spotter is an immutable value: it keeps no state between calls and may
// be used from several threads at once. Its calls wait for the model
// predictions one at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/MultiArray.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace vocalith {

// Rows of log-probabilities: one per frame, one column per vocabulary id.
using LogProbMatrix = std::vector<std::vector<float>>;

// What a diagnostic run or an experiment may change in a keyword spotter; the
// defaults are what every spotter of the system uses.
struct CtcKeywordSpotterTuning {
  bool debugMode = false;    // debug-level diagnostics
  float temperature = 1.0f;  // the CTC scores are divided by it before the log-softmax
  float blankBias = 0.0f;    // subtracted from the blank column after the log-softmax
};

class CtcKeywordSpotter {
 public:
  struct CtcLogProbResult {
    LogProbMatrix logProbs;
    double frameDuration = 0;  // seconds per row
    std::int64_t totalFrames = 0;
    std::int64_t audioSamplesUsed = 0;
  };

  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;  // alignment log-probability per scored token
    std::int64_t totalFrames = 0;
    std::int64_t startFrame = 0;  // row of the first token
    std::int64_t endFrame = 0;    // one past the row of the last token
    double startTime = 0;         // seconds from the start of the analysed audio
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    LogProbMatrix logProbs;
    double frameDuration = 0;
    std::int64_t totalFrames = 0;
  };

  // A term's best alignment in a range of rows.
  struct WindowScore {
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    float score = 0;
    bool operator==(const WindowScore&) const = default;
  };

  using Tuning = CtcKeywordSpotterTuning;

  // `blankId`: callers pass the number of entries of models.vocabulary.
  CtcKeywordSpotter(CtcModels models, std::int64_t blankId, Tuning tuning = {});

  const AppLogger& logger() const { return logger_; }
  const CtcModels& models() const { return models_; }
  std::int64_t blankId() const { return blankId_; }
  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t maxModelSamples() const { return maxModelSamples_; }
  std::int64_t chunkOverlapSamples() const { return chunkOverlapSamples_; }
  bool debugMode() const { return tuning_.debugMode; }
  float temperature() const { return tuning_.temperature; }
  float blankBias() const { return tuning_.blankBias; }

  // The audio through the models (in overlapping windows when it is longer
  // than one), then every long enough term aligned. `minScore` absent: −15
  // for every term; given: lowered by one for every token beyond the third.
  // Throws ASRError (processingFailed) and the runtime's errors.
  SpotKeywordsResult spotKeywords(std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
                                  std::optional<float> minScore = std::nullopt) const;
  // The same term loop over a matrix the caller already has. Never throws.
  SpotKeywordsResult spotKeywords(const LogProbMatrix& logProbs, double frameDuration,
                                  const CustomVocabularyContext& customVocabulary,
                                  std::optional<float> minScore = std::nullopt) const;

  // Overlapping windows of maxModelSamples, their rows averaged where they overlap.
  CtcLogProbResult computeLogProbs(std::span<const float> samples) const;
  // One model window over the first maxModelSamples samples.
  CtcLogProbResult computeWindowLogProbs(std::span<const float> samples) const;

  // The best alignment of `tokenIds` within rows [startFrame, endFrame);
  // (lo, lo, −infinity) when none fits.
  static WindowScore windowAlignmentScore(const LogProbMatrix& logProbs, std::span<const std::int64_t> tokenIds,
                                          std::int64_t startFrame, std::int64_t endFrame);

  // The row post-processing applied to every row; an empty row stays empty.
  static LogProbMatrix applyLogSoftmax(const LogProbMatrix& logits, std::int64_t blankId, float temperature,
                                       float blankBias);

  // --- building blocks, public for tools and tests ---------------------------

  // A placed run of a term: score, first row, one past the last row.
  struct Candidate {
    float score = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    bool operator==(const Candidate&) const = default;
  };

  // The alignment tables over T ≥ 1 rows and N ≥ 1 ids, each (T + 1) × (N + 1).
  struct AlignmentTables {
    std::vector<std::vector<float>> score;
    std::vector<std::vector<std::int64_t>> start;
    std::vector<std::vector<std::int64_t>> end;
  };
  static AlignmentTables alignmentTables(const LogProbMatrix& logProbs, std::span<const std::int64_t> tokenIds,
                                         std::int64_t rowBegin = 0, std::int64_t rowEnd = -1);

  // Ids other than the wildcard −1.
  static std::int64_t scoredTokenCount(std::span<const std::int64_t> tokenIds);
  // The term's places at or above the threshold, merged where they overlap.
  static std::vector<Candidate> findDetections(const LogProbMatrix& logProbs, std::span<const std::int64_t> tokenIds,
                                               float threshold);
  // Stable, by startFrame.
  static std::vector<Candidate> sortByStartFrame(std::vector<Candidate> candidates);
  // Overlapping neighbours (in startFrame order) become one.
  static std::vector<Candidate> mergeOverlapping(const std::vector<Candidate>& sortedCandidates);

  // The sample ranges [begin, end) of the model windows over `sampleCount` samples.
  std::vector<std::pair<std::int64_t, std::int64_t>> windowRanges(std::int64_t sampleCount) const;
  // How many of `rows` rows cover `sampleCount` samples of a model window.
  std::int64_t validFrameCount(std::int64_t rows, std::int64_t sampleCount) const;
  // Window results joined, rows averaged over the overlap.
  CtcLogProbResult mergeWindows(const std::vector<CtcLogProbResult>& windows, std::int64_t sampleCount) const;
  // The CTC head's output as log-probability rows ([1, T, V] or [1, V, 1, T]).
  LogProbMatrix extractLogProbs(const mlrt::MultiArray& output) const;

  // The lowest finite single-precision value: a table cell no alignment reaches.
  static constexpr float unreachable = std::numeric_limits<float>::lowest();

 private:
  mlrt::MultiArrayPtr makeAudioInput(std::span<const float> samples, std::int64_t count) const;
  mlrt::FeatureProviderPtr makeMelInput(const mlrt::MultiArrayPtr& audio, std::int64_t count) const;
  mlrt::FeatureProviderPtr makeEncoderInput(const mlrt::MultiArrayPtr& features,
                                            std::optional<std::int64_t> melLength) const;
  LogProbMatrix trimToValidFrames(LogProbMatrix rows, std::int64_t sampleCount) const;
  void logAudioInput(std::span<const float> samples, std::int64_t count) const;

  AppLogger logger_;
  CtcModels models_;
  std::int64_t blankId_;
  std::int64_t sampleRate_ = 16000;
  std::int64_t maxModelSamples_ = 240000;     // 15 s: the fixed input of one model window
  std::int64_t chunkOverlapSamples_ = 32000;  // 2 s between consecutive windows
  Tuning tuning_;
};

}  // namespace vocalith
