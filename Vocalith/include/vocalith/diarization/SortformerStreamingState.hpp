// The memory the Sortformer diarizer carries from one chunk to the next: a
// first-in-first-out queue of recent frame embeddings and a speaker cache of
// selected older ones, with the model's probabilities for them and the
// running mean of the embeddings of silent frames. All arrays are flat and
// frame-major (row r of width W at r·W … r·W + W − 1). Plain values, copied
// on assignment.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vocalith/foundation/SortformerConfig.hpp"

namespace vocalith {

struct SortformerStreamingState {
  // spkcacheLength rows of preEncoderDims values.
  std::vector<float> spkcache;
  std::int64_t spkcacheLength = 0;
  // numSpeakers probabilities per cache row; none until the first compression.
  std::optional<std::vector<float>> spkcachePreds;
  // fifoLength rows, oldest first.
  std::vector<float> fifo;
  std::int64_t fifoLength = 0;
  // numSpeakers probabilities per queue row; none until the first update.
  std::optional<std::vector<float>> fifoPreds;
  // preEncoderDims values.
  std::vector<float> meanSilenceEmbedding;
  std::int64_t silenceFrameCount = 0;

  // Empty, with room reserved so that steady-state appends do not reallocate.
  explicit SortformerStreamingState(const SortformerConfig& config);
  SortformerStreamingState() = default;

  // Empties every array (the silence mean too), zeroes the lengths and the
  // silence count and drops both probability arrays. A cleared state is
  // re-created from a configuration before it is updated again.
  void clear();
};

// The outcome of one state update: the probabilities of the chunk's own
// frames (confirmed) and of its right-context frames (tentative).
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers = SortformerConfig::numSpeakers;

  std::int64_t confirmedFrameCount() const {
    return numSpeakers > 0 ? static_cast<std::int64_t>(confirmed.size()) / numSpeakers : 0;
  }
  std::int64_t tentativeFrameCount() const {
    return numSpeakers > 0 ? static_cast<std::int64_t>(tentative.size()) / numSpeakers : 0;
  }
};

}  // namespace vocalith
