// The chunker's sentence layer: line breaks, sentences, clauses, joins, token
// counts and the merge of short sentences.
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/UnicodeText.hpp"
#include "tts/kokoro/ChunkerText.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"

namespace vocalith {
namespace {

using IteratorFactory = icu::BreakIterator* (*)(const icu::Locale&, UErrorCode&);

// The boundaries (UTF-8 offsets) of the text's units by a fresh break iterator.
std::vector<std::size_t> boundaries(std::string_view text, IteratorFactory make) {
  // One status runs through creation, opening and attaching. ICU calls do nothing once it holds a
  // failure, so the single test before the loop covers both later calls.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(make(icu::Locale::getEnglish(), status));
  // Missing break data ends the process. An empty result would look to the callers like a text
  // with no boundaries, and they would return it unsplit.
  if (U_FAILURE(status) || !breaks) {
    std::fprintf(stderr, "vocalith: Unicode break data is unavailable (%s)\n", u_errorName(status));
    std::abort();
  }
  // The UText reads the caller's bytes in place, which is why the boundaries come out as UTF-8
  // byte offsets that can be given straight to substr.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  breaks->setText(utext, status);
  std::vector<std::size_t> out;
  if (U_SUCCESS(status)) {
    // The first boundary is 0 and each later one ends a unit, so "Hi. Yo." gives 0, 4, 7 for two
    // sentences. Callers therefore start at index 1 and pair each boundary with the one before it;
    // an empty list or a lone 0 gives no unit.
    for (int32_t b = breaks->first(); b != icu::BreakIterator::DONE; b = breaks->next()) {
      out.push_back(static_cast<std::size_t>(b));
    }
  }
  breaks->setText(icu::UnicodeString());
  utext_close(utext);
  return out;
}

// A token whose every scalar is Unicode punctuation (general category P).
bool isPunctuationToken(std::string_view token) {
  // The loop below would not run for an empty token, and it would pass as punctuation.
  if (token.empty()) return false;
  for (int32_t i = 0, n = static_cast<int32_t>(token.size()); i < n;) {
    UChar32 c;
    U8_NEXT(token.data(), i, n, c);
    // U8_NEXT yields a negative value for ill-formed UTF-8, so a token with broken bytes is not
    // punctuation.
    if (c < 0 || (U_GET_GC_MASK(c) & U_GC_P_MASK) == 0) return false;
  }
  return true;
}

}  // namespace

// Cuts the text at each line break and joins the non-empty lines with one space, so "a\n\nb"
// becomes "a b". Spaces inside a line are kept as they are, and a text of line breaks alone
// becomes empty.
std::string KokoroChunker::flattenNewlines(std::string_view text) {
  std::vector<std::string_view> lines;
  bool anyBreak = false;
  int32_t lineStart = 0;
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (!unicode::isLineBreak(c)) continue;
    anyBreak = true;
    // Two breaks in a row leave start equal to lineStart, so a blank line adds no piece and no
    // second space.
    if (start > lineStart) lines.push_back(text.substr(lineStart, start - lineStart));
    lineStart = i;
  }
  if (!anyBreak) return std::string(text);
  // The last line has no break after it and must be added here.
  if (n > lineStart) lines.push_back(text.substr(lineStart));
  std::string out;
  for (const std::string_view line : lines) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::vector<std::string> KokoroChunker::splitSentences(std::string_view text) {
  // No language recogniser is at hand, so sentences are found by the English rules.
  const std::vector<std::size_t> bounds = boundaries(text, &icu::BreakIterator::createSentenceInstance);
  std::vector<std::string> sentences;
  for (std::size_t k = 1; k < bounds.size(); ++k) {
    const std::string_view sentence = unicode::trimWhiteSpace(text.substr(bounds[k - 1], bounds[k] - bounds[k - 1]));
    if (!sentence.empty()) sentences.emplace_back(sentence);
  }
  // An empty or all-space text comes back as one untrimmed element, so callers always get at least
  // one sentence.
  if (sentences.empty()) sentences.emplace_back(text);
  return sentences;
}

std::vector<std::string> KokoroChunker::splitClauses(std::string_view text) {
  // Empty input gives an empty list here, unlike splitSentences, which returns one empty sentence.
  if (text.empty()) return {};
  const std::vector<std::size_t> bounds = boundaries(text, &icu::BreakIterator::createWordInstance);
  std::vector<std::string> pieces;
  std::size_t cut = 0;
  const auto append = [&](std::string_view piece) {
    if (const std::string_view t = unicode::trimWhiteSpace(piece); !t.empty()) pieces.emplace_back(t);
  };
  for (std::size_t k = 1; k < bounds.size(); ++k) {
    const std::string_view token = text.substr(bounds[k - 1], bounds[k] - bounds[k - 1]);
    // Word boundaries keep the comma of "1,000" inside the number token, which is not all
    // punctuation, so numbers are not cut. Only the ASCII comma, semicolon and colon end a clause.
    if (!isPunctuationToken(token) || token.find_first_of(",;:") == std::string_view::npos) continue;
    std::size_t end = bounds[k];
    // At most one further mark with its space is drawn into the clause. In "a:, b" the colon ends
    // at 2, the ", " after it moves the end to 4, and the pieces are "a:," and "b". The comma's
    // own turn then ends at 3, behind the cut at 4, and is passed over.
    for (const std::string_view skip : {": ", "; ", ", "}) {
      if (text.substr(end).starts_with(skip)) {
        end += skip.size();
        break;
      }
    }
    // A mark that an earlier skip already passed leaves the cut where it is.
    if (end <= cut) continue;
    // The mark stays with the clause before it and the outer spaces are trimmed: "one, two" gives
    // "one," and "two".
    append(text.substr(cut, end - cut));
    cut = end;
  }
  // The text after the last mark is a clause too; without this step it would be lost.
  if (cut < text.size()) append(text.substr(cut));
  if (pieces.empty()) pieces.emplace_back(text);
  return pieces;
}

std::string KokoroChunker::joinSegmentText(std::string_view textSoFar, std::string_view nextPiece) {
  const std::string_view piece = unicode::trimWhiteSpace(nextPiece);
  // A blank piece leaves the text so far untouched, with no trailing space added.
  if (piece.empty()) return std::string(textSoFar);
  if (textSoFar.empty()) return std::string(piece);
  std::string out(textSoFar);
  // A piece that opens with closing punctuation attaches directly to the text before it; any other
  // piece gets one space.
  if (!isClosingPunctuation(chunkertext::firstCharacter(piece))) out += ' ';
  out += piece;
  return out;
}

std::int64_t KokoroChunker::tokenCount(std::string_view text, const Lexicon& lexicon,
                                       const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                       const VocabularySet& vocabularyTokens, std::int64_t limit,
                                       const Language& language) {
  // Adds up the phonemes of each word, one for each known mark, and one separator between words
  // with no counted mark between them. Words of 3 and 4 tokens give 3 + 1 + 4 = 8; with a known
  // mark between them the mark takes the separator's place and the sum is again 8.
  std::int64_t count = 0;
  bool afterWord = false;
  MissingWords missing;  // this count's own, thrown away
  for (const AtomToken& atom : atomize(text)) {
    if (atom.kind.kind == AtomKind::Case::punctuation) {
      // A mark outside the vocabulary costs nothing and leaves afterWord set, so the next word
      // still pays for its separator.
      if (!chunkertext::vocabularyForm(vocabularyTokens, atom.kind.payload)) continue;
      count += 1;
      afterWord = false;
    } else {
      const std::string& word = atom.kind.payload;
      const std::string key = lookupKey(word);
      // A word whose characters all drop out of the key has nothing to look up and costs nothing.
      if (key.empty()) continue;
      std::size_t n = 0;
      const std::vector<std::string>* custom = customLexicon ? customLexicon->phonemes(word) : nullptr;
      std::vector<std::string> customTokens;
      if (custom) customTokens = chunkertext::filtered(*custom, vocabularyTokens);
      // A custom entry wins only if some of its tokens survive the vocabulary filter; otherwise
      // the word takes the usual path through wordPhonemes.
      if (!customTokens.empty()) {
        n = customTokens.size();
      } else {
        const auto tokens = wordPhonemes(word, key, lexicon, caseSensitiveLexicon, vocabularyTokens, missing, language);
        if (!tokens || tokens->empty()) continue;
        n = tokens->size();
      }
      count += static_cast<std::int64_t>(n) + (afterWord ? 1 : 0);
      afterWord = true;
    }
    // The result is exact only up to the limit. Beyond it the value just says that the text is too
    // long, which spares the lookups for the rest.
    if (count > limit) return count;
  }
  return count;
}

std::vector<std::string> KokoroChunker::mergeShortSentences(const std::vector<std::string>& sentences,
                                                            const Lexicon& lexicon, const Lexicon& caseSensitiveLexicon,
                                                            const TtsCustomLexicon* customLexicon,
                                                            const VocabularySet& vocabularyTokens,
                                                            std::int64_t tokenBudget, const Language& language) {
  if (sentences.empty()) return {};
  // The threshold is at least 1 and at most maxChunkTokens, whatever budget is passed in.
  const std::int64_t threshold = std::clamp<std::int64_t>(tokenBudget, 1, TtsConstants::maxChunkTokens);
  // The counts stop early past the budget. A budget below 1 would stop them
  // before they pass the threshold, so the limit is never below it.
  const std::int64_t limit = std::max(tokenBudget, threshold);
  const auto count = [&](std::string_view text) {
    return tokenCount(text, lexicon, caseSensitiveLexicon, customLexicon, vocabularyTokens, limit, language);
  };
  std::vector<std::string> segments;
  std::string buffer;
  bool merged = false;
  // Does nothing for an empty buffer, so it can be called before any segment is added.
  const auto flush = [&] {
    if (const std::string_view t = unicode::trimWhiteSpace(buffer); !t.empty()) segments.emplace_back(t);
    buffer.clear();
  };
  for (const std::string& raw : sentences) {
    const std::string_view sentence = unicode::trimWhiteSpace(raw);
    if (sentence.empty()) continue;
    const std::int64_t n = count(sentence);
    // A sentence over the threshold is passed on whole, not split here. The buffer goes out first
    // so that the segments keep the order of the text.
    if (n > threshold) {
      flush();
      segments.emplace_back(sentence);
    } else if (buffer.empty()) {
      buffer = sentence;
    } else {
      std::string candidate = joinSegmentText(buffer, sentence);
      // The joined text is counted afresh because the join can add a separator. With a threshold
      // of 10 and unpunctuated sentences of 4, 3 and 6 tokens, the first two join as 4 + 1 + 3 =
      // 8; adding the third would make 15, so it starts a new buffer.
      const std::int64_t m = count(candidate);
      if (m > threshold) {
        flush();
        buffer = sentence;
      } else {
        buffer = std::move(candidate);
        merged = true;
      }
    }
  }
  // The last buffer is still pending when the loop ends.
  flush();
  if (merged) {
    logger().debug("Merged short sentences into " + std::to_string(segments.size()) +
                   " segments (threshold=" + std::to_string(threshold) + " tokens)");
  }
  return segments;
}

}  // namespace vocalith
