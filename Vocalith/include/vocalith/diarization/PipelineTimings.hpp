// Seconds spent in the stages of one whole diarization, shared by the
// segmentation-and-embedding diarizer and the offline diarizer.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vocalith {

class PipelineTimings {
 public:
  // All zero.
  PipelineTimings() = default;
  // The six stages; the two totals are their sums (inference: segmentation,
  // embedding extraction and clustering; processing: all six).
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);
  // Every field as given, the totals too (as a stored form keeps them).
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds,
                  double totalInferenceSeconds, double totalProcessingSeconds);

  double modelCompilationSeconds() const { return modelCompilationSeconds_; }
  double audioLoadingSeconds() const { return audioLoadingSeconds_; }
  double segmentationSeconds() const { return segmentationSeconds_; }
  double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
  double speakerClusteringSeconds() const { return speakerClusteringSeconds_; }
  double postProcessingSeconds() const { return postProcessingSeconds_; }
  double totalInferenceSeconds() const { return totalInferenceSeconds_; }
  double totalProcessingSeconds() const { return totalProcessingSeconds_; }

  // Each stage's share of totalProcessingSeconds in percent, keyed "Model
  // Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
  // "Speaker Clustering", "Post Processing"; empty unless the total is above 0.
  std::map<std::string, double> stagePercentages() const;
  // The stage with the most seconds; the first of equal stages wins.
  std::string_view bottleneckStage() const;

  // An object of the eight field names, in field order. Throws EncodingError
  // for a value JSON cannot hold.
  std::string toJson() const;
  // Requires all eight keys, each a number; totals are kept as read. Throws DecodingError.
  static PipelineTimings fromJson(std::string_view json);

  bool operator==(const PipelineTimings&) const = default;

 private:
  double modelCompilationSeconds_ = 0;
  double audioLoadingSeconds_ = 0;
  double segmentationSeconds_ = 0;
  double embeddingExtractionSeconds_ = 0;
  double speakerClusteringSeconds_ = 0;
  double postProcessingSeconds_ = 0;
  double totalInferenceSeconds_ = 0;
  double totalProcessingSeconds_ = 0;
};

}  // namespace vocalith
