// The rescorer's construction and what both strategies share: word timings,
// term forms, the guards, the CTC comparison and the final assembly.
#include "vocalith/vocabulary/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/UnicodeText.hpp"
#include "vocabulary/TextMatching.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"

namespace vocalith {
namespace {

using detail::fixedText;
using detail::joined;

// U+2581 takes three bytes in UTF-8, so code that strips it must cut kWordStart.size() bytes, not
// one.
constexpr std::string_view kWordStart = "\u2581";

// Seconds to a whole frame index, truncated toward zero; values beyond the
// index range are clamped there.
std::int64_t frameIndex(double seconds, double frameDuration) {
  // Truncation goes toward zero: 1.0 s at 0.08 s per frame is 12.5 and gives frame 12, while a
  // slightly negative time gives frame 0.
  const double frames = std::trunc(seconds / frameDuration);
  // The negated comparison also catches NaN, for example from 0 / 0, which would be undefined to
  // cast to an integer. Dividing the limit by 4 leaves headroom, so the caller can add or subtract
  // another clamped index without overflowing.
  if (!(frames > -9.0e18)) return std::numeric_limits<std::int64_t>::min() / 4;
  if (frames > 9.0e18) return std::numeric_limits<std::int64_t>::max() / 4;
  return static_cast<std::int64_t>(frames);
}

// Splits on U+0020 only and drops empty pieces, so leading, trailing and repeated spaces
// disappear: "a  b " gives "a" and "b". Tabs stay inside a piece.
std::vector<std::string> splitAtSpaces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound includes text.size() because a trailing space moves start exactly there. find then
  // reports npos, the empty piece is skipped and the loop ends.
  while (start <= text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return pieces;
}

}  // namespace

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::optional<CtcTokenizer> ctcTokenizer, bool debugMode, bool useBKTree,
                                       std::optional<BKTree> bkTree, std::int64_t bkTreeMaxDistance, Config config)
    : logger_(LogCategory::vocabularyRescorer),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(debugMode),
      useBKTree_(useBKTree),
      bkTree_(std::move(bkTree)),
      bkTreeMaxDistance_(bkTreeMaxDistance),
      config_(config) {}

// Builds a rescorer that has a tokenizer, so compareCtcScores can score the original phrase as
// well as the term. It leaves debug logging and the BK-tree off, passes no tree and sets a maximum
// distance of 3; other combinations need the constructor.
VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& tokenizerDirectory) {
  // Without a folder the tokenizer comes from the spotter's own model variant.
  const std::filesystem::path folder =
      tokenizerDirectory ? *tokenizerDirectory : CtcTokenizer::defaultModelDirectory(spotter.models().variant);
  CtcTokenizer tokenizer = CtcTokenizer::load(folder);
  // The spotter is moved from here, so its model variant has to be read before this point, as the
  // folder lookup above does.
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), false, false, std::nullopt,
                            3, config);
}

// The check comes after the argument has been built, so a caller with costly formatting tests
// debugMode_ itself first.
void VocabularyRescorer::debug(const std::string& line) const {
  if (debugMode_) logger_.debug(line);
}

// --- word timings and term forms -------------------------------------------------

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    std::span<const TokenTiming> tokenTimings) {
  std::vector<WordTiming> words;
  std::string current;
  double start = 0;
  double end = 0;
  // Emits the word built so far but does not clear it, so the caller must overwrite current before
  // adding more text. Text that trims to nothing emits no word, which also covers the very first
  // call.
  const auto close = [&] {
    const std::string_view word = unicode::trimSpacesAndTabs(current);
    if (!word.empty()) words.push_back({std::string(word), start, end});
  };
  for (const TokenTiming& token : tokenTimings) {
    const std::string& text = token.token;
    // Skipped tokens neither end the current word nor move its end time, so a blank between two
    // pieces of one word does not split it.
    if (text.empty() || text == "<blank>" || text == "<pad>") continue;
    const bool marked = text.starts_with(kWordStart);
    const bool wordInitial = marked || text.front() == ' ';
    // An unmarked token can only extend a word that already has text. After a bare marker current
    // is empty, so the next token opens the word itself and the word takes that token's start
    // time, not the marker's.
    if (!wordInitial && !current.empty()) {
      current += text;
      end = token.endTime;
      continue;
    }
    close();
    current = marked ? text.substr(kWordStart.size()) : (text.front() == ' ' ? text.substr(1) : text);
    start = token.startTime;
    end = token.endTime;
  }
  // No later token closes the last word, so it has to be emitted here.
  close();
  return words;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const CustomVocabularyTerm& term) const {
  // The term's own text goes first, and the later steps keep this order, so it leads the result
  // unless it normalizes to nothing.
  std::vector<std::string> texts{term.text()};
  for (const CustomVocabularyTerm& other : vocabulary_.terms()) {
    // Entries that share the same text apart from case pool their aliases, so a term listed twice
    // with different aliases is matched through all of them.
    if (other.textLowercased() == term.textLowercased() && other.aliases()) {
      texts.insert(texts.end(), other.aliases()->begin(), other.aliases()->end());
    }
  }
  // Covers a term that is not itself in the vocabulary. When it is, the loop above has already
  // added these aliases and the duplicate check below drops them.
  if (term.aliases()) texts.insert(texts.end(), term.aliases()->begin(), term.aliases()->end());

  std::vector<NormalizedForm> forms;
  for (const std::string& text : texts) {
    std::string normalized = normalize(text);
    if (normalized.empty()) continue;
    // Duplicates are judged after normalization, so spellings that normalize alike yield one form.
    // A linear scan keeps the order of first appearance, which a set would lose.
    if (std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& f) { return f.normalized == normalized; })) {
      continue;
    }
    const auto wordCount = static_cast<std::int64_t>(splitAtSpaces(normalized).size());
    forms.push_back({std::move(normalized), wordCount});
  }
  return forms;
}

// Collects the normalized text of each term and alias in one set, for quick membership tests.
// Lookups must use text passed through the same normalize call, or equal words will not match.
std::unordered_set<std::string> VocabularyRescorer::allVocabularyForms() const {
  std::unordered_set<std::string> forms;
  const auto add = [&](const std::string& text) {
    std::string normalized = normalize(text);
    if (!normalized.empty()) forms.insert(std::move(normalized));
  };
  for (const CustomVocabularyTerm& term : vocabulary_.terms()) {
    add(term.text());
    if (term.aliases()) {
      for (const std::string& alias : *term.aliases()) add(alias);
    }
  }
  return forms;
}

// The set is built once on first use and shared by reference afterwards. Its entries are lower
// case, so a word must be lowercased before it is looked up.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words = {
      "a",     "an",      "the",   "some",  "any",  "no",    "every", "each",  "all",   "and",    "or",      "but",
      "so",    "if",      "then",  "than",  "as",   "in",    "on",    "at",    "to",    "for",    "of",      "with",
      "by",    "from",    "up",    "down",  "out",  "about", "into",  "over",  "after", "before", "between", "under",
      "is",    "are",     "was",   "were",  "be",   "been",  "being", "am",    "have",  "has",    "had",     "do",
      "does",  "did",     "will",  "would", "can",  "could", "go",    "goes",  "went",  "come",   "comes",   "came",
      "get",   "got",     "take",  "took",  "make", "made",  "say",   "said",  "see",   "saw",    "know",    "knew",
      "think", "thought", "i",     "you",   "he",   "she",   "it",    "we",    "they",  "me",     "him",     "her",
      "us",    "them",    "my",    "your",  "his",  "its",   "our",   "their", "this",  "that",   "these",   "those",
      "who",   "what",    "which", "where", "when", "how",   "why",   "just",  "also",  "only",   "even",    "still",
      "now",   "here",    "there", "very",  "well", "back",  "way",   "own",   "new",   "old",    "good",    "great",
      "first", "last"};
  return words;
}

// --- guards ----------------------------------------------------------------------

float VocabularyRescorer::lengthAdjustedThreshold(std::string_view word, std::string_view termText, float similarity,
                                                  float threshold) const {
  // Lengths count characters, not bytes, so accented or non-Latin letters do not make a word look
  // longer than it is.
  const auto wordLength = unicode::characterCount(word);
  const auto termLength = unicode::characterCount(termText);
  if (termLength == 0) return threshold;
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
  // The threshold rises only if the word is short both relative to the term and in absolute
  // length. A long word facing a much longer term keeps the normal threshold.
  if (!(ratio < ContextBiasingConstants::shortWordLengthRatio) ||
      wordLength > ContextBiasingConstants::shortWordMaxLength) {
    return threshold;
  }
  // Taking the maximum means this guard can make matching stricter but never looser than the
  // caller's threshold.
  const float raised = std::max(threshold, ContextBiasingConstants::shortWordMinSimilarity);
  // Similarity affects only the log: the line appears when the word would have met the original
  // threshold. The returned value is the same either way.
  if (similarity >= threshold) {
    debug("    [LENGTH] '" + std::string(word) + "' too short (ratio=" + fixedText(ratio, 2) + "), " +
          "raising threshold to " + fixedText(raised, 2));
  }
  return raised;
}

std::string VocabularyRescorer::stopwordSpanMessage(const std::vector<std::string>& spanWords, float threshold) {
  return "    [STOPWORD] span '" + joined(spanWords, " ") + "' contains stopword, " + "raising threshold to " +
         fixedText(threshold, 2);
}

float VocabularyRescorer::effectiveCbw(std::int64_t tokenCount, float cbw) const {
  // Terms no longer than the reference keep the plain weight, and a reference of zero or less
  // switches scaling off, which also prevents dividing by zero below.
  if (!config_.useAdaptiveThresholds || config_.referenceTokenCount >= tokenCount || config_.referenceTokenCount <= 0) {
    return cbw;
  }
  // The weight grows by 30% of its base for each doubling past the reference. With a reference of
  // 3 and cbw 3.0, 6 tokens give 3.9 and 12 tokens give 4.8.
  const float ratio = static_cast<float>(tokenCount) / static_cast<float>(config_.referenceTokenCount);
  return cbw * (1.0f + 0.3f * std::log2(ratio));
}

// Capitalizes the term when the phrase it replaces began with a capital, as at the start of a
// sentence: source "Quick fix" and term "brown" give "Brown". Only the first character of the
// source counts, and the rest of the term is left as it is.
std::string VocabularyRescorer::matchLeadingCase(std::string_view source, std::string_view term) {
  std::vector<std::string> words = splitAtSpaces(source);
  // A source made only of spaces has no pieces, so the source itself stands in. Its first
  // character is not upper case, and the term comes back unchanged.
  const std::string first = words.empty() ? std::string(source) : words.front();
  if (first.empty() || term.empty()) return std::string(term);
  const std::vector<std::string_view> sourceCharacters = unicode::characters(first);
  const std::vector<std::string_view> termCharacters = unicode::characters(term);
  if (!unicode::isUppercaseCharacter(sourceCharacters.front()) ||
      !unicode::isLowercaseCharacter(termCharacters.front())) {
    return std::string(term);
  }
  // A term with an upper-case letter already has its intended form («iPhone»).
  for (std::string_view character : termCharacters) {
    if (unicode::isUppercaseCharacter(character)) return std::string(term);
  }
  // The tail is cut by the byte size of the first character, so a multi-byte letter is replaced
  // whole.
  return unicode::uppercased(termCharacters.front()) + std::string(term.substr(termCharacters.front().size()));
}

// --- the CTC comparison and the assembly ------------------------------------------

VocabularyRescorer::CTCMatchResult VocabularyRescorer::compareCtcScores(const CTCMatchCandidate& candidate,
                                                                        const LogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
  const auto rows = static_cast<std::int64_t>(logProbs.size());
  const std::int64_t marginFrames = frameIndex(marginSeconds, frameDuration);
  const std::int64_t startFrame = frameIndex(candidate.spanStartTime, frameDuration);
  const std::int64_t endFrame = frameIndex(candidate.spanEndTime, frameDuration);
  // The span is widened by the margin on both sides and clamped to the matrix. At 0.08 s per
  // frame, a span of 1.0-1.5 s with a 0.5 s margin has frames 12 and 18 and margin 6, so the
  // window runs from 6 to 24, or to the row count if that is smaller.
  const std::int64_t windowStart = std::max<std::int64_t>(0, startFrame - marginFrames);
  const std::int64_t windowEnd = std::min(rows, endFrame + marginFrames);

  // Term and original phrase are scored over the same window of the same matrix; otherwise their
  // scores could not be compared below.
  const float vocabScore =
      CtcKeywordSpotter::windowAlignmentScore(logProbs, candidate.vocabTokens, windowStart, windowEnd).score;
  // Without a tokenizer the original phrase cannot be scored, so its words are kept. The result
  // then carries the term's score without the added weight, and minus infinity for the original.
  if (!ctcTokenizer_) {
    debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
    return {false, kMinusInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
  }
  const std::vector<std::int64_t> phraseTokens = ctcTokenizer_->encode(candidate.originalPhrase);
  if (phraseTokens.empty()) {
    debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
    return {false, kMinusInfinity, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  }
  const float originalScore =
      CtcKeywordSpotter::windowAlignmentScore(logProbs, phraseTokens, windowStart, windowEnd).score;
  // The weight depends on the length of the vocabulary term, not on that of the phrase it would
  // replace.
  const auto tokenCount = static_cast<std::int64_t>(candidate.vocabTokens.size());
  const float weight = effectiveCbw(tokenCount, cbw);
  const float boostedVocabScore = vocabScore + weight;
  // The comparison is strict, so a tie keeps the original words. With scores of -6.0 for the
  // original and -8.0 for the term, a weight of 3.0 lifts the term to -5.0 and it wins; a weight
  // of 2.0 only ties.
  const bool shouldReplace = originalScore < boostedVocabScore;

  if (debugMode_) {
    const bool multi = candidate.spanLength >= 2;
    debug("  " + std::string(multi ? "[MULTI] " : "") + "'" + candidate.originalPhrase + "' vs '" +
          candidate.vocabTerm + "' " + "(sim=" + fixedText(candidate.similarity, 2) +
          ", span=" + std::to_string(candidate.spanLength) + ")");
    debug("    TDT span: [" + fixedText(candidate.spanStartTime, 2) + "-" + fixedText(candidate.spanEndTime, 2) + "s]");
    debug("    CTC('" + candidate.originalPhrase + "'): " + fixedText(originalScore, 2));
    const std::string weightText = config_.useAdaptiveThresholds
                                       ? "adaptive=" + fixedText(weight, 2) + " (base=" + detail::shortestText(cbw) +
                                             ", tokens=" + std::to_string(tokenCount) + ")"
                                       : fixedText(cbw, 2);
    debug("    CTC('" + candidate.vocabTerm + "'): " + fixedText(vocabScore, 2) + " + cbw=" + weightText + " " + "= " +
          fixedText(boostedVocabScore, 2));
    debug(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " + (shouldReplace ? ">" : "<=") +
          " original)");
  }

  const std::string replacement = matchLeadingCase(candidate.originalPhrase, candidate.vocabTerm);
  const std::string reason = std::string(candidate.spanLength >= 2 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                             candidate.vocabTerm + "'=" + fixedText(boostedVocabScore, 2) + " " + "> '" +
                             candidate.originalPhrase + "'=" + fixedText(originalScore, 2);
  return {shouldReplace, originalScore, boostedVocabScore, replacement, reason};
}

// Applies the candidates that fit together and joins the text. It does not look at shouldReplace
// again, so the caller must queue only accepted results. Indices already in usedIndices are off
// limits from the start.
VocabularyRescorer::RescoreOutput VocabularyRescorer::applyReplacements(
    std::vector<PendingReplacement> pending, std::vector<std::string> words, std::set<std::int64_t> usedIndices,
    std::vector<RescoringResult> replacements) const {
  // Order decides conflicts, since the first candidate to claim a word keeps it: shorter spans go
  // first, then higher similarity, and full ties keep the caller's order. With spans {1} and {1,
  // 2} pending, {1} is applied and {1, 2} is dropped whole.
  std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  std::size_t applied = 0;
  for (const PendingReplacement& p : pending) {
    const std::vector<std::int64_t>& span = p.candidate.spanIndices;
    const bool clash = std::any_of(span.begin(), span.end(), [&](std::int64_t i) { return usedIndices.count(i) > 0; });
    const bool outside = std::any_of(span.begin(), span.end(), [&](std::int64_t i) {
      return i < 0 || i >= static_cast<std::int64_t>(words.size());
    });
    if (span.empty() || clash || outside) continue;
    for (std::size_t k = 0; k < span.size(); ++k) {
      // The whole replacement goes into the first slot and the other slots are emptied rather than
      // erased, because erasing would shift the indices that later candidates refer to.
      words[static_cast<std::size_t>(span[k])] = k == 0 ? p.result.replacement : std::string();
      usedIndices.insert(span[k]);
    }
    replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                            p.result.boostedVocabScore, true, p.result.reason});
    ++applied;
  }
  std::vector<std::string> kept;
  for (std::string& word : words) {
    // Emptied slots are dropped only now, after the last index has been used, so no double spaces
    // appear in the joined text.
    if (!word.empty()) kept.push_back(std::move(word));
  }
  // The modified flag reflects only replacements applied in this call; entries the caller passed
  // in are returned with the rest but do not set it.
  RescoreOutput output{joined(kept, " "), std::move(replacements), applied > 0};
  if (debugMode_) {
    debug("Final: " + output.text);
    debug("Replacements: " + std::to_string(output.replacements.size()));
    debug(std::string(43, '='));
  }
  return output;
}

}  // namespace vocalith
