// The parameters of the token-and-duration decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

struct TdtConfig {
  bool includeTokenDuration = true;     // not read by the decoder
  std::int64_t maxSymbolsPerStep = 10;  // per-frame symbol limit, and the number of final-flush steps
  std::vector<std::int64_t> durationBins = {0, 1, 2, 3, 4};  // duration output -> frame count
  std::int64_t blankId = 8192;
  std::int64_t boundarySearchFrames = 20;  // read by the streaming-window support
  std::int64_t maxTokensPerChunk = 150;    // cap on the tokens of one main pass
  std::int64_t consecutiveBlankLimit = 5;  // ends the final flush

  // The shared default value (the member defaults above).
  static const TdtConfig& defaultConfig();

  bool operator==(const TdtConfig&) const = default;
};

}  // namespace vocalith
