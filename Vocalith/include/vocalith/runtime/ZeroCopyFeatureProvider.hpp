// Feature providers that hand a fixed dictionary of values to a model
// without copying any array.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mlrt/FeatureProvider.hpp"

namespace vocalith {

using FeatureDictionary = std::map<std::string, mlrt::FeatureValue>;

class ZeroCopyDiarizerFeatureProvider final : public mlrt::FeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(FeatureDictionary features) : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;
  const FeatureDictionary& features() const { return features_; }

  // `additionalFeatures` plus the provider's `outputName` value under
  // `inputName`; null when the provider lacks that feature.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const mlrt::FeatureProvider& from,
                                                                const std::string& outputName,
                                                                const std::string& inputName,
                                                                FeatureDictionary additionalFeatures = {});
  // One provider per (waveform, mask) pair, up to the shorter list, with the
  // features "waveform" and "mask".
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> makeBatch(
      const std::vector<mlrt::MultiArrayPtr>& waveforms, const std::vector<mlrt::MultiArrayPtr>& masks);

 private:
  FeatureDictionary features_;
};

class ZeroCopyFeatureProvider : public mlrt::FeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(FeatureDictionary features) : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;
  const FeatureDictionary& features() const { return features_; }

  // A provider holding only the provider's `outputName` value under
  // `inputName`; null when the provider lacks that feature.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const mlrt::FeatureProvider& from,
                                                        const std::string& outputName, const std::string& inputName);

 private:
  FeatureDictionary features_;
};

}  // namespace vocalith
