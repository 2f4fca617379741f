// The offline fixture repository (written once per program), its loaded
// models, small hand-made bundles for the stages' edge cases, and helpers.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "OfflineDiarizationFixture.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "support/ScratchFolder.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerModels.hpp"

namespace vocalith::offlinetest {

namespace ofx = vocalith::offlinefixture;

// A scratch folder for this program, removed at exit.
inline const std::filesystem::path& scratchRoot() { return testsupport::scratchFolder("vocalith-offline"); }

inline const std::filesystem::path& fixtureRepository() {
  static const std::filesystem::path folder = [] {
    const auto path = scratchRoot() / "models" / "speaker-diarization";
    ofx::writeRepository(path);
    return path;
  }();
  return folder;
}

inline std::shared_ptr<mlrt::Model> fixtureModel(const std::string& name) {
  return mlrt::Model::load(fixtureRepository() / (name + ".mlmodelc"));
}

inline OfflineDiarizerModels fixtureModels() {
  static const OfflineDiarizerModels models(fixtureModel("Segmentation"), fixtureModel("FBank"),
                                            fixtureModel("Embedding"), fixtureModel("PldaRho"), ofx::psi(), 0.25);
  return models;
}

// A bundle written by `build` into the scratch folder under `name`, loaded.
inline std::shared_ptr<mlrt::Model> tinyModel(const std::string& name,
                                              const std::function<void(mlrt::BundleWriter&)>& build) {
  const auto bundle = scratchRoot() / "tiny" / (name + ".mlmodelc");
  if (!std::filesystem::exists(bundle)) {
    mlrt::BundleWriter w;
    build(w);
    w.write(bundle);
  }
  return mlrt::Model::load(bundle);
}

// The pipeline's frame duration of the fixture: 10 s / 589.
inline double frameSeconds() { return 10.0 / static_cast<double>(ofx::kFrames); }

}  // namespace vocalith::offlinetest
