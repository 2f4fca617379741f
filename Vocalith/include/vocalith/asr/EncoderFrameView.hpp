// A read-only view of one window's encoder output as a sequence of frames,
// whichever of its last two dimensions is time, copied out one frame at a time.
#pragma once

#include <cstdint>

#include "mlrt/MultiArray.hpp"

namespace vocalith {

struct EncoderFrameView {
  std::int64_t hiddenSize = 0;  // values per frame
  std::int64_t count = 0;       // usable frames
  mlrt::MultiArrayPtr array;    // kept alive by the view
  std::int64_t timeAxis = 2;
  std::int64_t hiddenAxis = 1;
  std::int64_t timeStride = 0;      // elements
  std::int64_t hiddenStride = 0;    // elements
  std::int64_t timeBaseOffset = 0;  // element offset of frame 0
  const float* basePointer = nullptr;

  // Accepts [1, hidden, time] or [1, time, hidden] float32 arrays; the usable
  // frames are min(time, validLength). Throws ASRError.processingFailed.
  EncoderFrameView(mlrt::MultiArrayPtr encoderOutput, std::int64_t validLength, std::int64_t expectedHiddenSize);

  // Copies frame `index` to `destination`, one value every destinationStride
  // elements. Throws ASRError.processingFailed.
  void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

}  // namespace vocalith
