// Named model arrays to a feature provider.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/FeatureProvider.hpp"

namespace vocalith {

// Each array under its name; a later pair replaces an earlier one of the same name.
std::shared_ptr<mlrt::DictionaryFeatureProvider> makeFeatureProvider(
    const std::vector<std::pair<std::string, mlrt::MultiArrayPtr>>& features);

}  // namespace vocalith
