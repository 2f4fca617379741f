// What the status shows of one model load, made from the speech package's
// progress reports. Each phase counts from 0 to 100% and never goes back.
//
// The package's reports share one scale per group of bundles it loads:
// listing at 0, the download from 0 to one half, then each bundle's compile
// as a step of the second half, and "downloading" at one half when the
// group's files are on disk already. A load goes through several groups, so
// those numbers repeat. Here only a listing (the start of a real download)
// opens the download phase, the download's half is stretched over the whole
// bar, and compiling counts the bundles begun of all the load will compile.
#pragma once

#include <optional>

#include "murmelo/transcriber/Recognizer.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"

namespace murmelo {

// One load's reports, one after another (not thread safe).
class ModelLoadProgressFilter {
 public:
  // `compileSteps`: how many bundle compiles the whole load reports.
  explicit ModelLoadProgressFilter(int compileSteps) : compileSteps_(compileSteps < 1 ? 1 : compileSteps) {}

  // The report to show, or none when it would show nothing new or nothing true.
  std::optional<ModelLoadProgress> operator()(const vocalith::DownloadUtils::DownloadProgress& report);

 private:
  std::optional<ModelLoadProgress> show(ModelLoadProgress::Phase phase, double fraction);

  int compileSteps_;
  int compilesBegun_ = 0;
  std::optional<ModelLoadProgress> shown_;
};

}  // namespace murmelo
