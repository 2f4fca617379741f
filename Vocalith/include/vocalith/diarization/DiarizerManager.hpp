// Tells who spoke when in a recording of 16 kHz mono samples. The recording
// is cut into chunks (10 s by default); per chunk the segmentation model finds
// which of three chunk-local speakers talk, the embedding model gives each
// local speaker a voice embedding from the frames where it talks alone, the
// speaker database maps each embedding to a known or new speaker (so ids stay
// stable across chunks and calls), and the active frames become segments on
// the caller's time axis.
//
// Thread safety: calls are serialised (one at a time; callers wait). The
// speaker database may be used from other threads meanwhile through its own
// lock; each assignment sees the database as it is at that moment.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vocalith/diarization/AudioValidation.hpp"
#include "vocalith/diarization/DiarizationResult.hpp"
#include "vocalith/diarization/DiarizerConfig.hpp"
#include "vocalith/diarization/DiarizerModels.hpp"
#include "vocalith/diarization/EmbeddingExtractor.hpp"
#include "vocalith/diarization/SegmentationProcessor.hpp"
#include "vocalith/diarization/SpeakerManager.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class DiarizerManager {
 public:
  static constexpr std::int64_t modelWindowSamples = 160000;  // 10 s at 16 kHz per chunk
  static constexpr double frameStepSeconds = 0.016875;        // 270 samples at 16 kHz
  static constexpr float overlapLimit = 2.0f;                 // frames this busy are left out of every mask
  static constexpr float activityLevel = 0.3f;
  static constexpr float overlappedActivityLevel = 0.15f;

  explicit DiarizerManager(DiarizerConfig config = {});
  DiarizerManager(const DiarizerManager&) = delete;
  DiarizerManager& operator=(const DiarizerManager&) = delete;

  bool isAvailable() const;
  const DiarizerConfig& config() const { return config_; }
  // Null while no models are loaded.
  std::shared_ptr<mlrt::Model> segmentationModel() const;
  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor() const;
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor);
  SpeakerManager& speakerManager() { return speakerManager_; }
  const SpeakerManager& speakerManager() const { return speakerManager_; }

  // Stores the models (replacing earlier ones) and a new embedding extractor.
  void initialize(DiarizerModels models);
  // Drops the models; the extractor and the speaker database remain.
  void cleanup();

  bool validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::isValidEmbedding(embedding);
  }
  AudioValidationResult validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
  }
  // Adds speakers whose ids are new; known ids are left as they are.
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers);

  // One embedding of the whole clip (not normalised, not validated). Throws
  // DiarizerError notInitialized, processingFailed (no frame count in the
  // segmentation model's description), embeddingExtractionFailed, and the
  // extractor's errors.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

  // Diarizes the samples; atTime is the first sample's time in seconds on the
  // caller's axis and sampleRate sets the chunk length and the times (no
  // resampling is done). Throws DiarizerError notInitialized; processingFailed
  // naming the setting for a configuration whose values are not finite, whose
  // chunk does not advance or reaches past the model window, or for a rate
  // that is not positive; and the errors of the models (a failing chunk ends
  // the call; the database keeps the assignments of earlier chunks).
  DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                               double atTime = 0);

  // The embedding masks of a chunk's three local speakers, one value per
  // frame: its activity, or 0 in frames whose activities sum to overlapLimit
  // or more (overlapping speech).
  static std::vector<std::vector<float>> embeddingMasks(
      const std::vector<SegmentationProcessor::FrameActivity>& activity);

 private:
  struct ChunkResult {
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0;
    double embeddingSeconds = 0;
    double clusteringSeconds = 0;
  };
  struct Chunking {
    std::int64_t chunkSize;
    std::int64_t step;
  };
  Chunking checkedChunking(std::int64_t sampleRate) const;
  ChunkResult processChunk(std::span<const float> chunk, const DiarizerModels& models, std::int64_t chunkSize,
                           std::vector<float>& paddedBuffer, double chunkOffset);

  mutable std::mutex callMutex_;
  AppLogger logger_;
  const DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  AudioValidation audioValidation_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  SpeakerManager speakerManager_;
};

}  // namespace vocalith
