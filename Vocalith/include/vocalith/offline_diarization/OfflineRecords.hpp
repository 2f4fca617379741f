// The records that pass between the offline diarizer's stages: one
// segmentation window, the whole segmentation, one speaker embedding with
// its time span, and the clustering result. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith {

struct SegmentationChunk {
  std::int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  std::vector<std::vector<float>> logProbs;        // per frame, per powerset class
  std::vector<std::vector<float>> speakerWeights;  // per frame, per local speaker
};

struct SegmentationOutput {
  std::vector<std::vector<std::vector<float>>> logProbs;        // window, frame, class
  std::vector<std::vector<std::vector<float>>> speakerWeights;  // window, frame, local speaker
  std::int64_t numChunks = 0;
  std::int64_t numFrames = 0;
  std::int64_t numSpeakers = 0;
  std::vector<double> chunkOffsets;
  double frameDuration = 0;
};

struct TimedEmbedding {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;  // first frame with a weight above 0.001, 0 when none
  std::int64_t endFrame = 0;    // last such frame, inclusive
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

struct VBxOutput {
  std::vector<std::vector<double>> gamma;
  std::vector<double> pi;
  std::vector<std::vector<std::int64_t>> hardClusters;
  std::vector<std::vector<double>> centroids;  // only after a re-clustering to the speaker-count bounds
  std::int64_t numClusters = 0;
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<std::int64_t> originalClusterCount;
};

}  // namespace vocalith
