// The PocketTTS synthesizer's static operations. So far: text preparation
// (chunks within the token limit, normalised chunk texts, text-embedding
// rows, frame budgets) and the small float arrays every generation loop
// needs. No state: any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"

namespace mlrt {
class MultiArray;
}

namespace vocalith {

class SentencePieceTokenizer;

struct PocketTtsSynthesizer {
  // The package's default subsystem, category "PocketTtsSynthesizer".
  static const AppLogger& logger();

  // The 35 words a period after them does not end a sentence ("dr", "mr", ...).
  static bool isSentenceAbbreviation(std::string_view lowercaseWord);

  // ---- Text preparation ----------------------------------------------------------

  // Chunks of at most `maxTokens` tokens where the text allows (never empty).
  static std::vector<std::string> splitIntoChunks(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                  std::int64_t maxTokens);
  static std::vector<std::string> splitIntoSentences(std::string_view text);
  static std::vector<std::string> splitLongSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                    std::int64_t maxTokens);
  static std::vector<std::string> splitAtClauses(std::string_view text);
  static std::vector<std::string> splitByWords(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens);
  // The text to speak and its frames-after-EOS count (3 for short texts, 1 otherwise).
  static std::pair<std::string, std::int64_t> prepareText(std::string_view text);
  // One 1024-value row of the table per id; ids outside 0 ... 4000 are clamped with a warning.
  static std::vector<std::vector<float>> embedTokens(std::span<const std::int64_t> ids, std::span<const float> table);
  // (words + 2) * 12.5, truncated.
  static std::int64_t maxFrames(std::string_view text);

  // ---- Arrays --------------------------------------------------------------------

  // [1, 1, 32] of quiet NaN (0x7FC00000).
  static std::shared_ptr<mlrt::MultiArray> makeNaNLatent();
  // [1, 1, 32] holding the 32 values.
  static std::shared_ptr<mlrt::MultiArray> makeLatentArray(std::span<const float> values);
  // [32] holding the 32 values.
  static std::shared_ptr<mlrt::MultiArray> makeBosEmbeddingArray(std::span<const float> values);
};

}  // namespace vocalith
