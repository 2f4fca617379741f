// The tuning constants of vocabulary boosting in one place, and the settings
// that depend on how many terms a vocabulary holds.
#pragma once

#include <cstdint>

namespace vocalith {

struct ContextBiasingConstants {
  ContextBiasingConstants() = delete;

  // The similarity floor and boost weight of one size class of vocabularies.
  struct VocabSizeConfig {
    float minSimilarity = 0;
    float cbw = 0;  // the boost weight handed to the rescorer
    bool operator==(const VocabSizeConfig&) const = default;
  };

  // A token id that matches any frame at no cost in the keyword spotter's alignment.
  static constexpr std::int64_t wildcardTokenId = -1;
  // The keyword spotter's threshold when the caller gives none.
  static constexpr float defaultSpotterMinScore = -15.0f;
  // Thresholds of a vocabulary that does not set them.
  static constexpr float defaultMinCtcScore = -12.0f;
  static constexpr float defaultAlpha = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  // A word shorter than this share of the term (and at most shortWordMaxLength
  // characters long) needs shortWordMinSimilarity.
  static constexpr float shortWordLengthRatio = 0.75f;
  static constexpr float shortWordMinSimilarity = 0.8f;
  // The similarity a transcript span holding a stopword needs.
  static constexpr float stopwordMinSimilarity = 0.85f;
  // What the sliding window uses when it holds no size class.
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultRescoreMinSimilarity = 0.5f;
  // Seconds of audio around a span that the rescorer also aligns.
  static constexpr double rescoreTimeMarginSeconds = 0.5;
  // A vocabulary of at most this many terms is small.
  static constexpr std::int64_t smallVocabularyTermLimit = 10;
  static constexpr std::int64_t defaultMinTermLength = 3;
  static constexpr std::int64_t shortWordMaxLength = 4;

  // (0.5, 3.0) for a small vocabulary, (0.6, 2.5) for a larger one.
  static VocabSizeConfig vocabSizeConfig(std::int64_t termCount);
};

}  // namespace vocalith
