/*
 * Gives frame-by-frame access to a three-axis encoder output whose hidden and time axes may come
 * in either order. The constructor checks the shape and element type once and reduces the array to
 * a raw pointer and two strides. copyFrame then turns a frame index into an address and gathers
 * that frame's hidden values into the caller's buffer. Bad input raises ASRError.
 */
#include "vocalith/asr/EncoderFrameView.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ShapeText.hpp"
#include "vocalith/asr/ASRError.hpp"

namespace vocalith {
namespace {

bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

EncoderFrameView::EncoderFrameView(mlrt::MultiArrayPtr encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize) {
  const mlrt::Shape& shape = encoderOutput->shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + detail::listText(shape));
  if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // Axis 1 is tried first, so it is the hidden axis when both sizes match. With shape [1, 1024,
  // 188] and an expected size of 1024, frames lie along axis 2.
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + detail::listText(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  const mlrt::Shape& strides = encoderOutput->strides();
  timeStride = strides[static_cast<std::size_t>(timeAxis)];
  hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
  const std::int64_t timeSize = shape[static_cast<std::size_t>(timeAxis)];
  // The valid length can only shorten the view: 188 frames with a valid length of 150 give a count
  // of 150.
  count = std::min(timeSize, validLength);
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput->dataType() != mlrt::DataType::float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(mlrt::dataTypeName(encoderOutput->dataType())));
  }
  timeBaseOffset = timeStride >= 0 ? 0 : (timeSize - 1) * timeStride;
  hiddenSize = expectedHiddenSize;
  // The pointer must be taken before the move below empties the parameter; the array member then
  // keeps hold of the buffer.
  basePointer = encoderOutput->dataAs<float>();
  array = std::move(encoderOutput);
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
  if (index < 0 || index >= count) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  const float* source = basePointer + index * timeStride + timeBaseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  // BLAS takes its length and strides as blasint, so they are checked before being narrowed.
  if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
  if (hiddenStride == 1 && destinationStride == 1) {
    // memcpy must not be given overlapping ranges, hence the test for an identical pointer.
    if (source != destination) std::memcpy(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
    return;
  }
  cblas_scopy(static_cast<blasint>(hiddenSize), source, static_cast<blasint>(hiddenStride), destination,
              static_cast<blasint>(destinationStride));
}

}  // namespace vocalith
