// Named feature values in and out of a model.
//
// Thread safety: the providers here are immutable once made and may be read
// from any number of threads; the arrays they hand out are shared objects
// that are not guarded (see MultiArray).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mlrt/FeatureValue.hpp"

namespace mlrt {

class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // None when the provider has no feature of that name.
  virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;

  // The multi-array of a feature, null when absent or of another type.
  MultiArrayPtr multiArray(const std::string& name) const;
};

using FeatureProviderPtr = std::shared_ptr<const FeatureProvider>;

// A fixed dictionary of features.
class DictionaryFeatureProvider : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> features);

  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, FeatureValue>& dictionary() const { return features_; }

 private:
  std::map<std::string, FeatureValue> features_;
};

// Several inputs (or outputs) of one batch prediction.
class BatchProvider {
 public:
  virtual ~BatchProvider() = default;
  virtual std::size_t count() const = 0;
  virtual FeatureProviderPtr features(std::size_t index) const = 0;
};

class ArrayBatchProvider : public BatchProvider {
 public:
  ArrayBatchProvider() = default;
  explicit ArrayBatchProvider(std::vector<FeatureProviderPtr> providers) : providers_(std::move(providers)) {}
  std::size_t count() const override { return providers_.size(); }
  FeatureProviderPtr features(std::size_t index) const override { return providers_.at(index); }
  const std::vector<FeatureProviderPtr>& array() const { return providers_; }

 private:
  std::vector<FeatureProviderPtr> providers_;
};

}  // namespace mlrt
