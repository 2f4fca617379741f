// vocalith-tool transcribe FILE [--models DIR] [--json]
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Commands.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/foundation/NetworkError.hpp"

using namespace vocalith;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: vocalith-tool transcribe FILE [--models DIR] [--json]\n"
    "  DIR: a folder holding the v3 models (or the models folder above it);\n"
    "       without it the models come from the cache, downloaded when missing\n";

// One line on standard error, rewritten in place on a terminal.
class StatusLine {
 public:
  void show(const std::string& text) {
    if (text == last_) return;
    if (terminal_) {
      fmt::print(stderr, "\r{}\x1b[K", text);
      std::fflush(stderr);
    } else {
      fmt::print(stderr, "{}\n", text);
    }
    last_ = text;
  }
  void finish() {
    if (terminal_ && !last_.empty()) fmt::print(stderr, "\n");
    last_.clear();
  }

 private:
  const bool terminal_ = ::isatty(STDERR_FILENO) == 1;
  std::string last_;
};

std::string percent(double fraction) { return fmt::format("{}%", static_cast<int>(std::lround(fraction * 100))); }

// The family folder of DIR: DIR itself when it is named like the v3 folder,
// else the v3 folder inside it.
fs::path familyFolder(const fs::path& directory) {
  const std::string name(AsrModelVersion::v3.localFolderName());
  const fs::path trimmed = directory.has_filename() ? directory : directory.parent_path();
  return trimmed.filename() == name ? trimmed : trimmed / name;
}

AsrModels loadModels(const std::optional<fs::path>& directory, StatusLine& status) {
  if (directory) {
    // A folder given by hand is used as it is, never filled from the hub.
    const fs::path family = familyFolder(*directory);
    if (!AsrModels::modelsExist(family, AsrModelVersion::v3)) {
      throw std::runtime_error("no complete set of v3 models in " + family.string());
    }
    return AsrModels::load(family);
  }
  const auto progress = [&](const DownloadUtils::DownloadProgress& p) {
    const char* label = "Preparing download\u2026";
    if (p.phase.kind == DownloadUtils::DownloadPhase::Kind::downloading) label = "Downloading model\u2026";
    if (p.phase.kind == DownloadUtils::DownloadPhase::Kind::compiling) label = "Compiling model\u2026";
    status.show(fmt::format("{} {}", label, percent(p.fractionCompleted)));
  };
  AsrModels models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3, progress);
  status.finish();
  return models;
}

}  // namespace

namespace vocalith_tool {

int transcribe(Arguments args) {
  std::optional<fs::path> file;
  std::optional<fs::path> models;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--models" && i + 1 < args.size()) {
      models = fs::path(args[++i]);
    } else if (!args[i].starts_with("--") && !file) {
      file = fs::path(args[i]);
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (!file) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  StatusLine status;
  try {
    AsrManager manager;
    manager.initialize(loadModels(models, status));

    // The work runs on a worker thread while this one shows the progress of
    // long files (short ones never move the stream past 0.0).
    AsyncStream<double> progress = manager.transcriptionProgressStream();
    std::optional<ASRResult> result;
    std::exception_ptr failure;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      try {
        result = manager.transcribe(*file, AudioSource::system);
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    bool reading = true;
    while (!done) {
      if (!reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (!progress.waitFor(std::chrono::milliseconds(50))) continue;
      try {
        const std::optional<double> value = progress.next();
        if (!value) {
          reading = false;
        } else if (*value > 0) {
          status.show("Transcribing\u2026 " + percent(*value));
        }
      } catch (...) {
        reading = false;  // the transcription's own error is reported below
      }
    }
    worker.join();
    status.finish();
    if (failure) std::rethrow_exception(failure);

    if (json) {
      fmt::print("{}\n", result->toJson());
    } else {
      fmt::print("{}\n", result->text);
    }
    return 0;
  } catch (const NetworkError& e) {
    status.finish();
    fmt::print(stderr, "error: {} ({})\n", e.description(), e.url());
  } catch (const std::exception& e) {
    status.finish();
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return 1;
}

}  // namespace vocalith_tool
