// info: the host line that model loaders log, and where models are cached.
#include <fmt/core.h>

#include <exception>

#include "Commands.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"
#include "vocalith/foundation/SystemInfo.hpp"

namespace vocalith_tool {

int info(Arguments args) {
  if (!args.empty()) {
    fmt::print(stderr, "info takes no arguments\n");
    return 2;
  }
  fmt::print("Host environment: {}\n", vocalith::SystemInfo::summary());
  try {
    fmt::print("Model cache: {}\n", vocalith::MLModelConfigurationUtils::defaultModelsDirectory().string());
  } catch (const std::exception& e) {
    fmt::print(stderr, "Model cache: {}\n", e.what());
    return 1;
  }
  fmt::print("Model hub: {}\n", vocalith::ModelRegistry::baseURL());
  return 0;
}

}  // namespace vocalith_tool
