/*
 * Keeps what the decoder carries from one run to the next. The recurrent arrays start at zero, and
 * reset zeroes whichever arrays are current and forgets the token, projection and time jump.
 */
#include "vocalith/asr/TdtDecoderState.hpp"

#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/runtime/ANEMemoryUtils.hpp"

namespace vocalith {

TdtDecoderState::TdtDecoderState(std::int64_t layers) {
  const mlrt::Shape shape{layers, 1, ASRConstants::decoderHiddenSize};
  hiddenState = ANEMemoryUtils::createAlignedArray(shape, mlrt::DataType::float32, true);
  cellState = ANEMemoryUtils::createAlignedArray(shape, mlrt::DataType::float32, true);
  hiddenState->fill(0.0);
  cellState->fill(0.0);
}

void TdtDecoderState::reset() {
  hiddenState->fill(0.0);
  cellState->fill(0.0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const mlrt::FeatureProvider& output) {
  // Takes over the returned array itself; an output that is absent leaves the previous state in
  // place.
  if (mlrt::MultiArrayPtr h = output.multiArray("h_out")) hiddenState = std::move(h);
  if (mlrt::MultiArrayPtr c = output.multiArray("c_out")) cellState = std::move(c);
}

}  // namespace vocalith
