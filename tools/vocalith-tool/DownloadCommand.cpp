// vocalith-tool download REPO
#include <fmt/core.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/Repo.hpp"

using namespace vocalith;

namespace vocalith_tool {

// Turns REPO into a known repository, gathers the compiled models it requires, and has
// DownloadUtils load them for the CPU from the default models directory. The models themselves are
// not kept: the command wants them on disk, and then prints the folder of that repository. An
// unknown name ends with exit code 2 before the progress line exists.
int download(Arguments args) {
  std::optional<std::string> given;
  CommandLine command{
      "usage: vocalith-tool download REPO   (a raw value such as Vocalithlabs/silero-vad-coreml, "
      "or a case name such as vad)\n"};
  command.positional(given);
  if (!command.read(args)) return command.status();
  if (!given) return command.usage();
  const std::string_view name = *given;
  std::optional<Repo> repo = Repo::fromRawValue(name);
  // The raw value has priority; a case name such as vad is looked up only when no raw value
  // matches.
  if (!repo) repo = Repo::fromCaseName(name);
  if (!repo) {
    fmt::print(stderr, "error: unknown repository: {}\n", name);
    return 2;
  }

  ProgressLine line;
  return reportingFailures(
      "error",
      [&] {
        std::vector<std::string> bundles;
        for (const std::string& file : ModelNames::requiredModels(*repo)) {
          // A required name with another ending is left out of the list given to the loader.
          if (file.ends_with(".mlmodelc")) bundles.push_back(file);
        }
        DownloadUtils::loadModels(*repo, bundles, MLModelConfigurationUtils::defaultModelsDirectory(),
                                  mlrt::ComputeUnits::cpuOnly, std::nullopt, line.handler());
        line.finish();
        fmt::print("{}\n", MLModelConfigurationUtils::defaultModelsDirectory(*repo).string());
        return 0;
      },
      &line);
}

}  // namespace vocalith_tool
