/*
 * Prepares model inputs and runs the two stages that turn audio into speaker embeddings: FBANK
 * features from samples, then an embedding from those features and per-frame weights. The
 * constructor checks both models' descriptions and fixes the input shapes and sample and frame
 * counts that later array building and warmup rely on. Arrays are allocated through the shared
 * memory optimizer and filled by copying. A finished segmentation is replayed as a stream of
 * chunks into the stream-based overload of extractEmbeddings(). LinearResamplePlan precomputes
 * indices and weights so that one plan can resample many vectors of equal length.
 */
#include "vocalith/offline_diarization/OfflineEmbeddingExtractor.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mlrt/Model.hpp"
#include "offline_diarization/ModelOutput.hpp"
#include "offline_diarization/ProfilingLine.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/runtime/ANEMemoryOptimizer.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace vocalith {
namespace {

// The pointer leads into the map, so it is valid only as long as the model description is. Null
// means the name is absent.
const mlrt::FeatureDescription* find(const std::map<std::string, mlrt::FeatureDescription>& descriptions,
                                     const std::string& name) {
  const auto found = descriptions.find(name);
  return found == descriptions.end() ? nullptr : &found->second;
}

bool isMultiArray(const mlrt::FeatureDescription* d) { return d && d->type == mlrt::FeatureType::multiArray; }

std::string joined(const mlrt::Shape& shape) { return fmt::format("{}", fmt::join(shape, "\u00d7")); }

// Copies `count` floats into the first logical elements of an aligned array (through its strides).
void copyLeading(mlrt::MultiArray& array, const float* values, std::int64_t count) {
  // Returning early also covers an empty vector, whose data pointer may be null. Callers keep
  // `count` within array.count(); nothing here checks it.
  if (count <= 0) return;
  if (array.isContiguous()) {
    std::copy_n(values, count, array.dataAs<float>());
    return;
  }
  const auto& shape = array.shape();
  // Padding can sit between rows, so each run along the last axis is copied separately and
  // offsetOf() finds where it starts. Within a run the elements must be adjacent. With shape 2×3,
  // a row stride of 4 and 5 values, 3 go to offset 0 and the other 2 to offset 4.
  const std::int64_t last = shape.empty() ? 1 : shape.back();
  float* data = array.dataAs<float>();
  for (std::int64_t start = 0; start < count; start += last) {
    const std::int64_t n = std::min(last, count - start);
    std::copy_n(values + start, n, data + array.offsetOf(start));
  }
}

}  // namespace

// Both model pointers must be non-null, as they are dereferenced without a check. A description
// that lacks a needed input or output makes construction fail, so such a mismatch shows up here
// and not during extraction.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<mlrt::Model> fbankModel,
                                                     std::shared_ptr<mlrt::Model> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : logger_(LogCategory::offlineEmbeddingExtractor),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)) {
  // Always throws, which is why the pointers tested before each call can be dereferenced
  // afterwards.
  const auto refuse = [&](const std::string& message) {
    logger_.error(message);
    throw OfflineDiarizationError::processingFailed(message);
  };
  const auto& fbank = fbankModel_->modelDescription();
  const auto& embedding = embeddingModel_->modelDescription();

  const auto* audio = find(fbank.inputDescriptionsByName, fbankInputName);
  if (!audio || !audio->multiArrayConstraint) {
    refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  const std::int64_t window = config_.segmentation.windowSampleCount().value_or(160000);
  // The model's own size counts only up to the configured window, and the result is at least 1.
  // With a window of 160000, a model size of 80000 gives 80000 and one of 200000 gives 160000.
  audioSampleCount_ =
      std::max<std::int64_t>(std::min(resolvedDimension(*audio->multiArrayConstraint, window), window), 1);
  {
    // Starts from at least three axes of size 1 with the samples on the last, such as 1×1×160000.
    // Positive sizes set by the model then take precedence, so the array can be longer than
    // audioSampleCount_.
    mlrt::Shape desired(
        static_cast<std::size_t>(std::max<std::int64_t>(dimensionCount(*audio->multiArrayConstraint), 3)), 1);
    desired.back() = audioSampleCount_;
    fbankInputShape_ = resolvedShape(*audio->multiArrayConstraint, desired);
  }
  if (!isMultiArray(find(fbank.outputDescriptionsByName, fbankOutputName))) {
    refuse("FBANK model missing `fbank_features` multiarray output");
  }
  if (!isMultiArray(find(embedding.inputDescriptionsByName, fbankFeatureName))) {
    refuse("Embedding model missing `fbank_features` multiarray input");
  }
  const auto* weights = find(embedding.inputDescriptionsByName, weightInputName);
  if (!weights || !weights->multiArrayConstraint) refuse("Embedding model missing `weights` multiarray input");
  // Unlike the sample count, this has no upper cap: the model's size is taken as it is, and the
  // default applies only if the model gives none.
  weightFrameCount_ =
      std::max<std::int64_t>(resolvedDimension(*weights->multiArrayConstraint, defaultWeightFrameCount), 1);
  {
    // Same scheme as for the audio input, but with two axes as the minimum, such as 1×frames.
    mlrt::Shape desired(
        static_cast<std::size_t>(std::max<std::int64_t>(dimensionCount(*weights->multiArrayConstraint), 2)), 1);
    desired.back() = weightFrameCount_;
    weightInputShape_ = resolvedShape(*weights->multiArrayConstraint, desired);
  }
  // A batch size of 0 becomes 1 and one of 100 becomes 32.
  modelBatchLimit_ = std::clamp<std::int64_t>(config_.embedding.batchSize, 1, 32);
  // Only the name is checked; runEmbedding() throws if the output turns out to hold no array.
  if (!find(embedding.outputDescriptionsByName, embeddingOutputName)) {
    refuse("Embedding model missing `embedding` multiarray output");
  }
  logger_.debug(fmt::format(
      "Offline embedding configured with FBANK input {}[{}] \u2192 {}; embedding consumes {} + {}[{}] (frames={}), "
      "maxBatch={}, output={}",
      fbankInputName, joined(fbankInputShape_), fbankOutputName, fbankFeatureName, weightInputName,
      joined(weightInputShape_), weightFrameCount_, modelBatchLimit_, embeddingOutputName));
}

// Takes the last axis if its size is positive, else the one before it, else the fallback. Sizes
// below 1 count as not fixed: 1×500×0 gives 500.
std::int64_t OfflineEmbeddingExtractor::resolvedDimension(const mlrt::MultiArrayConstraint& constraint,
                                                          std::int64_t fallback) {
  const auto& shape = constraint.shape;
  if (shape.empty()) return fallback;
  if (shape.back() >= 1) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
  return fallback;
}

// Uses the same order of sources as resolvedShape(): first enumerated shape, default shape, then
// size ranges. The result is 0 if none is given, so callers raise it to a minimum.
std::int64_t OfflineEmbeddingExtractor::dimensionCount(const mlrt::MultiArrayConstraint& constraint) {
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
  if (!constraint.shape.empty()) return static_cast<std::int64_t>(constraint.shape.size());
  return static_cast<std::int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

// Builds a shape without zero or negative sizes. The model decides the number of axes, and
// `desired` only fills those it leaves open: template 1×1×0 with desired 1×1×80000 gives
// 1×1×80000.
mlrt::Shape OfflineEmbeddingExtractor::resolvedShape(const mlrt::MultiArrayConstraint& constraint,
                                                     const mlrt::Shape& desired) {
  const auto want = [&](std::size_t i) -> std::int64_t {
    if (desired.empty()) return 1;
    // If the model has more axes than `desired`, the last desired size is repeated for the extra
    // ones.
    return i < desired.size() ? desired[i] : desired.back();
  };
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  const mlrt::Shape* templateShape = nullptr;
  if (!enumerated.empty() && !enumerated.front().empty()) {
    templateShape = &enumerated.front();
  } else if (!constraint.shape.empty()) {
    templateShape = &constraint.shape;
  }
  mlrt::Shape out;
  if (templateShape) {
    for (std::size_t i = 0; i < templateShape->size(); ++i) {
      const std::int64_t entry = (*templateShape)[i];
      out.push_back(entry > 0 ? entry : std::max<std::int64_t>(1, want(i)));
    }
    return out;
  }
  const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
  if (!ranges.empty()) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // A positive lower bound beats the desired size, so a range starting at 16000 gives 16000
      // even if 80000 was asked for.
      out.push_back(std::max<std::int64_t>(1, ranges[i].lowerBound > 0 ? ranges[i].lowerBound : want(i)));
    }
    return out;
  }
  for (const std::int64_t d : desired) out.push_back(std::max<std::int64_t>(1, d));
  return out;
}

mlrt::MultiArrayPtr OfflineEmbeddingExtractor::makeAudioArray(const float* samples, std::int64_t length) const {
  auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, mlrt::DataType::float32);
  // Three limits apply: the array's capacity, the configured sample count and the samples on hand.
  // A negative length counts as 0. The samples are copied, so the caller's buffer may go away
  // afterwards.
  copyLeading(*array, samples, std::min({array->count(), audioSampleCount_, std::max<std::int64_t>(length, 0)}));
  return array;
}

mlrt::MultiArrayPtr OfflineEmbeddingExtractor::makeWeightsArray(const std::vector<float>& weights) const {
  auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, mlrt::DataType::float32);
  // Weights beyond weightFrameCount_ are cut off, not resampled; LinearResamplePlan is the means
  // of fitting a vector to another length.
  copyLeading(*array, weights.data(),
              std::min({array->count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())}));
  return array;
}

// Returns one feature array per input, in input order. It is all or nothing: a single missing
// output throws and discards the whole batch.
std::vector<mlrt::MultiArrayPtr> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<mlrt::MultiArrayPtr>& inputs) const {
  if (inputs.empty()) return {};
  std::vector<mlrt::FeatureProviderPtr> providers;
  providers.reserve(inputs.size());
  for (const auto& input : inputs) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(FeatureDictionary{{fbankInputName, input}}));
  }
  const mlrt::ArrayBatchProvider batch(std::move(providers));
  const mlrt::ArrayBatchProvider results = fbankModel_->predictions(batch);
  // Results are matched to inputs by index alone, so a different count would leave features that
  // cannot be assigned to their audio.
  if (results.count() != inputs.size()) {
    throw OfflineDiarizationError::processingFailed(
        fmt::format("FBANK batch produced {} outputs for {} inputs", results.count(), inputs.size()));
  }
  std::vector<mlrt::MultiArrayPtr> outputs;
  outputs.reserve(inputs.size());
  for (std::size_t i = 0; i < results.count(); ++i) {
    const auto features = results.features(i);
    auto array = features ? features->multiArray(fbankOutputName) : nullptr;
    if (!array) {
      throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                      " output at batch index " + std::to_string(i));
    }
    outputs.push_back(std::move(array));
  }
  return outputs;
}

mlrt::MultiArrayPtr OfflineEmbeddingExtractor::runFbank(const mlrt::MultiArrayPtr& input) const {
  // Goes through the batch path with one input, so the count and null checks there apply here as
  // well.
  const auto outputs = runFbankBatch({input});
  if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  return outputs.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbedding(const mlrt::MultiArrayPtr& fbank,
                                                           const mlrt::MultiArrayPtr& weights) const {
  const ZeroCopyDiarizerFeatureProvider input({{fbankFeatureName, fbank}, {weightInputName, weights}});
  const auto output = embeddingModel_->prediction(input);
  const auto array = output->multiArray(embeddingOutputName);
  if (!array)
    throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName + " output");
  const auto values = detail::OutputFloats::read(*array);
  // Copies the floats into a vector of its own, so the result stays valid after `output` and its
  // array are released.
  return std::vector<float>(values.data(), values.data() + values.size());
}

// Sends one dummy input through both models in the normal order, with the same shapes as real
// input. The embedding is thrown away, but errors still reach the caller.
void OfflineEmbeddingExtractor::warmup() const {
  const auto silence = memoryOptimizer_->createAlignedArray(fbankInputShape_, mlrt::DataType::float32);
  const auto features = runFbank(silence);
  (void)runEmbedding(features, makeWeightsArray(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f)));
}

// Gives 0 instead of an error for empty vectors, unequal lengths or a zero vector. For {1, 0} and
// {1, 1} it is 1 / 1.414, about 0.707.
float OfflineEmbeddingExtractor::cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  const int n = static_cast<int>(a.size());
  const float dot = cblas_sdot(n, a.data(), 1, b.data(), 1);
  // Taking each root before multiplying keeps the product in float range: squared norms of 1e20
  // would multiply to 1e40 and overflow, while their roots give 1e20.
  const float denominator =
      std::sqrt(cblas_sdot(n, a.data(), 1, a.data(), 1)) * std::sqrt(cblas_sdot(n, b.data(), 1, b.data(), 1));
  return denominator > 0 ? dot / denominator : 0;
}

void OfflineEmbeddingExtractor::writeProfilingLog(std::string_view message) {
  static const AppLogger fallback(LogCategory::offlineEmbeddingExtractor);
  detail::writeProfilingLine(message, fallback);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stopToken) const {
  const ArrayAudioSampleSource source(audio);
  auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
  for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
    const auto index = static_cast<std::size_t>(i);
    // Chunks without speaker weights are left out, but the others keep their original index, so
    // chunkIndex can have gaps.
    if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
    SegmentationChunk chunk;
    chunk.chunkIndex = i;
    // Without a recorded offset, windows are taken to lie end to end: with 10-second windows,
    // chunk 3 starts at 30 s.
    chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                   ? segmentation.chunkOffsets[index]
                                   : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
    chunk.frameDuration = segmentation.frameDuration;
    if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
    chunk.speakerWeights = segmentation.speakerWeights[index];
    continuation.yield(std::move(chunk));
  }
  // All chunks are queued before reading starts on this thread, so the stream has to be closed
  // first; otherwise its reader would never see an end.
  continuation.finish();
  return extractEmbeddings(source, stream, stopToken);
}

// Needs a sourceCount of at least 1, because positions are clamped to sourceCount - 1. The two
// weights of each output element add up to 1.
LinearResamplePlan::LinearResamplePlan(std::int64_t sourceCount, std::int64_t target) : targetCount(target) {
  const float scale = static_cast<float>(target) / static_cast<float>(sourceCount);
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(target, 0));
  lowerIndices.resize(n);
  upperIndices.resize(n);
  lowerWeights.resize(n);
  upperWeights.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Maps the centre of output element i to a source position. Going from 4 to 2 elements gives
    // 0.5 and 2.5, the averages of elements 0 and 1 and of 2 and 3. Going from 2 to 4 gives -0.25,
    // 0.25, 0.75 and 1.25, whose ends are then clamped to 0 and 1.
    float pos = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    if (pos > static_cast<float>(sourceCount - 1)) pos = static_cast<float>(sourceCount - 1);
    if (pos <= 0) pos = 0;
    const auto lower = static_cast<std::int64_t>(std::floor(pos));
    // At the last source element both indices coincide and the fraction is 0, which avoids reading
    // past the end.
    const std::int64_t upper = std::min(sourceCount - 1, lower + 1);
    const float frac = pos - static_cast<float>(lower);
    lowerIndices[i] = lower;
    upperIndices[i] = upper;
    lowerWeights[i] = 1.0f - frac;
    upperWeights[i] = frac;
    maxIndex = std::max(maxIndex, upper);
  }
}

// An empty input gives an empty result, not targetCount zeros. Other inputs must hold more than
// maxIndex elements, as the indices are used unchecked.
std::vector<float> LinearResamplePlan::apply(const std::vector<float>& values) const {
  if (values.empty()) return {};
  std::vector<float> out(static_cast<std::size_t>(targetCount));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = values[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i] +
             values[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
  }
  return out;
}

}  // namespace vocalith
