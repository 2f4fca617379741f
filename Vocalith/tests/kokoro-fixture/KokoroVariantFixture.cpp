// The fixture synthesis variants: the real inputs and outputs of the Kokoro
// model, with audio made of one tone per token.
#include <cmath>
#include <numbers>

#include "KokoroFixture.hpp"
#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;
using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

namespace vocalith::kokorofixture {
namespace {

// tokenTone() and the graph in writeVariant() share these constants, so a change reaches both the
// audio and what tests expect of it. Id 10 gives 200 + 20 * 10 = 400 Hz, and 600 samples at this
// rate last 25 ms.
constexpr float kBaseFrequency = 200.0f;
constexpr float kFrequencyStep = 20.0f;
constexpr float kSampleRate = 24000.0f;

// 0 times the sum of x: ties an input into the output without changing it.
Var ignored(BundleWriter& w, const Var& x, const std::string& name) {
  auto asFloat = x.type == ScalarType::fp32 ? x : w.op("cast", {{"x", x}, {"dtype", "fp32"}}, name + "_float");
  auto sum = w.op("reduce_sum", {{"x", asFloat}}, name + "_sum");
  // The zero holds for finite input only: an infinity or NaN in x makes the product NaN, which
  // would spread to the whole audio.
  return w.op("mul", {{"x", sum}, {"y", 0.0f}}, name);
}

}  // namespace

// Computes outside the model the row that writeVariant() builds for one token. The float products
// are grouped differently there, so compare the two with a tolerance, not bit for bit.
std::vector<float> tokenTone(std::int32_t id, float amplitude) {
  std::vector<float> tone(static_cast<std::size_t>(kSamplesPerToken));
  const float frequency = kBaseFrequency + kFrequencyStep * static_cast<float>(id);
  for (std::size_t k = 0; k < tone.size(); ++k) {
    const float phase = frequency * (2.0f * std::numbers::pi_v<float> / kSampleRate) * static_cast<float>(k);
    tone[k] = amplitude * std::sin(phase);
  }
  return tone;
}

void writeVariant(const fs::path& bundle, const VariantOptions& options) {
  BundleWriter w;
  const std::int64_t T = options.tokens;
  auto ids = w.input("input_ids", ScalarType::int32, {1, T});
  auto mask = w.input("attention_mask", ScalarType::int32, {1, T});
  auto style = w.input("ref_s", ScalarType::fp32, {1, options.width});
  auto phases = w.input("random_phases", ScalarType::fp32, {1, 9});
  // `unused` gathers a zero from each input that has no effect on the sound, and is added to the
  // audio at the end.
  Var unused = ignored(w, style, "style_unused");
  unused = w.op("add", {{"x", unused}, {"y", ignored(w, phases, "phases_unused")}}, "unused_1");
  if (options.sourceNoise) {
    auto noise = w.input("source_noise", ScalarType::fp16, {1, options.noiseLength, 9});
    unused = w.op("add", {{"x", unused}, {"y", ignored(w, noise, "noise_unused")}}, "unused_2");
  }

  // Frequencies [T, 1] times the sample positions [1, 600].
  auto idColumn = w.op(
      "reshape", {{"x", w.op("cast", {{"x", ids}, {"dtype", "fp32"}}, "ids_float")}, {"shape", {-1, 1}}}, "id_column");
  auto frequency =
      w.op("add", {{"x", w.op("mul", {{"x", idColumn}, {"y", kFrequencyStep}}, "id_steps")}, {"y", kBaseFrequency}},
           "frequency");
  std::vector<float> positions(static_cast<std::size_t>(kSamplesPerToken));
  for (std::size_t k = 0; k < positions.size(); ++k) {
    positions[k] = 2.0f * std::numbers::pi_v<float> / kSampleRate * static_cast<float>(k);
  }
  auto steps = w.constant("sample_steps", Tensor::floats(std::move(positions), {1, kSamplesPerToken}));
  // Frequencies [T, 1] and steps [1, 600] broadcast to [T, 600], one row of samples per token. The
  // phase starts at 0 in each row.
  auto phase = w.op("mul", {{"x", frequency}, {"y", steps}}, "phase");
  auto tone = w.op("mul", {{"x", w.op("sin", {{"x", phase}}, "sine")}, {"y", options.amplitude}}, "tone");
  auto maskFloat = w.op("cast", {{"x", mask}, {"dtype", "fp32"}}, "mask_float");
  auto maskColumn = w.op("reshape", {{"x", maskFloat}, {"shape", {-1, 1}}}, "mask_column");
  // A mask value of 0 silences all 600 samples of its token, but the audio keeps its full length.
  auto masked = w.op("mul", {{"x", tone}, {"y", maskColumn}}, "masked_tone");

  if (options.workRounds > 0) {
    constexpr int kSize = 192;
    std::vector<float> weights(static_cast<std::size_t>(kSize * kSize));
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(static_cast<float>(i)) / kSize;
    auto matrix = w.constant("work_weights", Tensor::floats(std::move(weights), {kSize, kSize}));
    // The state starts as a 192 x 192 matrix of zeros that depends on the inputs through `unused`,
    // so the products are not a constant known in advance. Their result is tied in as one more
    // zero, which costs time without changing the sound.
    Var state =
        w.op("add", {{"x", w.op("mul", {{"x", matrix}, {"y", 0.0f}}, "work_start")}, {"y", unused}}, "work_state_0");
    for (int round = 0; round < options.workRounds; ++round) {
      state = w.op("matmul", {{"x", state}, {"y", matrix}}, "work_" + std::to_string(round));
    }
    unused = w.op("add", {{"x", unused}, {"y", ignored(w, state, "work_unused")}}, "unused_3");
  }

  auto withInputs = w.op("add", {{"x", masked}, {"y", unused}}, "tied_tone");
  // Rows are laid end to end, so token t fills samples 600 * t to 600 * t + 599, and 124 tokens
  // give 74400 samples.
  w.output(w.op("reshape", {{"x", withInputs}, {"shape", {1, -1}}}, options.audioName));
  if (options.predictedDurations && !options.fixedDurations.empty()) {
    const auto count = static_cast<std::int64_t>(options.fixedDurations.size());
    auto fixed = w.constant("fixed_durations", Tensor::floats(options.fixedDurations, {count}));
    // The number of durations may differ from T. Adding the ignored mask keeps this output
    // dependent on an input.
    w.output(w.op("add", {{"x", fixed}, {"y", ignored(w, maskFloat, "mask_unused")}}, "pred_dur"));
  } else if (options.predictedDurations) {
    // Masked tokens get a duration of 0, the others `framesPerToken`.
    w.output(w.op("mul", {{"x", maskFloat}, {"y", options.framesPerToken}}, "pred_dur"));
  }
  w.write(bundle);
}

void writeVariants(const fs::path& dir) {
  VariantOptions five;
  five.tokens = kFiveSecondTokens;
  five.sourceNoise = true;
  five.noiseLength = 120000;
  writeVariant(dir / "kokoro_21_5s.mlmodelc", five);
  VariantOptions fifteen;
  // The noise option keeps its default here, so this variant declares four inputs and the shorter
  // one five.
  fifteen.tokens = kFifteenSecondTokens;
  writeVariant(dir / "kokoro_21_15s.mlmodelc", fifteen);
}

}  // namespace vocalith::kokorofixture
