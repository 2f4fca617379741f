/*
 * Loads the speech models for the requested variants, keeps them in a map by variant and runs one
 * trial prediction on each before handing them out. download settles the order of the variants,
 * turns them into file names, loads them and matches the results back by name. A missing model
 * ends the call with an error, whereas a failed trial run is only logged. The map is then read
 * through model and availableVariants.
 */
#include "vocalith/tts/kokoro/TtsModels.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include "foundation/ModelLoading.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/Repo.hpp"
#include "vocalith/foundation/SystemInfo.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsCacheDirectory.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {

// Gives null for a variant that was not loaded, so callers must check the result.
TtsModels::ModelPtr TtsModels::model(Variant variant) const {
  const auto it = kokoroModels.find(variant);
  return it == kokoroModels.end() ? nullptr : it->second;
}

std::set<TtsModels::Variant> TtsModels::availableVariants() const {
  std::set<Variant> variants;
  for (const auto& [variant, model] : kokoroModels) variants.insert(variant);
  return variants;
}

const AppLogger& TtsModels::logger() {
  static const AppLogger instance("TtsModels");
  return instance;
}

fs::path TtsModels::cacheDirectory() { return ttsCacheDirectory(); }

const char* TtsModels::label(Variant variant) { return variant == Variant::fiveSecond ? "5s" : "15s"; }

// An absent set and an empty one both mean both variants, so an empty request does not load
// nothing. A given set is ordered by file name, not by enum value, which fixes the order of the
// names to load and of the log lines.
std::vector<TtsModels::Variant> TtsModels::orderedVariants(const std::optional<std::set<Variant>>& variants) {
  if (!variants || variants->empty()) return {Variant::fiveSecond, Variant::fifteenSecond};
  std::vector<Variant> ordered(variants->begin(), variants->end());
  std::sort(ordered.begin(), ordered.end(),
            [](Variant a, Variant b) { return ModelNames::TTS::fileName(a) < ModelNames::TTS::fileName(b); });
  return ordered;
}

TtsModels TtsModels::download(const std::optional<std::set<Variant>>& variants,
                              const std::optional<fs::path>& directory, mlrt::ComputeUnits computeUnits,
                              const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path root = directory ? *directory : ttsCacheDirectory();
  const fs::path modelsFolder = root / std::string(TtsConstants::modelsDirectoryName);
  const std::vector<Variant> ordered = orderedVariants(variants);
  std::vector<std::string> names;
  for (const Variant variant : ordered) names.emplace_back(ModelNames::TTS::fileName(variant));
  // Set only when a single variant is asked for. It is a view into names, which must stay
  // unchanged until loading is done.
  const std::optional<std::string_view> selector =
      names.size() == 1 ? std::optional<std::string_view>(names.front()) : std::nullopt;

  SystemInfoReporter::shared().logOnce(logger());

  const DownloadUtils::ModelMap loaded =
      detail::loadWithOneRefetch(logger(), modelsFolder / std::string(Repo::kokoro.folderName()), [&] {
        return DownloadUtils::loadModels(Repo::kokoro, names, modelsFolder, computeUnits, selector, progressHandler);
      });

  TtsModels models;
  // names and ordered run in parallel, so index k gives both the file name and its variant. A null
  // model counts as missing.
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    const auto it = loaded.find(names[k]);
    if (it == loaded.end() || !it->second) throw TTSError::modelNotFound(names[k]);
    models.kokoroModels[ordered[k]] = it->second;
  }

  std::map<Variant, double> seconds;
  for (const auto& [variant, model] : models.kokoroModels) {
    const auto start = std::chrono::steady_clock::now();
    warmUp(*model, variant);
    seconds[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Reported in a second loop so that the lines follow ordered rather than the map's own order.
  for (const Variant variant : ordered) {
    const auto it = seconds.find(variant);
    if (it == seconds.end()) continue;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2f", it->second);
    logger().info(std::string("Warm-up completed for ") + label(variant) + " in " + figure + "s");
  }
  return models;
}

// Runs one prediction on filler inputs shaped to fit the model and discards the result. A failure
// of any kind inside the try block is logged as a warning, so download still returns the model.
void TtsModels::warmUp(const mlrt::Model& model, Variant variant) {
  try {
    // At least 1, so a reported length of 0 still gives a usable shape of {1, 1}.
    const std::int64_t length = std::max<std::int64_t>(1, KokoroSynthesizer::inputIdsLength(model));
    const std::int64_t width = std::max<std::int64_t>(1, KokoroSynthesizer::refSWidth(model));
    const auto& inputs = model.modelDescription().inputDescriptionsByName;

    auto ids = mlrt::MultiArray::make({1, length}, mlrt::DataType::int32);
    ids->fill(0);
    auto mask = mlrt::MultiArray::make({1, length}, mlrt::DataType::int32);
    mask->fill(1);
    auto style = mlrt::MultiArray::make({1, width}, mlrt::DataType::float32);
    style->fill(0);
    // The fallback for a model whose random_phases input is absent or declares no shape; a
    // declared shape replaces it.
    mlrt::Shape phaseShape{1, 9};
    if (const auto it = inputs.find("random_phases");
        it != inputs.end() && it->second.multiArrayConstraint && !it->second.multiArrayConstraint->shape.empty()) {
      phaseShape = it->second.multiArrayConstraint->shape;
    }
    auto phases = mlrt::MultiArray::make(phaseShape, mlrt::DataType::float32);
    phases->fill(0);
    std::map<std::string, mlrt::FeatureValue> features{
        {"input_ids", ids}, {"attention_mask", mask}, {"ref_s", style}, {"random_phases", phases}};
    // Added only when the model declares this input; its length depends on the variant.
    if (inputs.count("source_noise")) {
      auto noise = mlrt::MultiArray::make({1, KokoroSynthesizer::noiseLength(variant), 9}, mlrt::DataType::float16);
      KokoroSynthesizer::fillSourceNoise(*noise);
      features.emplace("source_noise", noise);
    }
    const mlrt::DictionaryFeatureProvider provider(std::move(features));
    mlrt::PredictionOptions options;
    options.outputBackings.clear();
    (void)model.prediction(provider, options);
  } catch (...) {
    logger().warning(std::string("Warm-up prediction failed for variant ") + label(variant) + ": " +
                     errorDescription(std::current_exception()));
  }
}

}  // namespace vocalith
