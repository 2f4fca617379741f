// Corrects a recognised transcript chunk after the fact: a word, or a run of
// up to four words, becomes a vocabulary term when the words are spelled
// close enough to one of the term's forms and the audio supports the term
// better than the words. The audio test aligns the keyword spotter's
// log-probabilities with the term's CTC tokens and with the tokenised words
// inside the words' time window plus a margin; the term's score plus a bonus
// (the context-biasing weight `cbw`) must beat the words' score.
//
// A rescorer is an immutable value: rescoring keeps nothing between calls,
// does no I/O and never fails. Distinct rescorers, and one rescorer from
// several threads, may be used at once; the shared stopword set is built once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/TokenTiming.hpp"
#include "vocalith/vocabulary/BKTree.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace vocalith {

// The rescorer's adaptive weighting: terms with more tokens than the
// reference get a larger bonus.
struct VocabularyRescorerConfig {
  bool useAdaptiveThresholds = true;
  std::int64_t referenceTokenCount = 3;
  bool operator==(const VocabularyRescorerConfig&) const = default;
};

class VocabularyRescorer {
 public:
  using Config = VocabularyRescorerConfig;

  struct WordTiming {
    std::string word;  // as recognised, punctuation included
    double startTime = 0;
    double endTime = 0;
    bool operator==(const WordTiming&) const = default;
  };

  struct NormalizedForm {
    std::string normalized;
    std::int64_t wordCount = 0;
    bool operator==(const NormalizedForm&) const = default;
  };

  // A span of transcript words paired with a term, ready for the CTC comparison.
  struct CTCMatchCandidate {
    std::string originalPhrase;  // the span's words as recognised, joined by single spaces
    std::string vocabTerm;       // the term's text
    std::vector<std::int64_t> vocabTokens;
    float similarity = 0;  // the text similarity that admitted the pair
    std::int64_t spanLength = 0;
    std::vector<std::int64_t> spanIndices;  // consecutive, ascending
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0;
    // The term's score plus the effective cbw, or the bare term score when
    // no comparison could be made.
    float boostedVocabScore = 0;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;  // shouldReplace is true
    float similarity = 0;
  };

  // One applied replacement.
  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;  // in the order they were applied
    bool wasModified = false;
  };

  // A term that looks like a transcript word (and the words after it).
  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;         // 0...1, higher is closer
    std::int64_t spanLength = 0;  // transcript words matched, 1...4
  };

  // The tokenizer from `tokenizerDirectory`, or from the cache folder of the
  // spotter's own model variant; the term-centric strategy, no tree. Throws
  // CtcTokenizer::Error.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config = {},
                                   const std::optional<std::filesystem::path>& tokenizerDirectory = std::nullopt);

  // From all field values. Without a tokenizer nothing is ever replaced.
  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::optional<CtcTokenizer> ctcTokenizer, bool debugMode = false, bool useBKTree = false,
                     std::optional<BKTree> bkTree = std::nullopt, std::int64_t bkTreeMaxDistance = 3,
                     Config config = {});

  const AppLogger& logger() const { return logger_; }
  const CtcKeywordSpotter& spotter() const { return spotter_; }
  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  const std::optional<CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
  bool debugMode() const { return debugMode_; }
  bool useBKTree() const { return useBKTree_; }
  const std::optional<BKTree>& bkTree() const { return bkTree_; }
  std::int64_t bkTreeMaxDistance() const { return bkTreeMaxDistance_; }
  const Config& config() const { return config_; }

  // The word-centric strategy when useBKTree, else the term-centric one.
  // `logProbs` and `frameDuration` (positive) come from the keyword spotter;
  // the token timings share their time axis.
  RescoreOutput rescore(std::string_view transcript, std::span<const TokenTiming> tokenTimings,
                        const LogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                        float minSimilarity) const;
  // Word by word: the terms that look like each word, through the tree or a linear scan.
  RescoreOutput rescoreWordCentric(std::string_view transcript, std::span<const TokenTiming> tokenTimings,
                                   const LogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                                   float minSimilarity) const;
  // Term by term over the whole transcript, with multi-word forms and split compounds.
  RescoreOutput rescoreTermCentric(std::string_view transcript, std::span<const TokenTiming> tokenTimings,
                                   const LogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                                   float minSimilarity) const;

  // --- what both strategies share ----------------------------------------------

  static std::vector<WordTiming> buildWordTimings(std::span<const TokenTiming> tokenTimings);
  // The term's text, the aliases of every term with the same lowercased text
  // and its own aliases, normalised, without empty ones and repeats.
  std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
  // The normalised text and aliases of every term.
  std::unordered_set<std::string> allVocabularyForms() const;
  // 122 common lowercase English words.
  static const std::unordered_set<std::string>& stopwords();
  // The threshold raised to at least 0.8 for a short one-word match.
  float lengthAdjustedThreshold(std::string_view word, std::string_view termText, float similarity,
                                float threshold) const;
  static std::string stopwordSpanMessage(const std::vector<std::string>& spanWords, float threshold);
  float effectiveCbw(std::int64_t tokenCount, float cbw) const;
  CTCMatchResult compareCtcScores(const CTCMatchCandidate& candidate, const LogProbMatrix& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;
  // The term with its first character raised when the source word starts
  // upper-case and the term has no upper-case letter.
  static std::string matchLeadingCase(std::string_view source, std::string_view term);
  // Shorter spans first, then higher similarity; each word is replaced at most once.
  RescoreOutput applyReplacements(std::vector<PendingReplacement> pending, std::vector<std::string> words,
                                  std::set<std::int64_t> usedIndices = {},
                                  std::vector<RescoringResult> replacements = {}) const;

  // Lowercased letters, marks, digits, apostrophes and hyphens, words
  // separated by single spaces; everything else dropped.
  static std::string normalize(std::string_view text);
  // 1 − edit distance / longer length, over lowercased characters.
  static float similarity(std::string_view a, std::string_view b);
  // Sorted by similarity, then longer spans first.
  std::vector<CandidateMatch> findCandidates(const std::string& word, const std::vector<std::string>& nextWords,
                                             float minSimilarity) const;

 private:
  void debug(const std::string& line) const;

  AppLogger logger_;
  CtcKeywordSpotter spotter_;
  CustomVocabularyContext vocabulary_;
  std::optional<CtcTokenizer> ctcTokenizer_;
  bool debugMode_ = false;
  bool useBKTree_ = false;
  std::optional<BKTree> bkTree_;
  std::int64_t bkTreeMaxDistance_ = 3;
  Config config_;
};

}  // namespace vocalith
