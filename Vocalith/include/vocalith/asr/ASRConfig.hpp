// The batch recognizer's configuration.
#pragma once

#include <cstdint>

#include "vocalith/asr/TdtConfig.hpp"

namespace vocalith {

struct ASRConfig {
  std::int64_t sampleRate = 16000;  // Hz; file lengths are estimated at this rate
  TdtConfig tdtConfig;
  std::int64_t encoderHiddenSize = 1024;  // values in one encoder output frame
  // When true, files whose sample count exceeds streamingThreshold go through
  // a disk-backed sample source instead of being read whole (a file whose
  // header gives no length, or a wrong one, is read into memory only up to
  // the threshold).
  bool streamingEnabled = true;
  std::int64_t streamingThreshold = 480000;  // 30 s at 16 kHz

  // The shared default value (the member defaults above).
  static const ASRConfig& defaultConfig();

  bool operator==(const ASRConfig&) const = default;
};

}  // namespace vocalith
