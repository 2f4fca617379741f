// The Sortformer fixture main models (written once per program) and their
// loaded stores.
#pragma once

#include <filesystem>
#include <memory>

#include "SortformerFixture.hpp"
#include "diarization/DiarizationSupport.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/diarization/SortformerModels.hpp"

namespace vocalith::diartest {

namespace sfx = vocalith::sortformerfixture;

// <scratch>/sortformer-models/<variant folder>/Sortformer_v2.1.mlmodelc with the given options.
inline std::filesystem::path sortformerBundle(sfx::Options options = {}) {
  const std::string folder = std::string(options.outSuffix ? "out" : "plain") + (options.halfEmbeddings ? "-half" : "");
  const auto path = scratchRoot() / "sortformer-models" / folder / "Sortformer_v2.1.mlmodelc";
  if (!std::filesystem::exists(path / "model.mil"))
    sfx::writeMainModel(path, SortformerConfig::defaultPreset(), options);
  return path;
}

inline std::filesystem::path sortformerPackage() {
  const auto path = scratchRoot() / "sortformer-models" / "package" / "Sortformer.mlpackage";
  if (!std::filesystem::exists(path)) sfx::writeMainModelPackage(path);
  return path;
}

// A new store over the fixture model (each store has its own input arrays).
inline std::shared_ptr<SortformerModels> sortformerModels(sfx::Options options = {}) {
  return std::make_shared<SortformerModels>(SortformerConfig::defaultPreset(),
                                            mlrt::Model::load(sortformerBundle(options)), 0.0);
}

}  // namespace vocalith::diartest
