/*
 * Packs pairs of names and arrays into one dictionary provider for a model run; a name given twice
 * keeps its last array.
 */
#include "vocalith/asr/FeatureProviderFactory.hpp"

namespace vocalith {

std::shared_ptr<mlrt::DictionaryFeatureProvider> makeFeatureProvider(
    const std::vector<std::pair<std::string, mlrt::MultiArrayPtr>>& features) {
  std::map<std::string, mlrt::FeatureValue> dictionary;
  for (const auto& [name, array] : features) dictionary[name] = mlrt::FeatureValue(array);
  return std::make_shared<mlrt::DictionaryFeatureProvider>(std::move(dictionary));
}

}  // namespace vocalith
