// The rescorer's two ways of pairing transcript spans with terms: word by
// word through the candidate lookup, or term by term over the whole
// transcript. Both collect pending replacements and leave overlaps to
// applyReplacements.
#include <algorithm>

#include "vocabulary/TextMatching.hpp"
#include "vocabulary/UnicodeText.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

namespace vocalith {
namespace {

using detail::fixedText;
using detail::joined;
using detail::shortestText;
using Keys = std::vector<std::int64_t>;

constexpr float kMultiWordMinSimilarity = 0.55f;
constexpr float kCompoundBlockingSimilarity = 0.9f;
constexpr std::int64_t kTwoWordCompoundMinLength = 4;
constexpr std::int64_t kThreeWordCompoundMinLength = 8;

// The term's token list: its CTC ids when present (even empty), else its
// recognizer ids; none when both are absent.
const std::optional<std::vector<std::int64_t>>& chosenTokens(const CustomVocabularyTerm& term) {
  return term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
}

std::vector<std::string> slice(const std::vector<std::string>& words, std::size_t first, std::size_t count) {
  return {words.begin() + static_cast<std::ptrdiff_t>(first),
          words.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

std::vector<std::int64_t> spanIndices(std::size_t first, std::size_t count) {
  std::vector<std::int64_t> indices(count);
  for (std::size_t k = 0; k < count; ++k) indices[k] = static_cast<std::int64_t>(first + k);
  return indices;
}

bool holdsStopword(const std::vector<std::string>& normalizedWords) {
  const auto& stopwords = VocabularyRescorer::stopwords();
  return std::any_of(normalizedWords.begin(), normalizedWords.end(),
                     [&](const std::string& w) { return stopwords.count(w) > 0; });
}

bool isFormOf(const std::vector<VocabularyRescorer::NormalizedForm>& forms, const std::string& text) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const VocabularyRescorer::NormalizedForm& f) { return f.normalized == text; });
}

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescore(std::string_view transcript,
                                                              std::span<const TokenTiming> tokenTimings,
                                                              const LogProbMatrix& logProbs, double frameDuration,
                                                              float cbw, double marginSeconds,
                                                              float minSimilarity) const {
  if (useBKTree_) {
    return rescoreWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
  }
  return rescoreTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(
    std::string_view transcript, std::span<const TokenTiming> tokenTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> timings = buildWordTimings(tokenTimings);
  if (timings.empty() || logProbs.empty()) return {std::string(transcript), {}, false};
  if (debugMode_) {
    debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
    debug("Words: " + std::to_string(timings.size()) + ", Frames: " + std::to_string(logProbs.size()) +
          ", Vocab: " + std::to_string(vocabulary_.terms().size()));
    debug("Frame duration: " + fixedText(frameDuration, 4) + "s");
    debug("CBW: " + shortestText(cbw) + ", Margin: " + shortestText(marginSeconds) +
          "s, MinSimilarity: " + shortestText(minSimilarity));
    debug(std::string("Mode: ") + (useBKTree_ ? "BK-tree O(W \u00d7 log V)" : "Linear scan O(W \u00d7 V)"));
  }
  std::vector<std::string> words;
  for (const WordTiming& t : timings) words.push_back(t.word);
  const std::size_t w = words.size();
  const std::unordered_set<std::string> allForms = allVocabularyForms();
  std::vector<std::string> normWords;
  for (const std::string& word : words) normWords.push_back(normalize(word));

  std::vector<PendingReplacement> pending;
  for (std::size_t i = 0; i < w; ++i) {
    if (normWords[i].empty()) continue;
    std::vector<std::string> nextWords;
    for (std::size_t j = i + 1; j < std::min(w, i + 4) && !normWords[j].empty(); ++j) nextWords.push_back(normWords[j]);
    const std::vector<CandidateMatch> candidates = findCandidates(normWords[i], nextWords, minSimilarity);
    if (candidates.empty()) continue;
    if (debugMode_) {
      std::vector<std::string> shown;
      for (std::size_t c = 0; c < std::min<std::size_t>(candidates.size(), 5); ++c) {
        shown.push_back(candidates[c].term.text() + " (sim=" + fixedText(candidates[c].similarity, 2) +
                        ", span=" + std::to_string(candidates[c].spanLength) + ")");
      }
      debug("  '" + words[i] + "' -> " + std::to_string(candidates.size()) + " candidates: " + joined(shown, ", "));
    }

    for (const CandidateMatch& candidate : candidates) {
      const CustomVocabularyTerm& term = candidate.term;
      const auto s = static_cast<std::size_t>(candidate.spanLength);
      if (unicode::characterCount(term.text()) < vocabulary_.minTermLength()) continue;  // A1
      const auto& tokens = chosenTokens(term);
      if (!tokens || tokens->empty()) continue;  // A2
      if (s < 1 || i + s > w) continue;
      const std::string phrase = s == 1 ? words[i] : joined(slice(words, i, s), " ");
      const std::vector<std::string> spanNorms = slice(normWords, i, s);
      const std::string normalizedPhrase = s == 1 ? normWords[i] : joined(spanNorms, " ");

      if (normalizedPhrase == normalize(term.text())) continue;  // A3
      const std::vector<NormalizedForm> forms = normalizedForms(term);
      if (allForms.count(normalizedPhrase) && !isFormOf(forms, normalizedPhrase)) {  // A4
        debug("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
        continue;
      }
      float threshold = s >= 2 ? std::max(minSimilarity, kMultiWordMinSimilarity) : minSimilarity;  // A5
      if (s == 1) {
        threshold = lengthAdjustedThreshold(normWords[i], term.text(), candidate.similarity, threshold);  // A6
        if (stopwords().count(normWords[i])) {                                                            // A7
          debug("    [STOPWORD] '" + normWords[i] + "' is a stopword, skipping replacement with '" + term.text() + "'");
          continue;
        }
      } else if (holdsStopword(spanNorms)) {  // A8
        threshold = std::max(threshold, ContextBiasingConstants::stopwordMinSimilarity);
        debug(stopwordSpanMessage(spanNorms, threshold));
      }
      if (candidate.similarity < threshold) continue;  // A9

      const CTCMatchCandidate match{phrase,
                                    term.text(),
                                    *tokens,
                                    candidate.similarity,
                                    candidate.spanLength,
                                    spanIndices(i, s),
                                    timings[i].startTime,
                                    timings[i + s - 1].endTime};
      CTCMatchResult result = compareCtcScores(match, logProbs, frameDuration, cbw, marginSeconds);
      if (result.shouldReplace) pending.push_back({match, std::move(result), candidate.similarity});
    }
  }
  return applyReplacements(std::move(pending), std::move(words));
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    std::string_view transcript, std::span<const TokenTiming> tokenTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> timings = buildWordTimings(tokenTimings);
  if (timings.empty() || logProbs.empty()) return {std::string(transcript), {}, false};
  if (debugMode_) {
    debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
    debug("Words: " + std::to_string(timings.size()) + ", Frames: " + std::to_string(logProbs.size()));
    debug("Frame duration: " + fixedText(frameDuration, 4) + "s");
    debug("CBW: " + shortestText(cbw) + ", Margin: " + shortestText(marginSeconds) +
          "s, MinSimilarity: " + shortestText(minSimilarity));
  }
  std::vector<std::string> words;
  for (const WordTiming& t : timings) words.push_back(t.word);
  const std::size_t w = words.size();
  const std::unordered_set<std::string> allForms = allVocabularyForms();

  // What every term compares against, worked out once per call: each word's
  // normal form and its characters.
  std::vector<std::string> wordNorms;
  std::vector<Keys> wordKeys;
  for (const std::string& word : words) {
    wordNorms.push_back(normalize(word));
    wordKeys.push_back(detail::similarityKeys(wordNorms.back()));
  }

  std::vector<PendingReplacement> pending;
  const auto compare = [&](const CustomVocabularyTerm& term, const std::vector<std::int64_t>& tokens,
                           std::string phrase, float similarity, std::size_t first, std::size_t count) {
    const CTCMatchCandidate match{std::move(phrase),
                                  term.text(),
                                  tokens,
                                  similarity,
                                  static_cast<std::int64_t>(count),
                                  spanIndices(first, count),
                                  timings[first].startTime,
                                  timings[first + count - 1].endTime};
    CTCMatchResult result = compareCtcScores(match, logProbs, frameDuration, cbw, marginSeconds);
    if (result.shouldReplace) pending.push_back({match, std::move(result), similarity});
  };

  for (const CustomVocabularyTerm& term : vocabulary_.terms()) {
    const std::int64_t termLength = unicode::characterCount(term.text());
    if (termLength < vocabulary_.minTermLength()) {  // A1
      debug("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
            std::to_string(vocabulary_.minTermLength()) + " chars)");
      continue;
    }
    const auto& tokens = chosenTokens(term);
    if (!tokens || tokens->empty()) continue;  // A2

    const std::vector<NormalizedForm> forms = normalizedForms(term);
    if (forms.empty()) continue;
    const std::string termNorm = normalize(term.text());
    std::vector<Keys> multiForms;
    std::vector<Keys> singleForms;
    std::int64_t fewestWords = 0;
    std::int64_t mostWords = 0;
    for (const NormalizedForm& form : forms) {
      if (form.wordCount > 1) {
        multiForms.push_back(detail::similarityKeys(form.normalized));
        fewestWords = fewestWords == 0 ? form.wordCount : std::min(fewestWords, form.wordCount);
        mostWords = std::max(mostWords, form.wordCount);
      } else if (form.wordCount == 1) {
        singleForms.push_back(detail::similarityKeys(form.normalized));
      }
    }
    const auto bestOf = [](const Keys& text, const std::vector<Keys>& candidates) {
      float best = 0;
      for (const Keys& form : candidates) best = std::max(best, detail::similarity(text, form));
      return best;
    };

    if (!multiForms.empty()) {
      const std::int64_t minSpan = std::max<std::int64_t>(fewestWords, 2);
      const std::int64_t maxSpan = std::min<std::int64_t>(mostWords + 1, 4);
      if (minSpan > maxSpan) continue;  // every multi-word form has five or more words
      for (auto n = static_cast<std::size_t>(minSpan); n <= std::min(static_cast<std::size_t>(maxSpan), w); ++n) {
        for (std::size_t s = 0; s + n <= w; ++s) {
          const std::string phrase = joined(slice(words, s, n), " ");
          const std::string normalized = normalize(phrase);
          if (normalized.empty()) continue;
          const float similarity = bestOf(detail::similarityKeys(normalized), multiForms);
          if (normalized == termNorm) continue;                              // A3
          if (allForms.count(normalized) && !isFormOf(forms, normalized)) {  // A4
            debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
            continue;
          }
          const float threshold = std::max(minSimilarity, kMultiWordMinSimilarity);  // A5, n ≥ 2
          if (similarity < threshold) continue;                                      // A9
          compare(term, *tokens, phrase, similarity, s, n);
        }
      }
    }

    if (singleForms.empty()) continue;
    for (std::size_t i = 0; i < w; ++i) {
      const std::string& wordNorm = wordNorms[i];
      if (wordNorm.empty()) continue;
      if (wordNorm == termNorm) continue;                            // A3
      if (allForms.count(wordNorm) && !isFormOf(forms, wordNorm)) {  // A4
        debug("  Skipping '" + term.text() + "': word '" + words[i] + "' matches another vocab term");
        continue;
      }
      float best = bestOf(wordKeys[i], singleForms);
      std::size_t span = 1;
      const std::string* next1 = i + 1 < w ? &wordNorms[i + 1] : nullptr;
      const std::string* next2 = i + 2 < w ? &wordNorms[i + 2] : nullptr;
      const bool next1Usable = next1 && !next1->empty();
      // A following word that already matches a form well is matched on its own.
      if (next1Usable && termLength >= kTwoWordCompoundMinLength &&
          bestOf(wordKeys[i + 1], singleForms) < kCompoundBlockingSimilarity) {
        const Keys joinedKeys = detail::similarityKeys(wordNorm + *next1);
        for (const Keys& form : singleForms) {
          const float s = detail::similarity(joinedKeys, form);
          if (s > best) {
            best = s;
            span = 2;
          }
        }
      }
      if (next1Usable && next2 && !next2->empty() && termLength >= kThreeWordCompoundMinLength &&
          bestOf(wordKeys[i + 1], singleForms) < kCompoundBlockingSimilarity &&
          bestOf(wordKeys[i + 2], singleForms) < kCompoundBlockingSimilarity) {
        const Keys joinedKeys = detail::similarityKeys(wordNorm + *next1 + *next2);
        for (const Keys& form : singleForms) {
          const float s = detail::similarity(joinedKeys, form);
          if (s > best) {
            best = s;
            span = 3;
          }
        }
      }

      float threshold = span >= 2 ? std::max(minSimilarity, kMultiWordMinSimilarity) : minSimilarity;  // A5
      if (span == 1) {
        threshold = lengthAdjustedThreshold(wordNorm, term.text(), best, threshold);  // A6
        if (stopwords().count(wordNorm)) {                                            // A7
          debug("    [STOPWORD] '" + wordNorm + "' is a stopword, skipping replacement with '" + term.text() + "'");
          continue;
        }
      } else if (const std::vector<std::string> spanNorms = slice(wordNorms, i, span); holdsStopword(spanNorms)) {
        threshold = std::max(threshold, ContextBiasingConstants::stopwordMinSimilarity);  // A8
        debug(stopwordSpanMessage(spanNorms, threshold));
      }
      if (best < threshold) continue;  // A9
      compare(term, *tokens, span == 1 ? words[i] : joined(slice(words, i, span), " "), best, i, span);
    }
  }
  return applyReplacements(std::move(pending), std::move(words));
}

}  // namespace vocalith
