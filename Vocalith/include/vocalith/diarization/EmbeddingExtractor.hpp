// Turns a 10-second window of audio and per-frame speaker masks into one
// 256-value speaker embedding per mask, running the embedding model once per
// mask with enough activity.
//
// Model: inputs "waveform" float32 [3, 160000] and "mask" float32 [3, frames]
// (only the first row carries data); output "embedding", whose first 256
// values are the first row's embedding.
//
// Thread safety: none of its own; its owner calls it one call at a time.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class EmbeddingExtractor {
 public:
  static constexpr std::int64_t windowSamples = 160000;
  static constexpr std::int64_t embeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<mlrt::Model> embeddingModel);

  // One embedding per mask, in mask order; all masks have the first one's
  // length. A mask whose values sum below minActivityThreshold, or a missing
  // output, gives 256 zeros without failing. Shorter audio is repeated to
  // fill the window, each mask's frames over real audio likewise. Throws
  // DiarizerError memoryAllocationFailed and the runtime's prediction error.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

  const std::shared_ptr<mlrt::Model>& wespeakerModel() const { return wespeakerModel_; }

 private:
  std::shared_ptr<mlrt::Model> wespeakerModel_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith
