#include "murmelo/transcriber/VocalithRecognizer.hpp"

#include <stdexcept>

#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/AsrModels.hpp"

namespace murmelo {

namespace fs = std::filesystem;
using vocalith::AsrModels;
using vocalith::AsrModelVersion;
using vocalith::DownloadUtils;

namespace {

class VocalithRecognizer final : public Recognizer {
 public:
  explicit VocalithRecognizer(std::shared_ptr<vocalith::AsrManager> manager) : manager_(std::move(manager)) {}

  std::string transcribe(std::vector<float> samples, std::stop_token stop) override {
    return manager_->transcribe(std::move(samples), vocalith::AudioSource::microphone, stop).text;
  }

  std::string transcribeFile(const fs::path& file, std::stop_token stop,
                             const std::function<void(double)>& progress) override {
    return manager_->transcribe(file, vocalith::AudioSource::system, stop, [&](double f) { progress(f); }).text;
  }

 private:
  std::shared_ptr<vocalith::AsrManager> manager_;
};

ModelLoadProgress::Phase phaseOf(const DownloadUtils::DownloadPhase& phase) {
  switch (phase.kind) {
    case DownloadUtils::DownloadPhase::Kind::downloading: return ModelLoadProgress::Phase::downloading;
    case DownloadUtils::DownloadPhase::Kind::compiling: return ModelLoadProgress::Phase::compiling;
    case DownloadUtils::DownloadPhase::Kind::listing: break;
  }
  return ModelLoadProgress::Phase::listing;
}

// The v3 folder itself when the given folder is named like it, else the v3
// folder inside it.
fs::path familyFolder(const fs::path& directory) {
  const std::string name(AsrModelVersion::v3.localFolderName());
  const fs::path trimmed = directory.has_filename() ? directory : directory.parent_path();
  return trimmed.filename() == name ? trimmed : trimmed / name;
}

}  // namespace

std::shared_ptr<Recognizer> VocalithRecognizerLoader::load(const ProgressHandler& progress) {
  const DownloadUtils::ProgressHandler handler = [progress](const DownloadUtils::DownloadProgress& p) {
    if (progress) progress({p.fractionCompleted, phaseOf(p.phase)});
  };
  AsrModels models;
  if (modelsFolder_) {
    const fs::path family = familyFolder(*modelsFolder_);
    if (!AsrModels::modelsExist(family, AsrModelVersion::v3)) {
      throw std::runtime_error("No complete set of v3 models in " + family.string() + ".");
    }
    models = AsrModels::load(family, std::nullopt, AsrModelVersion::v3, handler);
  } else {
    const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, handler);
    models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, handler);
  }
  auto manager = std::make_shared<vocalith::AsrManager>(vocalith::ASRConfig::defaultConfig());
  manager->initialize(models);
  return std::make_shared<VocalithRecognizer>(std::move(manager));
}

}  // namespace murmelo
