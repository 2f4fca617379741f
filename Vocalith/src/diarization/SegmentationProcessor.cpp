/*
 * Runs a segmentation model on one chunk of audio and turns its class scores into on/off flags for
 * three speakers in each frame. speakerActivity copies the audio into an input of fixed size,
 * predicts, checks the output's shape, picks each frame's best class with decodeFrame and looks up
 * that class's flags in powerset. The result carries the model's own output along with the flags.
 */
#include "vocalith/diarization/SegmentationProcessor.hpp"

#include <algorithm>
#include <cmath>

#include "mlrt/Model.hpp"
#include "vocalith/foundation/DiarizerError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace vocalith {
namespace {

// Formats a shape for error messages, for example "[1, 2, 3]"; an empty shape gives "[]".
std::string shapeText(const mlrt::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Reads an input's first and last element once, so that its storage is
// resident before the prediction.
void touch(const mlrt::MultiArray& array) {
  // An empty array has no first or last element to read.
  if (array.count() == 0) return;
  // The volatile target keeps the compiler from removing reads whose result is never used.
  volatile double sink = array.value(0) + array.value(array.count() - 1);
  (void)sink;
}

}  // namespace

// The index is the class number: 0 is silence, 1 to 3 are single speakers and 4 to 6 are pairs, so
// class 5 marks the first and third speakers. The row order must match the order of the model's
// classes.
const std::array<SegmentationProcessor::FrameActivity, SegmentationProcessor::classes>&
SegmentationProcessor::powerset() {
  static constexpr std::array<FrameActivity, classes> table = {{
      {0, 0, 0},
      {1, 0, 0},
      {0, 1, 0},
      {0, 0, 1},
      {1, 1, 0},
      {1, 0, 1},
      {0, 1, 1},
  }};
  return table;
}

SegmentationProcessor::SegmentationProcessor()
    : logger_(LogCategory::segmentationProcessor), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Returns the index of the highest score. The strict comparison lets the lower class win a tie,
// and an empty span gives 0, the silent class.
std::int64_t SegmentationProcessor::decodeFrame(std::span<const float> scores) {
  std::int64_t best = 0;
  for (std::size_t c = 1; c < scores.size(); ++c) {
    if (scores[c] > scores[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(c);
  }
  return best;
}

SegmentationProcessor::Result SegmentationProcessor::speakerActivity(std::span<const float> audioChunk,
                                                                     const mlrt::Model& segmentationModel,
                                                                     std::int64_t chunkSize) const {
  const mlrt::MultiArrayPtr input = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, mlrt::DataType::float32);
  // Samples beyond chunkSize are ignored. A negative size is raised to zero first, as the cast
  // would turn it into a huge limit.
  const auto used =
      std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)));
  memoryOptimizer_->copyIntoMultiArray(audioChunk.first(used), *input, 0, true);
  const ZeroCopyDiarizerFeatureProvider provider({{"audio", mlrt::FeatureValue(input)}});
  touch(*input);
  mlrt::FeatureProviderPtr output = segmentationModel.prediction(provider);

  const mlrt::MultiArrayPtr segments = output ? output->multiArray("segments") : nullptr;
  if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  const mlrt::Shape& shape = segments->shape();
  // Expects batch, frames and classes, with at least one batch entry and one class. Zero frames
  // are allowed and lead to an empty window.
  if (shape.size() != 3 || shape[0] < 1 || shape[2] < 1) {
    throw DiarizerError::processingFailed("Unexpected segments output shape " + shapeText(shape));
  }
  const std::int64_t frames = shape[1];
  const std::int64_t width = shape[2];

  // The scores of the first batch entry, row after row.
  std::vector<float> scores(static_cast<std::size_t>(frames * width));
  // Contiguous float32 data can be copied as one block; other types or layouts are read one
  // element at a time and converted.
  if (segments->dataType() == mlrt::DataType::float32 && segments->isContiguous()) {
    std::copy_n(segments->dataAs<float>(), scores.size(), scores.begin());
  } else {
    for (std::size_t i = 0; i < scores.size(); ++i)
      scores[i] = static_cast<float>(segments->value(static_cast<std::int64_t>(i)));
  }

  // Frame f occupies width scores starting at f * width, so with 7 classes frame 2 is scores 14 to
  // 20.
  const auto classOf = [&](std::int64_t f) {
    return decodeFrame(
        std::span<const float>(scores).subspan(static_cast<std::size_t>(f * width), static_cast<std::size_t>(width)));
  };
  std::vector<FrameActivity> window(static_cast<std::size_t>(frames), FrameActivity{0, 0, 0});
  mlrt::MultiArrayPtr decoded;
  // Only a DiarizerError selects the fallback; other exceptions leave the method.
  try {
    decoded = memoryOptimizer_->createAlignedArray({1, frames, 3}, mlrt::DataType::float32);
  } catch (const DiarizerError&) {
    // Decoded straight into the nested arrays instead.
  }
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t c = classOf(f);
    if (c >= classes) continue;  // no speaker for classes past the table
    const FrameActivity& active = powerset()[static_cast<std::size_t>(c)];
    for (std::int64_t k = 0; k < 3; ++k) {
      if (decoded) {
        decoded->setValue({0, f, k}, active[static_cast<std::size_t>(k)]);
      } else {
        window[static_cast<std::size_t>(f)][static_cast<std::size_t>(k)] = active[static_cast<std::size_t>(k)];
      }
    }
  }
  // When the aligned array was used, the nested arrays still hold their initial zeros and are
  // filled from it here.
  if (decoded) {
    for (std::int64_t f = 0; f < frames; ++f) {
      for (std::int64_t k = 0; k < 3; ++k) {
        window[static_cast<std::size_t>(f)][static_cast<std::size_t>(k)] =
            static_cast<float>(decoded->value({0, f, k}));
      }
    }
  }
  Result result;
  result.activity.push_back(std::move(window));
  result.output = std::move(output);
  return result;
}

}  // namespace vocalith
