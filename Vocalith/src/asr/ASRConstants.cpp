/*
 * Converts a sample count to encoder frames, rounding up so a partial frame counts as a whole one.
 */
#include "vocalith/asr/ASRConstants.hpp"

#include <cmath>

namespace vocalith {

std::int64_t ASRConstants::calculateEncoderFrames(std::int64_t samples) {
  return static_cast<std::int64_t>(
      std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

}  // namespace vocalith
