/*
 * Takes the decoder's projection for one time step, laid out as {1, 1, hidden} or {1, hidden, 1},
 * and copies its hidden vector into a {1, hidden, 1} float32 array. Rank, batch, type and time
 * axis are checked first, because the strided BLAS copy at the end reads raw floats and takes
 * exactly one step. A caller may pass an array to be filled again; without one, a new aligned
 * array is made. Either way the filled array is returned.
 */
#include "vocalith/asr/TdtModelInference.hpp"

#include <cblas.h>

#include <limits>

#include "ShapeText.hpp"
#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/runtime/ANEMemoryUtils.hpp"

namespace vocalith {
namespace {

// BLAS takes strides as blasint, which may be 32 bits wide, so a 64-bit stride is tested before it
// is narrowed.
bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

mlrt::MultiArrayPtr TdtModelInference::prepareDecoderStep(const mlrt::MultiArray& projection,
                                                          mlrt::MultiArrayPtr destination) const {
  constexpr std::int64_t hidden = ASRConstants::decoderHiddenSize;
  const mlrt::Shape& shape = projection.shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid decoder projection rank: " + detail::listText(shape));
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  }
  if (projection.dataType() != mlrt::DataType::float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(mlrt::dataTypeName(projection.dataType())));
  }
  std::size_t hiddenAxis;
  std::size_t timeAxis;
  // The last axis is tried first: {1, 1, hidden} puts time on axis 1, while {1, hidden, 1} falls
  // to the second branch and puts time on axis 2.
  if (shape[2] == hidden) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == hidden) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + detail::listText(shape));
  }
  if (shape[timeAxis] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + detail::listText(shape));
  }

  if (destination) {
    if (destination->dataType() != mlrt::DataType::float32 || destination->shape() != mlrt::Shape{1, hidden, 1}) {
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                       detail::joinedText(destination->shape(), "x"));
    }
  } else {
    destination = ANEMemoryUtils::createAlignedArray({1, hidden, 1}, mlrt::DataType::float32, true);
  }

  // Each stride is that of the hidden axis, so the copy steps correctly through either layout and
  // through padded rows.
  const std::int64_t destinationStride = destination->strides()[1];
  const std::int64_t sourceStride = projection.strides()[hiddenAxis];
  if (!fitsInt32(destinationStride))
    throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  cblas_scopy(static_cast<blasint>(hidden), projection.dataAs<float>(), static_cast<blasint>(sourceStride),
              destination->dataAs<float>(), static_cast<blasint>(destinationStride));
  return destination;
}

}  // namespace vocalith
