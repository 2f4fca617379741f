/*
 * Answers lookups for the two step inputs from arrays it holds, so a caller can rewrite those
 * arrays between runs and keep one provider.
 */
#include "vocalith/asr/ReusableJointInputProvider.hpp"

namespace vocalith {

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<mlrt::FeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
  if (name == "encoder_step") return mlrt::FeatureValue(encoderStep_);
  if (name == "decoder_step") return mlrt::FeatureValue(decoderStep_);
  return std::nullopt;
}

}  // namespace vocalith
