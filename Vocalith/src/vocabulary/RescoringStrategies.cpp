// The rescorer's two ways of pairing transcript spans with terms: word by
// word through the candidate lookup, or term by term over the whole
// transcript. Both collect pending replacements and leave overlaps to
// applyReplacements.
#include <algorithm>
#include <map>

#include "foundation/UnicodeText.hpp"
#include "vocabulary/TextMatching.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

namespace vocalith {
namespace {

using detail::fixedText;
using detail::joined;
using detail::shortestText;
using Keys = std::vector<std::int64_t>;

// Floor for a span of two or more words. It is combined by std::max, so a caller can raise it but
// not lower it: a minSimilarity of 0.5 becomes 0.55, and 0.7 stays 0.7.
constexpr float kMultiWordMinSimilarity = 0.55f;
// A following word at or above this similarity is kept out of a compound and left for its own turn
// in the scan.
constexpr float kCompoundBlockingSimilarity = 0.9f;
// Compared with the length of the term's text in characters: a term of 5 may match two joined
// words but not three, which takes 8.
constexpr std::int64_t kTwoWordCompoundMinLength = 4;
constexpr std::int64_t kThreeWordCompoundMinLength = 8;

// The term's token list: its CTC ids when present (even empty), else its
// recognizer ids; none when both are absent.
const std::optional<std::vector<std::int64_t>>& chosenTokens(const CustomVocabularyTerm& term) {
  // Returns a reference into `term`, which must outlive its use. An empty CTC list still hides the
  // recognizer ids, and check A2 then skips the term.
  return term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
}

// Does not check its bounds; callers make sure that first + count stays within the list.
std::vector<std::string> slice(const std::vector<std::string>& words, std::size_t first, std::size_t count) {
  return {words.begin() + static_cast<std::ptrdiff_t>(first),
          words.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

// The positions of the span's words in the transcript: first 3 and count 2 give 3 and 4.
std::vector<std::int64_t> spanIndices(std::size_t first, std::size_t count) {
  std::vector<std::int64_t> indices(count);
  for (std::size_t k = 0; k < count; ++k) indices[k] = static_cast<std::int64_t>(first + k);
  return indices;
}

// Expects normal forms, since the lookup in the stopword set is exact.
bool holdsStopword(const std::vector<std::string>& normalizedWords) {
  const auto& stopwords = VocabularyRescorer::stopwords();
  return std::any_of(normalizedWords.begin(), normalizedWords.end(),
                     [&](const std::string& w) { return stopwords.count(w) > 0; });
}

// The greatest similarity of `text` with one of the forms, or `floor` when
// none beats it. A form whose length alone keeps it at or below the best so
// far is passed over: its distance cannot change the answer.
float bestSimilarity(const Keys& text, const std::vector<Keys>& forms, float floor) {
  float best = floor;
  for (const Keys& form : forms) {
    const std::size_t longer = std::max(text.size(), form.size());
    if (longer > 0) {
      const std::size_t gap = std::max(text.size(), form.size()) - std::min(text.size(), form.size());
      // With lengths 4 and 10 the gap is 6, so the similarity can reach 1 - 6/10 = 0.4 at the
      // most; the form is passed over once the best is 0.4 or more.
      if (1.0f - static_cast<float>(gap) / static_cast<float>(longer) <= best) continue;
    }
    best = std::max(best, detail::similarity(text, form));
  }
  return best;
}

// Used by check A4, so that a span spelled like one of the term's own aliases may still be
// replaced by the term.
bool isFormOf(const std::vector<VocabularyRescorer::NormalizedForm>& forms, const std::string& text) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const VocabularyRescorer::NormalizedForm& f) { return f.normalized == text; });
}

}  // namespace

// Both ways take the same arguments and give the same kind of result; the flag chosen for the
// rescorer decides between them.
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

// Takes each word as the start of a span, asks findCandidates for terms that fit there, and puts
// every candidate through checks A1 to A9. Those that pass are scored against the audio by
// compareCtcScores, which has the final say. The same labels mark the matching checks in
// rescoreTermCentric, so a change to one rule usually concerns both methods.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(
    std::string_view transcript, std::span<const TokenTiming> tokenTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> timings = buildWordTimings(tokenTimings);
  // Without words or frames there is nothing to compare, so the transcript goes back as it came.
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
    // Offers up to three following words, four with the word itself, and stops at the first empty
    // normal form: for i = 2 in a transcript of ten words, these are words 3, 4 and 5.
    for (std::size_t j = i + 1; j < std::min(w, i + 4) && !normWords[j].empty(); ++j) nextWords.push_back(normWords[j]);
    const std::vector<CandidateMatch> candidates = findCandidates(normWords[i], nextWords, minSimilarity);
    if (candidates.empty()) continue;
    if (debugMode_) {
      std::vector<std::string> shown;
      // Lists five candidates at most to keep the line short; the count beside it is the full one.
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
      // slice and timings[i + s - 1] below index without a check, so the span must have a word and
      // end inside the transcript.
      if (s < 1 || i + s > w) continue;
      const std::string phrase = s == 1 ? words[i] : joined(slice(words, i, s), " ");
      const std::vector<std::string> spanNorms = slice(normWords, i, s);
      const std::string normalizedPhrase = s == 1 ? normWords[i] : joined(spanNorms, " ");

      // The span already reads as the term once normalized, so there is nothing to replace.
      if (normalizedPhrase == normalize(term.text())) continue;  // A3
      const std::vector<NormalizedForm> forms = normalizedForms(term);
      // A phrase that is a form of some other term is left alone, unless it is a form of this one
      // too.
      if (allForms.count(normalizedPhrase) && !isFormOf(forms, normalizedPhrase)) {  // A4
        debug("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
        continue;
      }
      float threshold = s >= 2 ? std::max(minSimilarity, kMultiWordMinSimilarity) : minSimilarity;  // A5
      if (s == 1) {
        threshold = lengthAdjustedThreshold(normWords[i], term.text(), candidate.similarity, threshold);  // A6
        // A lone stopword is not replaced at all, while a longer span holding one goes on under
        // the stricter threshold below.
        if (stopwords().count(normWords[i])) {                                                            // A7
          debug("    [STOPWORD] '" + normWords[i] + "' is a stopword, skipping replacement with '" + term.text() + "'");
          continue;
        }
      } else if (holdsStopword(spanNorms)) {  // A8
        threshold = std::max(threshold, ContextBiasingConstants::stopwordMinSimilarity);
        debug(stopwordSpanMessage(spanNorms, threshold));
      }
      // Comes after the steps that can move the threshold and before the CTC scoring, so weak
      // candidates are not scored. A similarity equal to the threshold passes.
      if (candidate.similarity < threshold) continue;  // A9

      // Carries the words as the transcript spells them and the time from the first word's start
      // to the last word's end.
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

// Goes through the terms and compares each with the whole transcript, in two passes: forms of
// several words against windows of words, then single-word forms against words alone or joined
// with their neighbours. Work that depends on the transcript alone is done once, in `table` and
// `windows`, before or between the terms.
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
  // normal form and characters, whether it is some term's form or a
  // stopword, and the characters of it joined with the next one or two.
  struct Word {
    std::string norm;
    Keys keys;
    bool someForm = false;
    bool stopword = false;
    Keys withNext;     // norm + next norm, when the next word is there and not empty
    Keys withNextTwo;  // norm + next two norms, likewise
  };
  std::vector<Word> table(w);
  for (std::size_t i = 0; i < w; ++i) {
    table[i].norm = normalize(words[i]);
    table[i].keys = detail::similarityKeys(table[i].norm);
    table[i].someForm = allForms.count(table[i].norm) > 0;
    table[i].stopword = stopwords().count(table[i].norm) > 0;
  }
  for (std::size_t i = 0; i + 1 < w; ++i) {
    if (table[i + 1].norm.empty()) continue;
    // Joined without a space, so that a word the recognizer split can match a single-word form:
    // "key" and "note" are compared as "keynote".
    table[i].withNext = detail::similarityKeys(table[i].norm + table[i + 1].norm);
    // Reached only when the next word is not empty, so a three-word join has no gap in it. Entries
    // not filled here stay empty, and next1 and next2 below guard their use by the same
    // conditions.
    if (i + 2 < w && !table[i + 2].norm.empty()) {
      table[i].withNextTwo = detail::similarityKeys(table[i].norm + table[i + 1].norm + table[i + 2].norm);
    }
  }
  // Windows of n words (for multi-word forms), made on first use.
  struct Window {
    std::string phrase;
    std::string normalized;
    Keys keys;
    bool someForm = false;
  };
  // A std::map leaves its entries in place when others are added, so a reference returned by
  // windowsOf stays valid.
  std::map<std::size_t, std::vector<Window>> windows;
  const auto windowsOf = [&](std::size_t n) -> const std::vector<Window>& {
    auto [it, added] = windows.try_emplace(n);
    // True on the first request for this length; later terms get the stored list. Five words and n
    // = 2 give four windows, starting at 0 to 3.
    if (added) {
      for (std::size_t s = 0; s + n <= w; ++s) {
        Window& window = it->second.emplace_back();
        window.phrase = joined(slice(words, s, n), " ");
        window.normalized = normalize(window.phrase);
        window.keys = detail::similarityKeys(window.normalized);
        window.someForm = allForms.count(window.normalized) > 0;
      }
    }
    return it->second;
  };

  std::vector<PendingReplacement> pending;
  // The last step of both passes: scores one span against the term's tokens and keeps it if the
  // CTC comparison favours the term. A span may be kept for several terms.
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

  // Allocated once and refilled for each term that has single-word forms.
  std::vector<float> bestSingle(w);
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
    // Zero means that no form of several words has been seen yet.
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

    if (!multiForms.empty()) {
      // Spans run from the fewest words, at least 2, to one more than the most, at most 4. Forms
      // of 2 and 3 words give spans 2 to 4; a lone form of 4 words gives 4 alone.
      const std::int64_t minSpan = std::max<std::int64_t>(fewestWords, 2);
      const std::int64_t maxSpan = std::min<std::int64_t>(mostWords + 1, 4);
      if (minSpan > maxSpan) continue;  // every multi-word form has five or more words
      // Capped by the transcript's length too, so a transcript of one word has no windows.
      for (auto n = static_cast<std::size_t>(minSpan); n <= std::min(static_cast<std::size_t>(maxSpan), w); ++n) {
        const std::vector<Window>& candidates = windowsOf(n);
        for (std::size_t s = 0; s < candidates.size(); ++s) {
          const Window& window = candidates[s];
          if (window.normalized.empty()) continue;
          // Takes the best over all the term's multi-word forms, so an alias can carry the match
          // as well as the term itself.
          const float similarity = bestSimilarity(window.keys, multiForms, 0.0f);
          if (window.normalized == termNorm) continue;                   // A3
          if (window.someForm && !isFormOf(forms, window.normalized)) {  // A4
            debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + window.phrase +
                  "' matches another vocab term");
            continue;
          }
          // This pass applies the multi-word floor alone; the length adjustment and the stopword
          // rules belong to the pass below.
          const float threshold = std::max(minSimilarity, kMultiWordMinSimilarity);  // A5, n ≥ 2
          if (similarity < threshold) continue;                                      // A9
          compare(term, *tokens, window.phrase, similarity, s, n);
        }
      }
    }

    if (singleForms.empty()) continue;
    for (std::size_t j = 0; j < w; ++j) {
      // Filled for the whole transcript before the scan, because the scan looks ahead to the
      // values of the next two words. Empty words get 0 and so do not block a compound.
      bestSingle[j] = table[j].norm.empty() ? 0.0f : bestSimilarity(table[j].keys, singleForms, 0.0f);
    }
    for (std::size_t i = 0; i < w; ++i) {
      const Word& word = table[i];
      if (word.norm.empty()) continue;
      if (word.norm == termNorm) continue;                 // A3
      if (word.someForm && !isFormOf(forms, word.norm)) {  // A4
        debug("  Skipping '" + term.text() + "': word '" + words[i] + "' matches another vocab term");
        continue;
      }
      float best = bestSingle[i];
      std::size_t span = 1;
      // A following word that already matches a form well is matched on its own.
      const bool next1 = i + 1 < w && !table[i + 1].norm.empty();
      const bool next2 = next1 && i + 2 < w && !table[i + 2].norm.empty();
      // A following word at 0.95 is above the blocking value, so the join is not tried and that
      // word is matched when the scan reaches it.
      if (next1 && termLength >= kTwoWordCompoundMinLength && bestSingle[i + 1] < kCompoundBlockingSimilarity) {
        // The best so far serves as the floor, so the join must be strictly better; on a tie the
        // shorter span stays.
        if (const float joinedBest = bestSimilarity(word.withNext, singleForms, best); joinedBest > best) {
          best = joinedBest;
          span = 2;
        }
      }
      // Tried even when two words gave no gain, but it must beat the better of the two shorter
      // spans, and neither following word may match well by itself.
      if (next2 && termLength >= kThreeWordCompoundMinLength && bestSingle[i + 1] < kCompoundBlockingSimilarity &&
          bestSingle[i + 2] < kCompoundBlockingSimilarity) {
        if (const float joinedBest = bestSimilarity(word.withNextTwo, singleForms, best); joinedBest > best) {
          best = joinedBest;
          span = 3;
        }
      }

      // Depends on the span that won above, so it can be set only after the joins have been tried.
      float threshold = span >= 2 ? std::max(minSimilarity, kMultiWordMinSimilarity) : minSimilarity;  // A5
      if (span == 1) {
        threshold = lengthAdjustedThreshold(word.norm, term.text(), best, threshold);  // A6
        // Applies when the word alone was the best match; a stopword that won as part of a join
        // goes to the stricter threshold instead.
        if (word.stopword) {                                                           // A7
          debug("    [STOPWORD] '" + word.norm + "' is a stopword, skipping replacement with '" + term.text() + "'");
          continue;
        }
      } else {
        std::vector<std::string> spanNorms;
        // Gathered for the debug message; the test below reads the flags already stored in
        // `table`.
        for (std::size_t k = i; k < i + span; ++k) spanNorms.push_back(table[k].norm);
        if (std::any_of(table.begin() + static_cast<std::ptrdiff_t>(i),
                        table.begin() + static_cast<std::ptrdiff_t>(i + span),
                        [](const Word& x) { return x.stopword; })) {
          threshold = std::max(threshold, ContextBiasingConstants::stopwordMinSimilarity);  // A8
          debug(stopwordSpanMessage(spanNorms, threshold));
        }
      }
      if (best < threshold) continue;  // A9
      // The phrase is put together with spaces from the transcript's own words, although the
      // similarity was measured on the joined normal forms.
      compare(term, *tokens, span == 1 ? words[i] : joined(slice(words, i, span), " "), best, i, span);
    }
  }
  // Both lists are moved away here, so neither can be used after this call.
  return applyReplacements(std::move(pending), std::move(words));
}

}  // namespace vocalith
