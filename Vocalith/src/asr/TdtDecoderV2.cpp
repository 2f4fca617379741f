/*
 * Copies the given configuration and, where its blank id differs, sets this decoder's own along
 * with fixed streaming settings.
 */
#include "vocalith/asr/TdtDecoderV2.hpp"

namespace vocalith {

TdtDecoderV2::TdtDecoderV2(const ASRConfig& original) : config(original) {
  if (original.tdtConfig.blankId == blankId) return;
  config.tdtConfig.blankId = blankId;
  config.streamingEnabled = true;
  config.streamingThreshold = 480000;
}

}  // namespace vocalith
