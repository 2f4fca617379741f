// The greedy token-and-duration decoder: walks the encoder frames of one
// model window, asks the joint network for a token and a duration at each
// visited frame, feeds every emitted token back through the prediction
// network and leaves in the decoder state what the next window needs.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "mlrt/MultiArray.hpp"
#include "vocalith/asr/ASRConfig.hpp"
#include "vocalith/asr/TdtHypothesis.hpp"
#include "vocalith/asr/TdtModelInference.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class TdtDecoderV3 {
 public:
  // Logger category "TDT"; prediction options with empty output backings.
  explicit TdtDecoderV3(ASRConfig config);

  // Decodes one window. `decoderState` is read and updated in place and must
  // not serve two calls at once. A stop request ends the call with
  // CancellationError at the next step. Model errors pass through; layout and
  // output errors are ASRError.processingFailed.
  TdtHypothesis decodeWithTimings(const mlrt::MultiArrayPtr& encoderOutput, std::int64_t encoderSequenceLength,
                                  std::int64_t actualAudioFrames, const mlrt::Model& decoderModel,
                                  const mlrt::Model& jointModel, TdtDecoderState& decoderState,
                                  std::int64_t contextFrameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset,
                                  std::stop_token stopToken = {});

  AppLogger logger;
  ASRConfig config;
  TdtModelInference modelInference;
  // Called with the frame index of every joint-network step; for diagnostics.
  std::function<void(std::int64_t frame)> jointStepObserver;
};

}  // namespace vocalith
