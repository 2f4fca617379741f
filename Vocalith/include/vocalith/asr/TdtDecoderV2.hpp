// Adapts a recognizer configuration to the models whose blank token is 1024.
// Decoding itself is done by TdtDecoderV3.
#pragma once

#include "vocalith/asr/ASRConfig.hpp"

namespace vocalith {

struct TdtDecoderV2 {
  static constexpr std::int64_t blankId = 1024;

  // A configuration with blank id 1024 is kept as it is; any other gets blank
  // id 1024, streaming enabled and a threshold of 480,000 samples.
  explicit TdtDecoderV2(const ASRConfig& config);

  ASRConfig config;
};

}  // namespace vocalith
