// The first model stage of the offline diarizer: slides the analysis window
// over the whole recording, runs the segmentation model on batches of up to
// 32 windows and decodes every frame's 8-class powerset scores into
// normalised log-probabilities and three local-speaker weights. Each decoded
// window goes to the chunk handler while the run goes on; the whole
// segmentation is returned at the end. Writes statistics and timing lines to
// the log and one profiling line to standard error.
//
// Thread safety: one run at a time per processor (its pooled input arrays are
// reused from batch to batch); distinct processors are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Signposter.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerConfig.hpp"
#include "vocalith/offline_diarization/OfflineRecords.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class ANEMemoryOptimizer;
class AudioSampleSource;

class OfflineSegmentationProcessor {
 public:
  // Answers true once its consumer has stopped listening; it is then not called again.
  using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

  // The local speakers of each powerset class: none, 0, 1, 2, {0,1}, {0,2}, {1,2}, {0,1,2}.
  static const std::vector<std::vector<int>>& powerset();
  static constexpr std::int64_t maxBatchWindows = 32;

  OfflineSegmentationProcessor();

  // Reads segmentation.windowDurationSeconds, sampleRate, stepRatio and
  // speechOnsetThreshold of the configuration. Throws OfflineDiarizationError
  // noSpeechDetected for a source without samples and processingFailed for
  // an output it cannot read, CancellationError when the stop token asks
  // (before each batch and each prediction), and the source's, the pool's
  // and the runtime's errors unchanged. A model that answers fewer windows
  // than it was sent gets each left-out window again, one per prediction.
  SegmentationOutput process(const AudioSampleSource& source, const mlrt::Model& model,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = nullptr,
                             std::stop_token stopToken = {}) const;

  // One prediction on a silent window.
  void warmup(const mlrt::Model& model, std::int64_t chunkSize) const;
  // "[Profiling] " + message + "\n" on standard error.
  static void writeProfilingLog(std::string_view message);

  const AppLogger& logger() const { return logger_; }

 private:
  AppLogger logger_;
  Signposter signposter_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith
