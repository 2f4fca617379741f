// One chunk through the Kokoro model: inputs from the shared array pool, one
// prediction, the audio cut to its predicted length.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/TtsConstants.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"
#include "vocalith/tts/kokoro/TtsModels.hpp"

namespace vocalith {
namespace {

// The 5 s variant's last 100 ms are dropped for kept lengths in this range.
constexpr std::int64_t kFiveSecondCut = 2400;
// Inclusive upper end: a length of 107999 becomes 105599, while 108000 stays whole. The lower
// bound is exclusive, so a cut length keeps at least one sample.
constexpr std::int64_t kFiveSecondCutMax = 107999;

// Gives the shortest text that reads back as the same float. The search for 'e' and 'n' keeps ".0"
// off exponents, "inf" and "nan".
std::string shortestFloat(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // std::to_chars writes no terminating zero, so the end pointer sets the length.
  std::string shortest(text, result.ptr);
  // Whole numbers read as floats: "0.0", not "0".
  if (shortest.find_first_of(".eEn") == std::string::npos) shortest += ".0";
  return shortest;
}

// The sum of "pred_dur" in samples, when it is positive and fits.
std::optional<std::int64_t> predictedLength(const mlrt::MultiArray& durations) {
  // A single infinite or NaN duration carries through the sum, and the function then gives
  // nothing.
  const std::vector<float> values = durations.toFloats();
  float sum = 0;
  for (const float value : values) sum += value;
  // Rounding comes after the multiplication, so fractional durations add up first: 2.25 and 3.25
  // count as 5.5 frames. Values that round to 0 samples are refused below.
  const double samples = std::round(static_cast<double>(sum) * TtsConstants::samplesPerDurationFrame);
  // A sum that is not finite or does not fit keeps the whole output.
  if (!std::isfinite(samples) || samples <= 0 ||
      samples >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(samples);
}

}  // namespace

// The middle dimension of the "source_noise" input. The seconds are widened to 64 bits before the
// multiplication.
std::int64_t KokoroSynthesizer::noiseLength(Variant variant) {
  return static_cast<std::int64_t>(ModelNames::TTS::durationSeconds(variant)) * TtsConstants::audioSampleRate;
}

// The array has to be a contiguous float16 one, because count() half floats are written straight
// through its data pointer. The generator is seeded anew on each call, so repeated runs of the
// same chunk get different noise.
void KokoroSynthesizer::fillSourceNoise(mlrt::MultiArray& array) {
  const auto count = static_cast<std::size_t>(array.count());
  std::vector<float> values(count);
  std::random_device source;
  std::mt19937 generator(source());
  // Both ends included.
  std::uniform_real_distribution<float> uniform(-1.0f, std::nextafter(1.0f, 2.0f));
  for (float& value : values) value = uniform(generator);
  mlrt::floatToHalf(values.data(), array.dataAs<std::uint16_t>(), count);
}

KokoroSynthesizer::ChunkSynthesisResult KokoroSynthesizer::runChunk(std::int64_t index, std::int64_t chunkCount,
                                                                    const TextChunk& chunk,
                                                                    const ChunkInfoTemplate& chunkTemplate,
                                                                    std::vector<std::int32_t> inputIds,
                                                                    std::span<const float> styleVector) {
  const std::string k = std::to_string(index + 1);
  logger().info("Processing chunk " + k + "/" + std::to_string(chunkCount) + ": " + std::to_string(chunk.words.size()) +
                " words");
  logger().info("Chunk {} text: '{}'", k, unilog::Private{chunkTemplate.text});
  logger().info("Chunk " + k + " using Kokoro " + TtsModels::label(chunkTemplate.variant) + " model");
  auto [samples, seconds] =
      synthesizeChunk(chunk, std::move(inputIds), chunkTemplate.variant, chunkTemplate.targetTokens, styleVector);
  // The zero-based index travels with the samples so that assembleResult can restore the text
  // order; the one-based number is for the log.
  return ChunkSynthesisResult{index, std::move(samples), seconds};
}

std::pair<std::vector<float>, double> KokoroSynthesizer::synthesizeChunk(const TextChunk& chunk,
                                                                         std::vector<std::int32_t> inputIds,
                                                                         Variant variant, std::int64_t targetTokens,
                                                                         std::span<const float> styleVector) {
  // Holding the shared pointer keeps the model alive for the whole run, even if its other owners
  // let go of it.
  const std::shared_ptr<mlrt::Model> kokoro = model(variant);
  MultiArrayPool& pool = sharedArrayPool();
  const std::int64_t width = static_cast<std::int64_t>(styleVector.size());

  // Arrays rented so far; dropped (not given back) when renting fails.
  mlrt::MultiArrayPtr style = pool.rent({1, width}, mlrt::DataType::float32, false);
  style->assign(styleVector);

  // Too many ids are cut at the end: 100 ids for a target of 80 keep the first 80, and the closing
  // 0 goes with the rest. Since n is at most the current size, the resize never adds ids.
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(inputIds.size()), targetTokens);
  inputIds.resize(static_cast<std::size_t>(n));
  if (n < targetTokens) {
    logger().debug("input_ids length (" + std::to_string(n) + ") below targetTokens=" + std::to_string(targetTokens) +
                   " for chunk '" + chunk.text + "' \u2014 padding with zeros");
  }
  mlrt::MultiArrayPtr ids = pool.rent({1, targetTokens}, mlrt::DataType::int32, false);
  mlrt::MultiArrayPtr mask = pool.rent({1, targetTokens}, mlrt::DataType::int32, false);
  mlrt::MultiArrayPtr phases = pool.rent({1, 9}, mlrt::DataType::float32, true);
  mlrt::MultiArrayPtr noise;
  // The noise input is built only for a model that declares it. A null `noise` stands for its
  // absence in giveBack and in the feature map.
  if (kokoro->modelDescription().inputDescriptionsByName.count("source_noise")) {
    noise = pool.rent({1, noiseLength(variant), 9}, mlrt::DataType::float16, false);
    fillSourceNoise(*noise);
  }
  {
    auto* idData = ids->dataAs<std::int32_t>();
    auto* maskData = mask->dataAs<std::int32_t>();
    // Both arrays are cleared over their full width first, so values from an earlier use cannot
    // show through. With ids 0, 17, 0 and a target of 6, the ids become 0 17 0 0 0 0 and the mask
    // 1 1 1 0 0 0. The mask is what tells the closing 0 from padding.
    std::fill(idData, idData + targetTokens, 0);
    std::copy(inputIds.begin(), inputIds.end(), idData);
    std::fill(maskData, maskData + targetTokens, 0);
    std::fill(maskData, maskData + n, 1);
    std::fill(phases->dataAs<float>(), phases->dataAs<float>() + 9, 0.0f);
  }
  // Called on a failed prediction, on missing audio and at the normal end, once on each path. The
  // arrays belong to the pool again afterwards and must not be touched.
  const auto giveBack = [&] {
    if (noise) pool.recycle(noise, false);
    pool.recycle(phases, true);
    pool.recycle(mask, false);
    pool.recycle(ids, false);
    pool.recycle(style, false);
  };

  std::map<std::string, mlrt::FeatureValue> features{
      {"input_ids", ids}, {"attention_mask", mask}, {"ref_s", style}, {"random_phases", phases}};
  if (noise) features.emplace("source_noise", noise);
  const mlrt::DictionaryFeatureProvider provider(std::move(features));

  // Times the prediction alone; renting and filling the inputs and copying the audio stay out of
  // the figure.
  const auto start = std::chrono::steady_clock::now();
  mlrt::FeatureProviderPtr output;
  try {
    output = kokoro->prediction(provider);
  } catch (...) {
    giveBack();
    // Rethrows the same exception, so the caller sees the model's own error.
    throw;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::optional<mlrt::FeatureValue> audioValue = output->featureValue("audio");
  // A missing output and one that is not an array both end up null and share the error below.
  const mlrt::MultiArrayPtr audio = audioValue ? audioValue->multiArrayValue() : nullptr;
  if (!audio || audio->count() == 0) {
    std::string names;
    for (const std::string& name : output->featureNames()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    giveBack();
    throw TTSError::processingFailed("Failed to extract 'audio' output. Features: [" + names + "]");
  }
  // The length starts at the whole output and can only shrink: 120000 samples with 90000 predicted
  // give 90000, and on the 5 s variant the cut then leaves 87600. Without "pred_dur", or with an
  // unusable sum, the first reduction is skipped.
  std::int64_t length = audio->count();
  if (const mlrt::MultiArrayPtr durations = output->multiArray("pred_dur")) {
    if (const std::optional<std::int64_t> predicted = predictedLength(*durations)) {
      length = std::min(length, *predicted);
    }
  }
  if (variant == Variant::fiveSecond && length > kFiveSecondCut && length <= kFiveSecondCutMax) {
    length -= kFiveSecondCut;
  }
  std::vector<float> samples;
  // The block copy reads through a raw pointer, which needs float32 elements lying next to each
  // other. Other types and layouts are read element by element.
  if (audio->dataType() == mlrt::DataType::float32 && audio->isContiguous()) {
    const float* data = audio->dataAs<float>();
    samples.assign(data, data + length);
  } else {
    samples.resize(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i)
      samples[static_cast<std::size_t>(i)] = static_cast<float>(audio->value(i));
  }

  // Reading through both iterators needs at least one sample. That holds because empty audio was
  // refused, a predicted length is at least 1, and the cut applies only above 2400.
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  if (*high - *low != 0) {
    char range[96];
    std::snprintf(range, sizeof range, "Audio range: [%.4f, %.4f]", static_cast<double>(*low),
                  static_cast<double>(*high));
    logger().info(range);
  } else {
    // A flat signal is reported but still returned as a normal result.
    logger().warning("Prediction produced constant signal (min=max=" + shortestFloat(*low) + ").");
  }
  giveBack();
  return {std::move(samples), seconds};
}

}  // namespace vocalith
