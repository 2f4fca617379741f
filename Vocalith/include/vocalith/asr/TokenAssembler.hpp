// Decoded tokens to what a transcript shows: the text from the vocabulary's
// pieces, one timing per token, the overall confidence, and the tokens left
// when a window repeats the end of the one before it.
//
// Immutable once made: any thread may use one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/foundation/ASRResult.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/TokenTiming.hpp"

namespace vocalith {

class TokenAssembler {
 public:
  // `logger` (for the lines about removed repeats and missing confidences)
  // must outlive the assembler.
  TokenAssembler(std::shared_ptr<const AsrVocabulary> vocabulary, std::int64_t boundarySearchFrames,
                 const AppLogger& logger);

  // Pieces joined, the word-start mark U+2581 as a space, spaces and tabs
  // trimmed; ids without a piece are skipped.
  std::string text(const std::vector<std::int64_t>& tokenIds) const;
  // One timing per token, sorted by frame; empty when the lists do not match.
  std::vector<TokenTiming> timings(const std::vector<std::int64_t>& tokenIds,
                                   const std::vector<std::int64_t>& timestamps, const std::vector<float>& confidences,
                                   const std::vector<std::int64_t>& durations) const;
  // The mean token confidence within [0.1, 1.0]; 0.1 for an empty text, 0.5
  // (with a warning) when the confidences do not match the tokens.
  float confidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
  // Text, timings and confidence of decoded tokens, with the duration and
  // processing time given.
  ASRResult result(const std::vector<std::int64_t>& tokenIds, const std::vector<std::int64_t>& timestamps,
                   const std::vector<float>& confidences, const std::vector<std::int64_t>& durations, double duration,
                   double processingTime) const;

  // The current tokens without those that repeat the end of the previous
  // ones, and how many were removed from the front.
  std::pair<std::vector<std::int64_t>, std::int64_t> removeDuplicates(const std::vector<std::int64_t>& previous,
                                                                      const std::vector<std::int64_t>& current,
                                                                      std::int64_t maxOverlap) const;

 private:
  std::shared_ptr<const AsrVocabulary> vocabulary_;
  std::int64_t boundarySearchFrames_;
  const AppLogger& logger_;
};

}  // namespace vocalith
