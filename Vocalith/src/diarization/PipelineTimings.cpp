/*
 * Holds the seconds spent in six processing stages along with two totals, and reports them as
 * percentages, as the slowest stage or as JSON. The six-value constructor computes the totals and
 * delegates to the eight-value one, which fromJson calls directly so that stored totals come back
 * as they were written. The name table, the key table, the arrays built inside the methods and the
 * constructor parameters all follow one stage order, so a change to the stages has to be made in
 * all of them.
 */
#include "vocalith/diarization/PipelineTimings.hpp"

#include <array>
#include <utility>

#include "foundation/JsonCoding.hpp"

namespace vocalith {
namespace {

using json_coding::Json;

// Looked up by position in stagePercentages and bottleneckStage, so the order must match the
// stages arrays there.
constexpr std::array<std::string_view, 6> kStageNames = {"Model Compilation",  "Audio Loading",
                                                         "Segmentation",       "Embedding Extraction",
                                                         "Speaker Clustering", "Post Processing"};
// The six stages come first and the two totals last; toJson and fromJson pair these keys with
// values purely by position.
constexpr std::array<std::string_view, 8> kKeys = {
    "modelCompilationSeconds",  "audioLoadingSeconds",   "segmentationSeconds",   "embeddingExtractionSeconds",
    "speakerClusteringSeconds", "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"};

}  // namespace

// The inference total covers segmentation, embedding and clustering only, while the processing
// total covers all six stages. Stages of 1, 2, 3, 4, 5 and 6 seconds give 12 and 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : PipelineTimings(modelCompilationSeconds, audioLoadingSeconds, segmentationSeconds, embeddingExtractionSeconds,
                      speakerClusteringSeconds, postProcessingSeconds,
                      segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds,
                      modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds + embeddingExtractionSeconds +
                          speakerClusteringSeconds + postProcessingSeconds) {}

// Stores the totals as given, without comparing them to the sum of the stages.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds, double totalInferenceSeconds,
                                 double totalProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(totalInferenceSeconds),
      totalProcessingSeconds_(totalProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> shares;
  // Written as a negation so that NaN is caught along with zero and negative totals; each of these
  // gives an empty map instead of a meaningless division.
  if (!(totalProcessingSeconds_ > 0)) return shares;
  const std::array<double, 6> stages = {modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
                                        embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_};
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // A stage of 3 seconds in a total of 12 gives 25. The map orders its entries by name, not by
    // the order in which the stages run.
    shares.emplace(kStageNames[i], stages[i] / totalProcessingSeconds_ * 100.0);
  }
  return shares;
}

std::string_view PipelineTimings::bottleneckStage() const {
  const std::array<double, 6> stages = {modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
                                        embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_};
  std::size_t best = 0;
  for (std::size_t i = 1; i < stages.size(); ++i) {
    // The strict comparison keeps the earlier stage on a tie, so timings that are all zero report
    // "Model Compilation".
    if (stages[i] > stages[best]) best = i;
  }
  // The view points at a string literal, so it stays valid after this object is gone.
  return kStageNames[best];
}

std::string PipelineTimings::toJson() const {
  const std::array<double, 8> values = {modelCompilationSeconds_,    audioLoadingSeconds_,      segmentationSeconds_,
                                        embeddingExtractionSeconds_, speakerClusteringSeconds_, postProcessingSeconds_,
                                        totalInferenceSeconds_,      totalProcessingSeconds_};
  Json out = Json::object();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    out[std::string(kKeys[i])] = json_coding::number(values[i], std::string(kKeys[i]));
  }
  return out.dump();
}

// All eight keys are read through required, totals included, because the totals are not recomputed
// here.
PipelineTimings PipelineTimings::fromJson(std::string_view json) {
  const Json document = json_coding::parseObject(json);
  const json_coding::ObjectReader in(document, "");
  std::array<double, 8> v{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    v[i] = json_coding::asDouble(in.required(kKeys[i]), in.path(kKeys[i]));
  }
  // The positions follow kKeys, which matches the parameter order of the eight-value constructor.
  return PipelineTimings(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

}  // namespace vocalith
