/*
 * Serves model inputs from a dictionary of named feature values, through two provider classes that
 * share the same lookup helpers. Their chain functions take one output of an earlier provider and
 * offer it under the input name of the next model, without converting tensor data here.
 */
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace vocalith {
namespace {

std::set<std::string> namesOf(const FeatureDictionary& features) {
  std::set<std::string> names;
  for (const auto& [name, value] : features) names.insert(name);
  return names;
}

std::optional<mlrt::FeatureValue> valueOf(const FeatureDictionary& features, const std::string& name) {
  auto it = features.find(name);
  // An unknown name is an ordinary result, not an error, and chain relies on the same convention
  // when it reads from another provider.
  if (it == features.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return namesOf(features_); }
std::optional<mlrt::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
  return valueOf(features_, name);
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const mlrt::FeatureProvider& from, const std::string& outputName, const std::string& inputName,
    FeatureDictionary additionalFeatures) {
  auto value = from.featureValue(outputName);
  // A missing output yields a null pointer instead of an exception, so callers have to test the
  // result before use.
  if (!value) return nullptr;
  // The chained value wins if additionalFeatures already holds an entry called inputName.
  additionalFeatures[inputName] = *value;
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::makeBatch(
    const std::vector<mlrt::MultiArrayPtr>& waveforms, const std::vector<mlrt::MultiArrayPtr>& masks) {
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batch;
  // Waveforms and masks pair up by index and the longer list is cut: 3 waveforms with 2 masks give
  // 2 providers.
  const std::size_t n = std::min(waveforms.size(), masks.size());
  for (std::size_t i = 0; i < n; ++i)
    batch.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        FeatureDictionary{{"waveform", mlrt::FeatureValue(waveforms[i])}, {"mask", mlrt::FeatureValue(masks[i])}}));
  return batch;
}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const { return namesOf(features_); }
std::optional<mlrt::FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  return valueOf(features_, name);
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const mlrt::FeatureProvider& from,
                                                                        const std::string& outputName,
                                                                        const std::string& inputName) {
  auto value = from.featureValue(outputName);
  if (!value) return nullptr;
  // The result holds just this one feature; nothing else from the earlier provider is carried
  // over.
  return std::make_shared<ZeroCopyFeatureProvider>(FeatureDictionary{{inputName, *value}});
}

}  // namespace vocalith
