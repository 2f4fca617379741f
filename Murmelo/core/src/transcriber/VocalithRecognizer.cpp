/*
 * Loads the v3 speech models through the vocalith library and wraps them as a Recognizer. The load
 * either uses the folder it was given, which must already hold the set, or goes through the
 * library's download; it then initializes a manager that the returned object keeps. Progress
 * reports pass through one shared filter on their way to the caller. A folder without a usable set
 * and a network failure leave as TranscriptionSourceError, with paths and addresses prepared for
 * reading.
 */
#include "murmelo/transcriber/VocalithRecognizer.hpp"

#include <cstdlib>
#include <mutex>

#include "murmelo/transcriber/ModelLoadProgressFilter.hpp"
#include "murmelo/transcriber/TranscriptionSourceError.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/audio/AudioFileError.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace murmelo {

namespace fs = std::filesystem;
using vocalith::AsrModels;
using vocalith::AsrModelVersion;
using vocalith::DownloadUtils;

namespace {

// What the file reader said, without its own "<what> <path>" framing.
std::string decoderText(const vocalith::AudioFileError& error) {
  using Kind = vocalith::AudioFileError::Kind;
  const std::string& text = error.description();
  const std::string path = error.path().string();
  // Cuts the prefix only when the text really starts with it. If the library words its message
  // differently, the whole text is kept instead of losing unrelated characters.
  const auto after = [&](const std::string& prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  };
  switch (error.kind()) {
    case Kind::cannotOpen: return after("Cannot open audio file " + path + ": ");
    case Kind::noAudioTrack: return "no audio track";
    case Kind::unsupportedCodec: return "unsupported codec " + after("Unsupported audio codec in " + path + ": ");
    case Kind::readFailed: return after("Failed to read audio from " + path + ": ");
  }
  return text;
}

// The hub's address as a person would read it: without a user or password.
std::string hubAddress() {
  std::string address = vocalith::ModelRegistry::baseURL();
  const auto scheme = address.find("://");
  const auto authority = scheme == std::string::npos ? 0 : scheme + 3;
  const auto end = address.find('/', authority);
  const auto at = address.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= authority) address.erase(authority, at + 1 - authority);
  return address;
}

// `folder` as a person reads it: below their home folder, from "~".
std::string shownFolder(const fs::path& folder) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return folder.string();
  const fs::path base = fs::path(home).lexically_normal();
  const fs::path inside = folder.lexically_normal().lexically_relative(base);
  // The relative path is empty when none can be formed and starts with ".." outside the home
  // folder. With HOME at /home/a, /home/a/m becomes "~/m", while /home/ab gives "../ab" and is
  // shown in full.
  if (inside.empty() || *inside.begin() == "..") return folder.string();
  return inside == "." ? "~" : (fs::path("~") / inside).string();
}

// The files of the v3 set, bundles first.
std::vector<std::string> modelSetFiles() {
  std::vector<std::string> files = AsrModels::requiredModelNames();
  files.emplace_back(vocalith::ModelNames::ASR::vocabularyFile);
  return files;
}

// Adapts the manager to the Recognizer interface and passes on only the text of its results. The
// manager must be initialized before it is wrapped, as load() does.
class VocalithRecognizer final : public Recognizer {
 public:
  explicit VocalithRecognizer(std::shared_ptr<vocalith::AsrManager> manager) : manager_(std::move(manager)) {}

  std::string transcribe(std::vector<float> samples, std::stop_token stop) override {
    return manager_->transcribe(std::move(samples), vocalith::AudioSource::microphone, stop).text;
  }

  std::string transcribeFile(const fs::path& file, std::stop_token stop,
                             const std::function<void(double)>& progress) override {
    try {
      // The progress function is called without a check, so it must not be empty; Transcriber puts
      // in one that does nothing. It is held by reference and must not be called after this call
      // returns.
      return manager_->transcribe(file, vocalith::AudioSource::system, stop, [&](double f) { progress(f); }).text;
    } catch (const vocalith::AudioFileError& e) {
      // The recognizer's own words for a file it cannot read; the decoder's are the detail.
      throw vocalith::ASRError::fileAccessFailed(
          file, std::make_exception_ptr(TranscriptionSourceError::notAudio(decoderText(e))));
    }
  }

 private:
  std::shared_ptr<vocalith::AsrManager> manager_;
};

// The v3 folder itself when the given folder is named like it, else the v3
// folder inside it.
fs::path familyFolder(const fs::path& directory) {
  const std::string name(AsrModelVersion::v3.localFolderName());
  // A path with a trailing slash has no filename, so the parent is taken to drop the slash. With N
  // as the v3 name, /m, /m/N and /m/N/ all give /m/N.
  const fs::path trimmed = directory.has_filename() ? directory : directory.parent_path();
  return trimmed.filename() == name ? trimmed : trimmed / name;
}

}  // namespace

bool VocalithRecognizerLoader::needsDownload() const {
  // A given models folder rules out a download, even when it turns out to lack the set; load()
  // then throws instead.
  return !modelsFolder_ &&
         !AsrModels::modelsExist(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), AsrModelVersion::v3);
}

std::shared_ptr<Recognizer> VocalithRecognizerLoader::load(const ProgressHandler& progress) {
  const AsrModelVersion version = AsrModelVersion::v3;
  // Taken before the download below, since the answer turns false once the files are in place.
  const bool downloading = needsDownload();
  // The load compiles each bundle of the version, the decoder and joint as
  // one group; a download first compiles each downloaded bundle once to check it.
  auto compileSteps = static_cast<int>(AsrModels::modelSpecs(AsrModels::optimizedConfiguration(), version).size()) + 2;
  if (downloading) compileSteps += static_cast<int>(AsrModels::downloadSpecs(version).size());
  // The package may report from its transfer threads as well as this one.
  struct Reports {
    explicit Reports(int steps) : filter(steps) {}
    std::mutex mutex;
    ModelLoadProgressFilter filter;
  };
  // Shared ownership lets every copy of the handler use the same mutex and filter, and keeps both
  // alive for as long as a copy exists.
  auto reports = std::make_shared<Reports>(compileSteps);
  const DownloadUtils::ProgressHandler handler = [progress, reports](const DownloadUtils::DownloadProgress& p) {
    if (!progress) return;
    std::optional<ModelLoadProgress> shown;
    {
      // The lock covers only the filter. The callback runs after it is released, so a slow
      // callback holds up no other report and one that reports again cannot deadlock; in return,
      // calls from different threads may overlap.
      std::lock_guard lock(reports->mutex);
      shown = reports->filter(p);
    }
    if (shown) progress(*shown);
  };
  AsrModels models;
  if (modelsFolder_) {
    const fs::path family = familyFolder(*modelsFolder_);
    if (!AsrModels::modelsExist(family, version)) {
      using Problem = TranscriptionSourceError::FolderProblem;
      const std::vector<std::string> expected = modelSetFiles();
      const auto missingIn = [&](const fs::path& folder) {
        std::vector<std::string> missing;
        for (const std::string& file : expected) {
          std::error_code ec;
          // The error_code overload does not throw, so a path that cannot be examined counts as
          // missing.
          if (!fs::exists(folder / file, ec)) missing.push_back(file);
        }
        return missing;
      };
      const std::vector<std::string> missing = missingIn(family);
      std::error_code ec;
      // Holds when the v3 folder has at least one of the files; the checks below replace it when
      // the given path is not a folder or nothing was found.
      Problem problem = Problem::incomplete;
      if (!fs::is_directory(*modelsFolder_, ec)) {
        problem = Problem::noFolder;
      } else if (missing == expected) {
        // None of the files is in the v3 folder, so the given folder itself is searched: a single
        // hit there means the set lies under the wrong name. The vectors can be compared directly
        // because missingIn() keeps the order of expected.
        problem = missingIn(*modelsFolder_) != expected ? Problem::misnamed : Problem::noModels;
      }
      throw TranscriptionSourceError::noModelsInFolder(problem, modelsFolder_->string(), family.string(), expected,
                                                       missing, shownFolder(AsrModels::defaultCacheDirectory(version)));
    }
    models = AsrModels::load(family, std::nullopt, version, handler);
  } else {
    try {
      // Also called when the set is already on disk; needsDownload() only affects the number of
      // compile steps here.
      const fs::path folder = AsrModels::download(std::nullopt, false, version, handler);
      models = AsrModels::load(folder, std::nullopt, version, handler);
    } catch (const vocalith::NetworkError& e) {
      // Only a NetworkError is translated, whether it comes from the download or the load after
      // it. Other exceptions leave load() unchanged.
      throw TranscriptionSourceError::modelHubUnreachable(hubAddress(), e.description(),
                                                          shownFolder(AsrModels::defaultCacheDirectory(version)));
    }
  }
  auto manager = std::make_shared<vocalith::AsrManager>(vocalith::ASRConfig::defaultConfig());
  manager->initialize(models);
  return std::make_shared<VocalithRecognizer>(std::move(manager));
}

}  // namespace murmelo
