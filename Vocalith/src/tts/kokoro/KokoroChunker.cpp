// The chunker's entry: the order of its steps, the token budget, the period
// split of over-budget segments and the order in which overrides are consumed.
#include "vocalith/tts/kokoro/KokoroChunker.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "foundation/UnicodeText.hpp"
#include "tts/kokoro/ChunkerText.hpp"

namespace vocalith {

// Subtracts 14 from the capacity, or 15 with the extra token, and never returns less than 1. A
// capacity of 124 gives 110 or 109, and a capacity of 10 gives 1.
std::int64_t KokoroChunker::tokenBudget(std::int64_t tokenCapacity, bool reserveExtraToken) {
  const std::int64_t reserved = reserveExtraToken ? 3 + 12 : 2 + 12;
  // Near the smallest 64-bit value the subtraction below would overflow, which is undefined for
  // signed integers.
  if (tokenCapacity < std::numeric_limits<std::int64_t>::min() + reserved) return 1;
  return std::max<std::int64_t>(1, tokenCapacity - reserved);
}

// Refines the text in stages: sentences, then short sentences merged, then segments above the
// budget split at clauses, and last the chunks built from each segment. Text that is empty after
// trimming gives no chunks.
std::vector<TextChunk> KokoroChunker::chunk(std::string_view text, const Lexicon& lexicon,
                                            const Lexicon& caseSensitiveLexicon, const TtsCustomLexicon* customLexicon,
                                            std::int64_t tokenCapacity, bool reserveExtraToken,
                                            const VocabularySet& vocabularyTokens,
                                            const std::vector<TtsPhoneticOverride>& overrides,
                                            const Language& language) {
  const std::string_view trimmedText = unicode::trimWhiteSpace(text);
  if (trimmedText.empty()) return {};
  const std::int64_t budget = tokenBudget(tokenCapacity, reserveExtraToken);
  // Merging, clause packing and this count all work with the same budget, lexicons and language,
  // so they should be changed together.
  const auto count = [&](std::string_view segment) {
    return tokenCount(segment, lexicon, caseSensitiveLexicon, customLexicon, vocabularyTokens, budget, language);
  };

  std::vector<std::string> sentenceSegments;
  for (const std::string& sentence : splitSentences(flattenNewlines(trimmedText))) {
    // The trimmed view points into the loop's sentence, so its text is copied into the list.
    if (const std::string_view t = unicode::trimWhiteSpace(sentence); !t.empty()) sentenceSegments.emplace_back(t);
  }
  if (sentenceSegments.empty()) {
    logger().info("Kokoro chunker produced no segments after refinement");
    return {};
  }

  std::vector<std::string> mergedSegments = mergeShortSentences(sentenceSegments, lexicon, caseSensitiveLexicon,
                                                                customLexicon, vocabularyTokens, budget, language);
  // Should merging give nothing back, the unmerged sentences are used so that no text is lost.
  if (mergedSegments.empty()) mergedSegments = sentenceSegments;

  std::vector<std::string> refinedSegments;
  for (std::size_t i = 0; i < mergedSegments.size(); ++i) {
    const std::string& segment = mergedSegments[i];
    if (count(segment) <= budget) {
      refinedSegments.push_back(segment);
      continue;
    }
    // Period split: the segment's clauses packed greedily within the budget.
    const std::vector<std::string> pieces = splitClauses(segment);
    std::vector<std::string> accepted;
    std::string current;
    // Without any clause there is nothing to pack, and the segment goes on whole.
    bool gaveUp = pieces.empty();
    for (const std::string& piece : pieces) {
      if (gaveUp) break;
      const std::string_view t = unicode::trimWhiteSpace(piece);
      if (t.empty()) continue;
      // The joined text is counted afresh instead of adding up the counts of its parts. If clauses
      // A and B together fit the budget but A, B and C do not, A and B become one segment and C
      // starts the next.
      std::string candidate = current.empty() ? std::string(t) : joinSegmentText(current, t);
      if (count(candidate) <= budget) {
        current = std::move(candidate);
      } else if (!current.empty()) {
        if (const std::string_view kept = unicode::trimWhiteSpace(current); !kept.empty()) accepted.emplace_back(kept);
        current = t;
        // The clause that did not fit now stands alone. If it exceeds the budget even so, the
        // whole split is abandoned, unlike an oversized clause met while nothing is pending.
        gaveUp = count(current) > budget;
      } else {
        current = t;  // a lone clause above the budget stands as it is
      }
    }
    if (!gaveUp) {
      // The last group is still pending when the loop ends and has to be added here.
      if (const std::string_view kept = unicode::trimWhiteSpace(current); !kept.empty()) accepted.emplace_back(kept);
    }
    if (!gaveUp && !accepted.empty()) {
      refinedSegments.insert(refinedSegments.end(), accepted.begin(), accepted.end());
    } else {
      // The accepted pieces are discarded and the segment is kept undivided. Adding both would
      // speak the same text twice.
      logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                       "]: no punctuation-based split within capacity; deferring to chunk builder");
      refinedSegments.push_back(segment);
    }
  }

  // Overrides are consumed by word position; equal positions in their given order.
  std::vector<std::size_t> order(overrides.size());
  // Indices are sorted because the caller's overrides are constant. Word positions 5, 2, 5 give
  // the order 1, 0, 2, and the two overrides at position 5 keep their sequence.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return overrides[a].wordIndex < overrides[b].wordIndex; });
  std::vector<TtsPhoneticOverride> sortedOverrides;
  sortedOverrides.reserve(order.size());
  for (const std::size_t index : order) sortedOverrides.push_back(overrides[index]);

  std::vector<TextChunk> chunks;
  // The word counter and the override cursor live outside the loop so that they carry on from one
  // segment to the next. Segments must therefore be built in text order, matching the sorted
  // overrides.
  std::int64_t wordCounter = 0;
  std::int64_t overrideCursor = 0;
  for (const std::string& segment : refinedSegments) {
    std::vector<TextChunk> built = buildChunks(segment, lexicon, caseSensitiveLexicon, customLexicon, vocabularyTokens,
                                               budget, wordCounter, sortedOverrides, overrideCursor, language);
    chunks.insert(chunks.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
  }

  // Overrides from the cursor onwards were not consumed. With three overrides and a cursor of 1,
  // the second and third are named in the warning.
  if (overrideCursor < static_cast<std::int64_t>(sortedOverrides.size())) {
    std::string words;
    for (auto i = static_cast<std::size_t>(overrideCursor); i < sortedOverrides.size(); ++i) {
      if (i > static_cast<std::size_t>(overrideCursor)) words += ", ";
      words += sortedOverrides[i].word;
    }
    logger().warning("Unused phonetic overrides for words: {}", unilog::Private{words});
  }
  return chunks;
}

}  // namespace vocalith
