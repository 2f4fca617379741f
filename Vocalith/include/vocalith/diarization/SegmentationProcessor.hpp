// Runs the segmentation model on one 10-second window and decodes its
// powerset classes into the per-frame activity (0 or 1) of three local speakers.
//
// Model: input "audio" float32 [1, 1, window]; output "segments" float32
// [1, frames, 7], one score per class: 0 none, 1 {0}, 2 {1}, 3 {2}, 4 {0, 1},
// 5 {0, 2}, 6 {1, 2}.
//
// Thread safety: no changing state of its own (the memory optimizer guards
// its pool); the caller serialises calls on one model.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/FeatureProvider.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class SegmentationProcessor {
 public:
  using FrameActivity = std::array<float, 3>;
  // Windows of frames of three speakers' activity.
  using Activity = std::vector<std::vector<FrameActivity>>;
  struct Result {
    Activity activity;                // always exactly one window
    mlrt::FeatureProviderPtr output;  // the model's raw outputs
  };

  static constexpr std::int64_t classes = 7;
  // The local speakers of each powerset class.
  static const std::array<FrameActivity, classes>& powerset();

  SegmentationProcessor();

  // The first chunkSize samples (zero-padded when fewer) through the model.
  // Throws DiarizerError memoryAllocationFailed, the runtime's prediction
  // error, or processingFailed when "segments" is missing or not [1, frames, classes].
  Result speakerActivity(std::span<const float> audioChunk, const mlrt::Model& segmentationModel,
                         std::int64_t chunkSize) const;

  // The class of a frame: the highest score, the lowest class on ties.
  static std::int64_t decodeFrame(std::span<const float> scores);

 private:
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith
