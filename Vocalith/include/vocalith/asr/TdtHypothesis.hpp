// What the token-and-duration decoder found in one window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vocalith/asr/TdtDecoderState.hpp"

namespace vocalith {

struct TdtHypothesis {
  float score = 0;                      // sum of the emitted tokens' confidences
  std::vector<std::int64_t> ySequence;  // token ids in emission order
  std::optional<TdtDecoderState> decState;
  // The four per-token lists have equal length.
  std::vector<std::int64_t> timestamps;      // global frame index
  std::vector<std::int64_t> tokenDurations;  // frames
  std::vector<float> tokenConfidences;       // 0...1
  std::optional<std::int64_t> lastToken;     // the last token this call emitted
};

}  // namespace vocalith
