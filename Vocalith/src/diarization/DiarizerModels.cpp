/*
 * Obtains the segmentation and embedding models as one set, either through DownloadUtils or from
 * two local paths. download works out the root folder, loads the required models by name and picks
 * the two it needs from the returned map; load opens both files directly. Both fall back on
 * defaultConfiguration when none is given, and both record how long they took in
 * compilationDuration.
 */
#include "vocalith/diarization/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "foundation/ModelLoading.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/foundation/DiarizerError.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/SystemInfo.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Names = ModelNames::Diarizer;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const ModelNames::FileSet& DiarizerModels::requiredModels() { return Names::requiredModels(); }

const AppLogger& DiarizerModels::logger() {
  static const AppLogger instance(LogCategory::diarizerModels);
  return instance;
}

mlrt::ModelConfiguration DiarizerModels::defaultConfiguration() {
  mlrt::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // The default depends on the environment: whenever CI is set, whatever its value, the GPU is
  // left out.
  configuration.computeUnits =
      std::getenv("CI") != nullptr ? mlrt::ComputeUnits::cpuAndNeuralEngine : mlrt::ComputeUnits::all;
  return configuration;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& directory,
                                        const std::optional<mlrt::ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  logger().info("Checking for diarizer models...");
  const auto started = std::chrono::steady_clock::now();
  const fs::path target = directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
  // The loader works in <root>/speaker-diarization: a given folder counts only through its parent.
  const fs::path trimmed = target.has_filename() ? target : target.parent_path();
  // A trailing slash leaves a path without a filename, so it is stripped first: "/models/x/"
  // becomes "/models/x" and the root "/models". Taking the parent directly would only remove the
  // slash.
  const fs::path root = trimmed.parent_path();
  // Only the compute units of a given configuration are used here, whereas load passes the whole
  // configuration on.
  const mlrt::ComputeUnits units = configuration.value_or(defaultConfiguration()).computeUnits;
  const std::vector<std::string> names(requiredModels().begin(), requiredModels().end());
  SystemInfoReporter::shared().logOnce(DownloadUtils::logger());

  const DownloadUtils::ModelMap models = detail::loadWithOneRefetch(
      logger(), root / std::string(Repo::diarizer.folderName()),
      [&] { return DownloadUtils::loadModels(Repo::diarizer, names, root, units, std::nullopt, progressHandler); });

  DiarizerModels set;
  const auto segmentation = models.find(std::string(Names::segmentationFile));
  const auto embedding = models.find(std::string(Names::embeddingFile));
  // An entry that is present but holds no model counts as missing, so a returned set has both
  // models.
  if (segmentation == models.end() || !segmentation->second || embedding == models.end() || !embedding->second) {
    throw DiarizerError::modelDownloadFailed();
  }
  set.segmentationModel = segmentation->second;
  set.embeddingModel = embedding->second;
  // Measured from the start of the call, so it includes any fetching as well as compilation.
  // DiarizerManager passes it into its debug timings.
  set.compilationDuration = secondsSince(started);
  return set;
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<mlrt::ModelConfiguration>& configuration) {
  logger().info("Loading predownloaded models");
  const mlrt::ModelConfiguration used = configuration.value_or(defaultConfiguration());
  const auto started = std::chrono::steady_clock::now();
  DiarizerModels set;
  set.segmentationModel = loadMLModel(localSegmentationModel, used);
  set.embeddingModel = loadMLModel(localEmbeddingModel, used);
  set.compilationDuration = secondsSince(started);
  return set;
}

}  // namespace vocalith
