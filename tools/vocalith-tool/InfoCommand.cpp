// info: the host line that model loaders log, and where models are cached.
#include <fmt/core.h>

#include <exception>

#include "CommandLine.hpp"
#include "Commands.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"
#include "vocalith/foundation/SystemInfo.hpp"

namespace vocalith_tool {

// Prints the host summary, the model cache folder and the model hub address, in that order. Only
// the folder lookup is guarded: if it throws, the host line is already out, the reason goes to
// stderr, and the command returns 1 without the hub line.
int info(Arguments args) {
  CommandLine line{"usage: vocalith-tool [info]\n  the host summary, the model cache folder and the model hub\n"};
  if (!line.read(args)) return line.status();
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
