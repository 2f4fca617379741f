// The offline diarizer's two embedding models: the filter bank (audio →
// "fbank_features") and the speaker embedding ("fbank_features" and a
// per-frame "weights" mask → a 256-value "embedding"). Construction reads
// both models' descriptions once and fixes the input shapes; the embedding
// stage (extractEmbeddings) consumes the segmentation's chunks as they come,
// builds one mask per local speaker, runs the models in batches and projects
// the embeddings through the PLDA transform.
//
// Thread safety: the model operations may run on any thread; one stage runs
// at a time per extractor (its pooled mask matrices are shared by key).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/ModelDescription.hpp"
#include "mlrt/MultiArray.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/AsyncStream.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerConfig.hpp"
#include "vocalith/offline_diarization/OfflineRecords.hpp"
#include "vocalith/offline_diarization/PLDATransform.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

class ANEMemoryOptimizer;
class AudioSampleSource;

// An embedding whose PLDA projection is still to come.
struct OfflineEmbeddingPending {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
};

// The chunk facts that travel with a window through its filter-bank batch.
struct OfflineChunkBatchInfo {
  std::int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  std::vector<std::vector<float>> speakerWeights;
};

// A frame mask and the embedding computed for it.
struct CachedSpeakerEmbedding {
  std::vector<float> mask;
  std::vector<float> embedding;
};

// Linear interpolation from S to T values with pixel centres at half-integers, both ends clamped.
struct LinearResamplePlan {
  std::vector<std::int64_t> lowerIndices;
  std::vector<std::int64_t> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  std::int64_t maxIndex = 0;
  std::int64_t targetCount = 0;

  // sourceCount and targetCount ≥ 1.
  LinearResamplePlan(std::int64_t sourceCount, std::int64_t targetCount);
  // Empty for an empty input; otherwise needs more than maxIndex values.
  std::vector<float> apply(const std::vector<float>& values) const;
};

class OfflineEmbeddingExtractor {
 public:
  static constexpr std::int64_t defaultWeightFrameCount = 589;

  // Throws OfflineDiarizationError processingFailed with the first missing
  // feature's message ("FBANK model is missing `audio` multiarray input;
  // required for offline pipeline", …), after logging it at error level.
  OfflineEmbeddingExtractor(std::shared_ptr<mlrt::Model> fbankModel, std::shared_ptr<mlrt::Model> embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  // The shape rules of a multi-array constraint.
  static std::int64_t resolvedDimension(const mlrt::MultiArrayConstraint& constraint, std::int64_t fallback);
  static std::int64_t dimensionCount(const mlrt::MultiArrayConstraint& constraint);
  static mlrt::Shape resolvedShape(const mlrt::MultiArrayConstraint& constraint, const mlrt::Shape& desired);

  // A zero-filled filter-bank input holding the first min(elements, audioSampleCount, length) samples.
  mlrt::MultiArrayPtr makeAudioArray(const float* samples, std::int64_t length) const;
  // A zero-filled weights input holding the first min(elements, weightFrameCount, size) values.
  mlrt::MultiArrayPtr makeWeightsArray(const std::vector<float>& weights) const;
  // One batch prediction of the filter bank.
  std::vector<mlrt::MultiArrayPtr> runFbankBatch(const std::vector<mlrt::MultiArrayPtr>& inputs) const;
  mlrt::MultiArrayPtr runFbank(const mlrt::MultiArrayPtr& input) const;
  std::vector<float> runEmbedding(const mlrt::MultiArrayPtr& fbank, const mlrt::MultiArrayPtr& weights) const;
  // Both models once on silence.
  void warmup() const;
  static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
  static void writeProfilingLog(std::string_view message);

  // The embedding stage: one TimedEmbedding per usable local speaker of every
  // chunk, in chunk order and, within a chunk, in speaker order. Throws the
  // stream's error, CancellationError (checked at every chunk), the models'
  // and the source's errors, and OfflineDiarizationError processingFailed
  // for mismatched batch outputs.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& source,
                                                const AsyncStream<SegmentationChunk>& chunks,
                                                std::stop_token stopToken = {}) const;
  // The same over an in-memory recording and a finished segmentation.
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation,
                                                std::stop_token stopToken = {}) const;

  const std::string fbankInputName = "audio";
  const std::string fbankOutputName = "fbank_features";
  const std::string fbankFeatureName = "fbank_features";
  const std::string weightInputName = "weights";
  const std::string embeddingOutputName = "embedding";

  const mlrt::Shape& fbankInputShape() const { return fbankInputShape_; }
  const mlrt::Shape& weightInputShape() const { return weightInputShape_; }
  std::int64_t audioSampleCount() const { return audioSampleCount_; }
  std::int64_t weightFrameCount() const { return weightFrameCount_; }
  std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
  const PLDATransform& pldaTransform() const { return pldaTransform_; }
  const OfflineDiarizerConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }

 private:
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::shared_ptr<mlrt::Model> fbankModel_;
  std::shared_ptr<mlrt::Model> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  mlrt::Shape fbankInputShape_;
  mlrt::Shape weightInputShape_;
  std::int64_t audioSampleCount_ = 1;
  std::int64_t weightFrameCount_ = defaultWeightFrameCount;
  std::int64_t modelBatchLimit_ = 1;
};

}  // namespace vocalith
