// The settings of one segmentation-and-embedding diarizer (DiarizerManager),
// which copies them when it is made.
#pragma once

#include <cstdint>

namespace vocalith {

struct DiarizerConfig {
  // Base of the speaker database's two distance thresholds: 1.2× assigns an
  // embedding to a known speaker, 0.8× also refines that speaker.
  float clusteringThreshold = 0.7f;
  // Seconds: the shortest segment reported, and the least speech that creates a speaker.
  float minSpeechDuration = 1.0f;
  // Seconds; handed to the speaker database, which keeps it.
  float minEmbeddingUpdateDuration = 2.0f;
  // Seconds; carried, not read by the diarizer.
  float minSilenceGap = 0.5f;
  // Carried, not read by the diarizer.
  std::int64_t numClusters = -1;
  // Active frames a chunk's local speaker needs for an embedding, an id and segments.
  float minActiveFramesCount = 10.0f;
  // Results also carry the speaker database and the stage timings.
  bool debugMode = false;
  // Seconds, each taken to the nearest whole second (halves away from zero).
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;

  // All the defaults above.
  static const DiarizerConfig& defaultConfig();

  bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace vocalith
