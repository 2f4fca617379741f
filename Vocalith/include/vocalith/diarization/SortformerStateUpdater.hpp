// Keeps the Sortformer diarizer's memory of the past within a fixed size.
// After every model call it separates the probabilities of the chunk's own
// frames (confirmed) from those of its look-ahead (tentative), appends the
// chunk's frames to the queue, moves the oldest queue frames into the
// speaker cache when the queue overflows, keeps the running mean of the
// embeddings of silent frames, and compresses an overflowing speaker cache
// back to its capacity: per speaker the frames that speak most clearly for
// that speaker, plus a few silence frames per speaker.
//
// Thread safety: holds only its configuration (immutable); the state it
// updates belongs to the caller, who serialises updates of one state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vocalith/diarization/SortformerStreamingState.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/SortformerConfig.hpp"

namespace vocalith {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(const SortformerConfig& config);

  const SortformerConfig& config() const { return config_; }
  // Category "SortformerStateUpdater".
  const AppLogger& logger() const { return logger_; }

  // Updates the state in place from one model call's outputs: `predictions`
  // holds numSpeakers probabilities for each cache row, then each queue row,
  // then each chunk frame; `chunkEmbeddings` preEncoderDims values per chunk
  // frame, of which the first leftContext and the last rightContext frames
  // are context. Throws SortformerError insufficientPredsLength or
  // insufficientChunkLength for short outputs, before the queue or the cache
  // change (the queue's probabilities may already be refreshed).
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunkEmbeddings,
                                        std::span<const float> predictions, std::int64_t leftContext,
                                        std::int64_t rightContext) const;

  // 1 / (1 + e^(−x)) of every element.
  static std::vector<float> sigmoid(std::span<const float> values);

 private:
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                            std::span<const float> predictions, std::int64_t frames) const;
  void compressSpeakerCache(SortformerStreamingState& state) const;

  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace vocalith
