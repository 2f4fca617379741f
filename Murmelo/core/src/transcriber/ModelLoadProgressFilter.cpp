#include "murmelo/transcriber/ModelLoadProgressFilter.hpp"

#include <algorithm>

namespace murmelo {

using Phase = ModelLoadProgress::Phase;
using Kind = vocalith::DownloadUtils::DownloadPhase::Kind;

std::optional<ModelLoadProgress> ModelLoadProgressFilter::show(Phase phase, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (shown_ && shown_->phase == phase && fraction <= shown_->fractionCompleted) return std::nullopt;
  shown_ = ModelLoadProgress{fraction, phase};
  return shown_;
}

std::optional<ModelLoadProgress> ModelLoadProgressFilter::operator()(
    const vocalith::DownloadUtils::DownloadProgress& report) {
  switch (report.phase.kind) {
    case Kind::listing:
      // A new download, also one after a failed load removed the files.
      shown_.reset();
      return show(Phase::listing, 0);
    case Kind::downloading:
      // Without a listing before it, it only says the files are on disk.
      if (!shown_ || shown_->phase == Phase::compiling) return std::nullopt;
      return show(Phase::downloading, report.fractionCompleted * 2);
    case Kind::compiling: {
      if (!shown_ || shown_->phase != Phase::compiling) compilesBegun_ = 0;
      // A bundle's name when its compile begins; none when its group is done.
      const double done = static_cast<double>(compilesBegun_) / compileSteps_;
      if (!report.phase.modelName.empty()) ++compilesBegun_;
      return show(Phase::compiling, done);
    }
  }
  return std::nullopt;
}

}  // namespace murmelo
