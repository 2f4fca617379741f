#include "vocalith/diarization/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>

#include "mlrt/Model.hpp"
#include "vocalith/foundation/DiarizerError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/runtime/ZeroCopyFeatureProvider.hpp"

namespace vocalith {
namespace {

void touch(const mlrt::MultiArray& array) {
  if (array.count() == 0) return;
  volatile double sink = array.value(0) + array.value(array.count() - 1);
  (void)sink;
}

// Repeats the first `written` logical elements of row 0 until the row's
// `length` elements are full: with n written so far, the first min(length − n, n)
// go to position n.
void repeatRow(float* row, std::int64_t written, std::int64_t length) {
  if (written <= 0) return;
  std::int64_t n = written;
  while (n < length) {
    const std::int64_t count = std::min(length - n, n);
    std::memmove(row + n, row, static_cast<std::size_t>(count) * sizeof(float));
    n += count;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<mlrt::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)),
      logger_(LogCategory::embeddingExtractor),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
  std::vector<std::vector<float>> embeddings;
  if (masks.empty()) return embeddings;
  const auto frames = static_cast<std::int64_t>(masks.front().size());
  const mlrt::MultiArrayPtr waveform =
      memoryOptimizer_->createAlignedArray({3, windowSamples}, mlrt::DataType::float32);
  const mlrt::MultiArrayPtr maskArray = memoryOptimizer_->createAlignedArray({3, frames}, mlrt::DataType::float32);

  // The waveform, once for all masks: samples past the first row run into the
  // second, which nothing reads; shorter audio is repeated over the row.
  memoryOptimizer_->copyIntoMultiArray(audio, *waveform, 0, false);
  const auto count = static_cast<std::int64_t>(audio.size());
  if (count >= 1 && count < windowSamples) repeatRow(waveform->dataAs<float>(), count, windowSamples);
  // Mask frames that cover real audio, to the nearest frame.
  const std::int64_t validFrames = std::min(frames, (frames * count + windowSamples / 2) / windowSamples);

  embeddings.reserve(masks.size());
  float* maskRow = maskArray->dataAs<float>();
  for (const std::vector<float>& mask : masks) {
    float activity = 0;
    for (float v : mask) activity += v;
    if (activity < minActivityThreshold) {
      embeddings.emplace_back(static_cast<std::size_t>(embeddingSize), 0.0f);
      continue;
    }
    // Row 0 only; rows 1 and 2 stay zero. The mask lies over the repeated audio frame for frame.
    std::fill(maskRow, maskRow + frames, 0.0f);
    const std::int64_t copied = std::min<std::int64_t>(validFrames, static_cast<std::int64_t>(mask.size()));
    std::copy_n(mask.begin(), copied, maskRow);
    repeatRow(maskRow, copied, frames);

    const ZeroCopyDiarizerFeatureProvider provider(
        {{"waveform", mlrt::FeatureValue(waveform)}, {"mask", mlrt::FeatureValue(maskArray)}});
    touch(*waveform);
    touch(*maskArray);
    const mlrt::FeatureProviderPtr output = wespeakerModel_->prediction(provider);
    const mlrt::MultiArrayPtr values = output ? output->multiArray("embedding") : nullptr;
    std::vector<float> embedding(static_cast<std::size_t>(embeddingSize), 0.0f);
    if (values) {
      try {
        const mlrt::MultiArrayPtr view = memoryOptimizer_->makeZeroCopyView(values, {embeddingSize}, 0);
        embedding = view->toFloats();
      } catch (const DiarizerError&) {
        // Too small for a view: whatever values there are, the rest stays zero.
        const std::int64_t n = std::min<std::int64_t>(embeddingSize, values->count());
        for (std::int64_t i = 0; i < n; ++i)
          embedding[static_cast<std::size_t>(i)] = static_cast<float>(values->value(i));
      }
    }
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace vocalith
