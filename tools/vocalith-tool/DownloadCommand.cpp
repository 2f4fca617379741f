// vocalith-tool download REPO
#include <fmt/core.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "Commands.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/NetworkError.hpp"
#include "vocalith/foundation/Repo.hpp"

using namespace vocalith;

namespace {

// One line on standard error, rewritten in place while the percentage changes.
class ProgressLine {
 public:
  void update(const DownloadUtils::DownloadProgress& progress) {
    const char* label = "Preparing download\u2026";
    if (progress.phase.kind == DownloadUtils::DownloadPhase::Kind::downloading) label = "Downloading model\u2026";
    if (progress.phase.kind == DownloadUtils::DownloadPhase::Kind::compiling) label = "Compiling model\u2026";
    const int percent = static_cast<int>(std::lround(progress.fractionCompleted * 100));
    std::lock_guard lock(mutex_);
    if (terminal_) {
      std::string text = fmt::format("{} {}%", label, percent);
      if (text == last_) return;
      fmt::print(stderr, "\r{}\x1b[K", text);
      std::fflush(stderr);
      last_ = std::move(text);
    } else if (label != lastLabel_ || percent / 10 != lastPercent_ / 10) {
      // Into a file or pipe: one line per phase and per tenth.
      fmt::print(stderr, "{} {}%\n", label, percent);
      lastLabel_ = label;
      lastPercent_ = percent;
    }
  }
  void finish() {
    std::lock_guard lock(mutex_);
    if (!last_.empty()) fmt::print(stderr, "\n");
    last_.clear();
  }

 private:
  std::mutex mutex_;
  const bool terminal_ = ::isatty(STDERR_FILENO) == 1;
  std::string last_;
  std::string lastLabel_;
  int lastPercent_ = -1;
};

}  // namespace

namespace vocalith_tool {

int download(Arguments args) {
  if (args.size() != 1) {
    fmt::print(stderr,
               "usage: vocalith-tool download REPO   (a raw value such as Vocalithlabs/silero-vad-coreml, "
               "or a case name such as vad)\n");
    return 2;
  }
  const std::string_view name = args.front();
  std::optional<Repo> repo = Repo::fromRawValue(name);
  if (!repo) repo = Repo::fromCaseName(name);
  if (!repo) {
    fmt::print(stderr, "error: unknown repository: {}\n", name);
    return 2;
  }

  ProgressLine line;
  try {
    std::vector<std::string> bundles;
    for (const std::string& file : ModelNames::requiredModels(*repo)) {
      if (file.ends_with(".mlmodelc")) bundles.push_back(file);
    }
    DownloadUtils::loadModels(*repo, bundles, MLModelConfigurationUtils::defaultModelsDirectory(),
                              mlrt::ComputeUnits::cpuOnly, std::nullopt,
                              [&](const DownloadUtils::DownloadProgress& p) { line.update(p); });
    line.finish();
    fmt::print("{}\n", MLModelConfigurationUtils::defaultModelsDirectory(*repo).string());
    return 0;
  } catch (const NetworkError& e) {
    line.finish();
    fmt::print(stderr, "error: {} ({})\n", e.description(), e.url());
  } catch (const std::exception& e) {
    line.finish();
    fmt::print(stderr, "error: {}\n", e.what());
  }
  return 1;
}

}  // namespace vocalith_tool
