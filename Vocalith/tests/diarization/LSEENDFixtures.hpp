// The LS-EEND fixture variants (written once per program and option set) and
// their loaded engines.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "LSEENDFixture.hpp"
#include "diarization/DiarizationSupport.hpp"
#include "vocalith/diarization/LSEENDInferenceHelper.hpp"

namespace vocalith::diartest {

namespace lfx = vocalith::lseendfixture;
using LSEENDVariant = ModelNames::LSEEND::Variant;

// A models folder holding "ls-eend/<model path>" files of the variant.
inline std::filesystem::path lseendModels(lfx::Options options = {}, LSEENDVariant variant = LSEENDVariant::dihard2,
                                          const std::string& tag = "") {
  // The option values are part of the folder name because a folder that already holds a
  // description is reused as it is; without them one option set would be handed the files of
  // another. A tag keeps a caller's folder apart from the rest.
  const std::string name = "lseend-" + std::to_string(options.convDelay) + "-" +
                           std::to_string(options.passThroughElements) + "-" + options.missingOutput + tag;
  const auto models = scratchRoot() / name / "models";
  const auto repository = models / "ls-eend";
  const std::string modelPath = ModelNames::LSEEND::modelPath(variant);
  // The description's presence stands for the whole variant: once the .json exists, later calls
  // write nothing and return the same folder.
  if (!std::filesystem::exists(repository / (modelPath + ".json"))) lfx::writeVariant(repository, modelPath, options);
  return models;
}

inline LSEENDModelDescriptor lseendDescriptor(lfx::Options options = {},
                                              LSEENDVariant variant = LSEENDVariant::dihard2) {
  // No tag is passed, so descriptors with equal options share one folder on disk.
  const auto repository = lseendModels(options, variant) / "ls-eend";
  const std::string modelPath = ModelNames::LSEEND::modelPath(variant);
  return {variant, repository / (modelPath + ".mlmodelc"), repository / (modelPath + ".json")};
}

inline std::shared_ptr<LSEENDInferenceHelper> lseendEngine(lfx::Options options = {}) {
  // The files are reused between calls, but load runs on each call, here on the CPU.
  return LSEENDInferenceHelper::load(lseendDescriptor(options), mlrt::ComputeUnits::cpuOnly);
}

}  // namespace vocalith::diartest
