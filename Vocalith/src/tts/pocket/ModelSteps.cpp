// The PocketTTS model steps: cache prefill through cond_step, one frame
// through flowlm_step, and the flow decoder's Euler steps from seeded noise.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"
#include "vocalith/tts/pocket/SeededRNG.hpp"

namespace vocalith {
namespace {

using ArrayPtr = PocketTtsSynthesizer::ArrayPtr;
constexpr int kLayers = PocketTtsConstants::kvCacheLayers;
constexpr std::int64_t kCacheLength = PocketTtsConstants::kvCacheMaxLength;
// One cache holds 2 * 1 * 512 * 16 * 64 = 1,048,576 floats, which is 4 MiB as float32. The third
// axis is the one bounded by kCacheLength.
const mlrt::Shape kCacheShape{2, 1, kCacheLength, 16, 64};

// The inputs every cache model takes: cache<i> and position<i>. A cache that
// only this state holds is handed over, so the model writes its new row where
// the cache lies instead of copying 4 MiB per layer and step.
mlrt::PredictionOptions addState(std::map<std::string, mlrt::FeatureValue>& features,
                                 const PocketTtsSynthesizer::KVCacheState& state) {
  mlrt::PredictionOptions options;
  for (int i = 0; i < kLayers; ++i) {
    const std::string cacheName = "cache" + std::to_string(i);
    const ArrayPtr& cache = state.caches[static_cast<std::size_t>(i)];
    // The count has to be read before the cache goes into features, and through a reference
    // instead of a copied pointer, because one more owner would raise it above 1. A cache shared
    // with another state is left unmarked, so that the other state's contents are not offered for
    // overwriting.
    if (cache.use_count() == 1) options.reusableInputs.insert(cacheName);
    features.emplace(cacheName, cache);
    features.emplace("position" + std::to_string(i), state.positions[static_cast<std::size_t>(i)]);
  }
  return options;
}

// Replaces the state layer by layer with the model's outputs.
void takeState(const mlrt::FeatureProvider& output, PocketTtsSynthesizer::KVCacheState& state, const char* model,
               const std::vector<std::string>& positionNames) {
  // Both models name their cache outputs alike but their position outputs differently, which is
  // why only the position names are a parameter.
  const std::vector<std::string>& cacheNames = PocketTtsSynthesizer::cacheOutputNames();
  for (std::size_t i = 0; i < static_cast<std::size_t>(kLayers); ++i) {
    ArrayPtr cache = output.multiArray(cacheNames[i]);
    if (!cache)
      throw PocketTTSError::processingFailed(std::string("Missing ") + model + " cache output: " + cacheNames[i]);
    ArrayPtr position = output.multiArray(positionNames[i]);
    if (!position || position->count() < 1) {
      throw PocketTTSError::processingFailed(std::string("Missing ") + model + " position output: " + positionNames[i]);
    }
    // A layer's cache and position are both checked before either is stored, so the two come from
    // the same step. If layer 3 lacks an output, layers 0 to 2 have already been replaced.
    state.caches[i] = std::move(cache);
    state.positions[i] = std::move(position);
  }
}

// A step that would write at position 512 or later is refused.
void requireRoom(const PocketTtsSynthesizer::KVCacheState& state, std::int64_t rows, const char* what) {
  // At position 511 one more row gives 512 and passes; at 512 it gives 513 and throws.
  const std::int64_t position = PocketTtsSynthesizer::cachePosition(state);
  if (position + rows > kCacheLength) {
    throw PocketTTSError::processingFailed(std::string(what) + " would pass the cache's " +
                                           std::to_string(kCacheLength) + " positions (at " + std::to_string(position) +
                                           ", " + std::to_string(rows) + " more)");
  }
}

ArrayPtr floatArray(const mlrt::Shape& shape, std::span<const float> values) {
  auto array = mlrt::MultiArray::make(shape, mlrt::DataType::float32);
  array->assign(values);
  return array;
}

}  // namespace

// The index is the layer number, so the order ties each output to its cache input, and the last
// name does not follow the numbering of the others. takeState reads kLayers entries, so the list
// must be at least that long.
const std::vector<std::string>& PocketTtsSynthesizer::cacheOutputNames() {
  static const std::vector<std::string> names = {
      "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
      "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
      "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
  return names;
}

// Position outputs of cond_step by layer, in the same order as cacheOutputNames. Swapping this
// list with the flowlm_step one would make takeState look for the other model's outputs.
const std::vector<std::string>& PocketTtsSynthesizer::condStepPositionNames() {
  static const std::vector<std::string> names = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
  return names;
}

const std::vector<std::string>& PocketTtsSynthesizer::flowlmStepPositionNames() {
  static const std::vector<std::string> names = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};
  return names;
}

// Every layer starts with a zeroed cache and a one-element position of 0, so the first row is
// counted from position 0.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::makeEmptyKVCache() {
  KVCacheState state;
  for (int i = 0; i < kLayers; ++i) {
    auto cache = mlrt::MultiArray::make(kCacheShape, mlrt::DataType::float32);
    cache->fill(0);
    state.caches.push_back(std::move(cache));
    auto position = mlrt::MultiArray::make({1}, mlrt::DataType::float32);
    position->fill(0);
    state.positions.push_back(std::move(position));
  }
  return state;
}

// Makes new arrays instead of sharing pointers. Copying the KVCacheState struct itself would leave
// both states owning the same arrays, and addState would then not mark them as reusable. After
// this copy each state can advance without touching the other.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::copyKVCache(const KVCacheState& state) {
  const auto copy = [](const ArrayPtr& source) {
    auto array = mlrt::MultiArray::make(source->shape(), source->dataType());
    array->copyFrom(*source);
    return array;
  };
  KVCacheState out;
  for (const ArrayPtr& cache : state.caches) out.caches.push_back(copy(cache));
  for (const ArrayPtr& position : state.positions) out.positions.push_back(copy(position));
  return out;
}

// The offset counts floats, not rows, and embeddingDim values must follow it, since subspan does
// not check this.
ArrayPtr PocketTtsSynthesizer::makeConditioningRow(std::span<const float> values, std::size_t offset) {
  return floatArray({1, 1, PocketTtsConstants::embeddingDim},
                    values.subspan(offset, static_cast<std::size_t>(PocketTtsConstants::embeddingDim)));
}

// Layer 0 stands for all layers. NaN, infinite and negative values read as 0, and a fraction is
// cut off. Large values are capped at 1024, which keeps the integer cast defined and is still far
// enough past 512 for requireRoom to refuse the step.
std::int64_t PocketTtsSynthesizer::cachePosition(const KVCacheState& state) {
  const double value = state.positions.at(0)->value(0);
  if (!std::isfinite(value) || value < 0) return 0;
  return value >= static_cast<double>(kCacheLength) * 2 ? kCacheLength * 2 : static_cast<std::int64_t>(value);
}

// Feeds one conditioning row and advances the state by the model's outputs. The room check comes
// first, so a refused row leaves the state as it was.
void PocketTtsSynthesizer::condStep(const ArrayPtr& row, KVCacheState& state, const mlrt::Model& model) {
  requireRoom(state, 1, "A cond_step");
  std::map<std::string, mlrt::FeatureValue> features{{"conditioning", row}};
  const mlrt::PredictionOptions options = addState(features, state);
  const auto output = model.prediction(mlrt::DictionaryFeatureProvider(std::move(features)), options);
  takeState(*output, state, "cond_step", condStepPositionNames());
}

// Takes the state by value: a caller that moves it in keeps the caches singly owned, so addState
// can mark them for reuse from the first row. Each row must hold at least embeddingDim values.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillRows(const std::vector<std::vector<float>>& rows,
                                                                     KVCacheState state, const mlrt::Model& model) {
  for (const std::vector<float>& row : rows) condStep(makeConditioningRow(row, 0), state, model);
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillFlatRows(std::span<const float> values,
                                                                         std::int64_t rowCount, KVCacheState state,
                                                                         const mlrt::Model& model) {
  // Dividing the size avoids the overflow that multiplying a huge rowCount by the width could
  // cause. If the width were 10, 35 values would hold 3 rows: a rowCount of 4 throws, and 3 leaves
  // the last 5 values unread. Negative counts are rejected before the unsigned cast.
  const auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  // A voice given as data may claim more rows than it holds: never read past them.
  if (rowCount < 0 || values.size() / width < static_cast<std::size_t>(rowCount)) {
    throw PocketTTSError::processingFailed("Voice prompt holds " + std::to_string(values.size()) + " values, not " +
                                           std::to_string(rowCount) + " rows of " + std::to_string(width));
  }
  for (std::int64_t r = 0; r < rowCount; ++r) {
    condStep(makeConditioningRow(values, static_cast<std::size_t>(r) * width), state, model);
  }
  return state;
}

// Fills a fresh cache with the voice rows and then the text rows. The order matters because each
// row is run against the state that the earlier ones left.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefill(std::span<const float> voicePrompt,
                                                                 std::int64_t promptLength,
                                                                 const std::vector<std::vector<float>>& textRows,
                                                                 const mlrt::Model& model) {
  KVCacheState state = makeEmptyKVCache();
  // Checking the total up front rejects an oversized prompt before the first model call. With 125
  // voice rows, 387 text rows just fit into 512 and 388 throw. A negative promptLength counts as 0
  // here and is refused by prefillFlatRows.
  requireRoom(state, std::max<std::int64_t>(promptLength, 0) + static_cast<std::int64_t>(textRows.size()), "A prefill");
  state = prefillFlatRows(voicePrompt, promptLength, std::move(state), model);
  state = prefillRows(textRows, std::move(state), model);
  logger().info("KV cache prefilled to position " + std::to_string(cachePosition(state)));
  return state;
}

PocketTtsSynthesizer::StepOutput PocketTtsSynthesizer::flowlmStep(const ArrayPtr& sequence, const ArrayPtr& bos,
                                                                  KVCacheState& state, const mlrt::Model& model) {
  requireRoom(state, 1, "A flowlm_step");
  std::map<std::string, mlrt::FeatureValue> features{{"sequence", sequence}, {"bos_emb", bos}};
  const mlrt::PredictionOptions options = addState(features, state);
  const auto output = model.prediction(mlrt::DictionaryFeatureProvider(std::move(features)), options);
  // The output called "input" is the transformer result that flowDecode takes. It and the logit
  // are checked before takeState replaces anything in the state.
  ArrayPtr transformerOut = output->multiArray("input");
  if (!transformerOut || transformerOut->count() < PocketTtsConstants::transformerDim) {
    throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  }
  const ArrayPtr eos = output->multiArray("var_2582");
  if (!eos || eos->count() < 1) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  const auto eosLogit = static_cast<float>(eos->value(0));
  takeState(*output, state, "flowlm_step", flowlmStepPositionNames());
  return StepOutput{std::move(transformerOut), eosLogit};
}

// Converts the first count elements to a {1, count} float32 array. Contiguous float32 and float16
// data are converted in bulk; any other type or layout goes element by element.
ArrayPtr PocketTtsSynthesizer::makeFloatRowArray(const mlrt::MultiArray& source, std::int64_t count) {
  // Never read past a shorter output.
  if (source.count() < count) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  auto array = mlrt::MultiArray::make({1, count}, mlrt::DataType::float32);
  float* out = array->dataAs<float>();
  if (source.dataType() == mlrt::DataType::float32 && source.isContiguous()) {
    std::memcpy(out, source.data(), static_cast<std::size_t>(count) * sizeof(float));
  } else if (source.dataType() == mlrt::DataType::float16 && source.isContiguous()) {
    mlrt::halfToFloat(source.dataAs<std::uint16_t>(), out, static_cast<std::size_t>(count));
  } else {
    for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(source.value(i));
  }
  return array;
}

// Asks the flow model for the velocity between times s and t. The latent must supply latentDim
// values.
std::vector<float> PocketTtsSynthesizer::flowDecoderStep(const ArrayPtr& transformerOut, std::span<const float> latent,
                                                         const mlrt::Model& model, float s, float t) {
  const float sValue[] = {s}, tValue[] = {t};
  const mlrt::DictionaryFeatureProvider input({{"transformer_out", transformerOut},
                                               {"latent", floatArray({1, PocketTtsConstants::latentDim}, latent)},
                                               {"s", floatArray({1, 1}, sValue)},
                                               {"t", floatArray({1, 1}, tValue)}});
  const auto output = model.prediction(input);
  const std::set<std::string> names = output->featureNames();
  // The output is found by position, not by a fixed name: std::set is sorted, so this is the
  // alphabetically first one. A model with several outputs would need the velocity to sort first.
  const ArrayPtr velocity = names.empty() ? nullptr : output->multiArray(*names.begin());
  if (!velocity || velocity->count() < PocketTtsConstants::latentDim) {
    throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
  }
  std::vector<float> values(static_cast<std::size_t>(PocketTtsConstants::latentDim));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(velocity->value(static_cast<std::int64_t>(i)));
  return values;
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const mlrt::MultiArray& transformerOut, int steps,
                                                    const mlrt::Model& model, SeededRNG& rng, float temperature) {
  constexpr float scale = 1.0f / 16777216.0f;  // 2^-24
  const float smallest = std::numeric_limits<float>::denorm_min();
  // The temperature acts as a variance, so 0.25 scales the noise by 0.5. At 0 the starting latent
  // is all zeros whatever the seed, though the draws are still made.
  const float spread = std::sqrt(temperature);
  std::vector<float> latent(static_cast<std::size_t>(PocketTtsConstants::latentDim));
  for (float& value : latent) {
    // Box-Muller turns two uniform draws into one normal value. Adding the smallest denormal keeps
    // a draw of 0 away from log(0): the root is then about 14.4 instead of infinite. For larger
    // draws the addition is lost in rounding. The number and order of the draws decide what a seed
    // produces, so changing either changes the audio.
    const float u1 = static_cast<float>(rng.next(16777217u)) * scale + smallest;
    const float u2 = static_cast<float>(rng.next(16777217u)) * scale;
    value = spread * (std::sqrt(-2.0f * std::log(u1)) * std::cos(6.2831855f * u2));
  }
  const ArrayPtr input = makeFloatRowArray(transformerOut, PocketTtsConstants::transformerDim);
  // Without steps the scaled noise itself is returned, and the division below never sees a zero.
  if (steps <= 0) return latent;
  const float dt = 1.0f / static_cast<float>(steps);
  for (int k = 0; k < steps; ++k) {
    const std::vector<float> velocity =
        flowDecoderStep(input, latent, model, dt * static_cast<float>(k), dt * static_cast<float>(k + 1));
    // Euler update over one interval. With 8 steps dt is 0.125: the first call covers 0 to 0.125
    // and the last 0.875 to 1. The velocity was computed from the whole latent before any element
    // changes here.
    for (std::size_t i = 0; i < latent.size(); ++i) latent[i] += velocity[i] * dt;
  }
  return latent;
}

}  // namespace vocalith
