// The joint network's two inputs, handed over without building a dictionary
// per step: the decoder rewrites the arrays in place between predictions.
#pragma once

#include "mlrt/FeatureProvider.hpp"

namespace vocalith {

class ReusableJointInputProvider final : public mlrt::FeatureProvider {
 public:
  ReusableJointInputProvider(mlrt::MultiArrayPtr encoderStep, mlrt::MultiArrayPtr decoderStep)
      : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

  // {"encoder_step", "decoder_step"}
  std::set<std::string> featureNames() const override;
  std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

  const mlrt::MultiArrayPtr& encoderStep() const { return encoderStep_; }
  const mlrt::MultiArrayPtr& decoderStep() const { return decoderStep_; }

 private:
  const mlrt::MultiArrayPtr encoderStep_;
  const mlrt::MultiArrayPtr decoderStep_;
};

}  // namespace vocalith
