// Decoders from CTC log-probabilities (one row per frame, one column per
// token id) to text: a prefix beam search that can add a word bigram model at
// word boundaries, and a greedy decoder. Pieces mark word starts with "▁"
// (U+2581). The functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mlrt/MultiArray.hpp"
#include "vocalith/vocabulary/ARPALanguageModel.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"

namespace vocalith {

// One hypothesis of the beam search.
struct CtcBeam {
  std::vector<std::int64_t> prefix;     // emitted ids, repeats collapsed, blanks removed
  float pBlank = 0;                     // log-probability of its alignments that end in a blank
  float pNonBlank = 0;                  // of those that end in its last token
  float lmScore = 0;                    // the language-model terms added so far
  std::vector<std::string> wordPieces;  // pieces of the word being built (with a model only)
  std::optional<std::string> prevWord;  // the last completed word

  float total() const;  // log-sum-exp of pBlank and pNonBlank
  float score() const { return total() + lmScore; }
};

// log(e^a + e^b) in single precision; −∞ leaves the other value.
float logSumExp(float a, float b);

// The pieces of the ids (ids without an entry skipped), "▁" as spaces,
// spaces and tabs trimmed at both ends.
std::string tokensToText(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary);

// Rows are as wide as the first one; missing values of a narrower row count
// as −∞. A negative beam width or candidate count acts as 0. `languageModel`
// may be null.
std::string ctcPrefixBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, std::int64_t beamWidth, std::int64_t blankId,
                                std::int64_t topK, float lmWeight, float wordBonus);
// The beams left after the last frame (end-of-text language-model terms
// added), best first: what ctcPrefixBeamSearch chooses from.
std::vector<CtcBeam> ctcPrefixBeams(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                                    const ARPALanguageModel* languageModel, std::int64_t beamWidth,
                                    std::int64_t blankId, std::int64_t topK, float lmWeight, float wordBonus);
// The same from a [1, T, V] array of log-probabilities (float32; other
// element types are converted). An array of another rank gives "".
std::string ctcPrefixBeamSearch(const mlrt::MultiArray& logits, const CtcVocabulary& vocabulary,
                                const ARPALanguageModel* languageModel, std::int64_t beamWidth, std::int64_t blankId,
                                std::int64_t topK, float lmWeight, float wordBonus);

// The best id of every frame, repeats collapsed and blanks removed.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);
std::string ctcGreedyDecode(const mlrt::MultiArray& logits, const CtcVocabulary& vocabulary, std::int64_t blankId);

}  // namespace vocalith
