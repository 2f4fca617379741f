// The one neural model of the Sortformer diarizer, its main model: a chunk of
// log-mel features together with the speaker cache and the queue of frame
// embeddings in, speaker probabilities for every cache, queue and chunk frame
// and the chunk's own frame embeddings out. The store gets the model from the
// hub's "sortformer" repository (the bundle of the configuration's variant)
// or compiles a package from disk, preallocates the six inputs once and runs
// the model for one chunk.
//
// Inputs: "chunk" [1, chunkInputMelFrames, 128], "chunk_lengths" [1],
// "spkcache" [1, spkcacheLen, 512], "spkcache_lengths" [1], "fifo" [1,
// fifoLen, 512], "fifo_lengths" [1]. Outputs: "speaker_preds_out",
// "chunk_pre_encoder_lengths_out" and "chunk_pre_encoder_embs_out", each
// also accepted without "_out"; half-precision embeddings are widened.
//
// Thread safety: no lock of its own; the preallocated inputs are rewritten by
// every call, so calls on one store must not overlap (the diarizer makes them
// under its lock). Writing into the arrays behind the accessors between
// calls is for tests only: numbered contents are not written again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "mlrt/MultiArray.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/SortformerConfig.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class SortformerModels {
 public:
  struct MainModelOutput {
    // numSpeakers probabilities per frame: the cache frames, the queue frames, then the chunk frames.
    std::vector<float> predictions;
    // preEncoderDims values per chunk frame.
    std::vector<float> chunkEmbeddings;
    // Chunk frames the model produced.
    std::int64_t chunkLength = 0;
  };

  // Allocates the six inputs (zero-filled, aligned). Throws DiarizerError
  // memoryAllocationFailed when they cannot be made.
  SortformerModels(const SortformerConfig& config, std::shared_ptr<mlrt::Model> mainModel, double compilationDuration);

  // Fetches the variant's bundle into <cacheDirectory or the cache folder>/
  // sortformer and loads it; a failed first load deletes that folder and
  // loads once more. Throws SortformerError modelLoadFailed for a
  // configuration without a variant (before any request) or when the bundle
  // is missing from the loaded set, and the second attempt's error.
  static std::shared_ptr<SortformerModels> loadFromHuggingFace(
      const SortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
      mlrt::ComputeUnits computeUnits, const DownloadUtils::ProgressHandler& progressHandler = nullptr);
  // Compiles a model package (.mlpackage) and loads it on all compute units.
  // The runtime's errors pass through.
  static std::shared_ptr<SortformerModels> load(const SortformerConfig& config,
                                                const std::filesystem::path& mainModelPath);

  // One model call. Shorter inputs are zero-padded at the end. Throws
  // SortformerError inferenceFailed for a missing output; the runtime's errors pass through.
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                               std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength);
  // The same for a caller that numbers the contents of its speaker cache and
  // queue (numbers from newStateVersion, unique in the process; 0 numbers
  // nothing): under one number the cache stays as it is and the queue only
  // grows at its end. When the number is that of the previous call on this
  // store, the inputs still hold the cache and the queue so far, and only the
  // queue's new frames are written.
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                               std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
                               std::uint64_t stateVersion);
  static std::uint64_t newStateVersion();

  const std::shared_ptr<mlrt::Model>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }
  const SortformerConfig& config() const { return config_; }
  const mlrt::MultiArrayPtr& chunkArray() const { return chunkArray_; }
  const mlrt::MultiArrayPtr& chunkLengthArray() const { return chunkLengthArray_; }
  const mlrt::MultiArrayPtr& fifoArray() const { return fifoArray_; }
  const mlrt::MultiArrayPtr& fifoLengthArray() const { return fifoLengthArray_; }
  const mlrt::MultiArrayPtr& spkcacheArray() const { return spkcacheArray_; }
  const mlrt::MultiArrayPtr& spkcacheLengthArray() const { return spkcacheLengthArray_; }

 private:
  std::shared_ptr<mlrt::Model> mainModel_;
  double compilationDuration_;
  SortformerConfig config_;
  ANEMemoryOptimizer memoryOptimizer_;
  mlrt::MultiArrayPtr chunkArray_;
  mlrt::MultiArrayPtr chunkLengthArray_;
  mlrt::MultiArrayPtr fifoArray_;
  mlrt::MultiArrayPtr fifoLengthArray_;
  mlrt::MultiArrayPtr spkcacheArray_;
  mlrt::MultiArrayPtr spkcacheLengthArray_;
  // The number of what the cache and queue inputs hold (0: unnumbered), and
  // how many queue values were written under it.
  std::uint64_t stateVersion_ = 0;
  std::size_t fifoValuesWritten_ = 0;
};

}  // namespace vocalith
