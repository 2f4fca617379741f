// The sizes a recognizer's model set declares in its model descriptions, and
// the check that its networks fit each other, the recognizer's decoder state
// and the vocabulary, made when a set is installed rather than at the first
// prediction.
//
// A size a bundle leaves open (a flexible dimension, an absent network, a
// joint network that does not name its output width) is not checked.
#pragma once

#include <cstdint>
#include <optional>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/asr/ASRConfig.hpp"
#include "vocalith/asr/AsrModels.hpp"

namespace vocalith {

struct AsrModelGeometry {
  // The encoder's "encoder" output (or the fused preprocessor's).
  std::optional<mlrt::Shape> encoderOutput;
  // Values per encoder frame that the joint network takes ("encoder_step").
  std::optional<std::int64_t> jointEncoderWidth;
  // The prediction network's "decoder" output.
  std::optional<mlrt::Shape> predictionOutput;
  // Values of the prediction network's output that the joint network takes ("decoder_step").
  std::optional<std::int64_t> jointPredictionWidth;
  // Values per layer of the prediction network's state ("h_in").
  std::optional<std::int64_t> stateWidth;
  // The joint network's output width: every token and the blank, as its
  // metadata names it ("vocab_size").
  std::optional<std::int64_t> tokenClasses;

  static AsrModelGeometry read(const AsrModels& models);

  // Throws ASRError incompatibleModels naming both numbers of the first
  // disagreement: encoder against joint network, prediction network against
  // joint network and against the recognizer's state width (640), the
  // vocabulary's size against the joint network's output width, a token the
  // joint network can give that the vocabulary names no piece for (these two
  // name the model set), and the decoder's blank id against the joint
  // network's last output.
  void check(const AsrModels& models, const ASRConfig& config) const;
};

}  // namespace vocalith
