// The recognizer and its loader over Vocalith's batch recognizer, model
// version v3.
#pragma once

#include <filesystem>
#include <optional>

#include "murmelo/transcriber/Recognizer.hpp"

namespace murmelo {

class VocalithRecognizerLoader final : public RecognizerLoader {
 public:
  // `modelsFolder`: a folder holding the v3 models (or the models folder
  // above it), used as it is and never filled from the hub. None: the model
  // cache, downloaded into when files are missing.
  explicit VocalithRecognizerLoader(std::optional<std::filesystem::path> modelsFolder = std::nullopt)
      : modelsFolder_(std::move(modelsFolder)) {}
  bool needsDownload() const override;
  // Reports only what is true of this load: no download phase when nothing
  // is downloaded, each phase from 0 to 100% without going back. A hub that
  // cannot be reached fails with TranscriptionSourceError naming it.
  std::shared_ptr<Recognizer> load(const ProgressHandler& progress) override;

 private:
  std::optional<std::filesystem::path> modelsFolder_;
};

}  // namespace murmelo
