// The prediction options the decoder shares between its two networks, and
// the copy of a prediction-network projection into the joint network's input.
#pragma once

#include "mlrt/ModelConfiguration.hpp"
#include "mlrt/MultiArray.hpp"

namespace vocalith {

struct TdtModelInference {
  // Output backings are rewritten before every prediction.
  mlrt::PredictionOptions predictionOptions;

  // Copies a float32 projection of shape [1, 640, 1] or [1, 1, 640] into
  // `destination` (float32 [1, 640, 1]; a new aligned one when null) and
  // returns it. Throws ASRError.processingFailed for any other layout.
  mlrt::MultiArrayPtr prepareDecoderStep(const mlrt::MultiArray& projection,
                                         mlrt::MultiArrayPtr destination = nullptr) const;
};

}  // namespace vocalith
