/*
 * Writes a streaming step model whose memory travels through its inputs and outputs, together with
 * a matching JSON description and test audio. A step looks for sudden rises and falls in four mel
 * bands, switches the matching slots on or off in enc_ret_kv, and turns the slots into a row of
 * six logits. With a convolution delay the row first passes through top_buffer. The caller must
 * feed each "_out" state into the next step, since the graph itself keeps nothing. writeVariant
 * passes the same options to build and metadataJson, which keeps the shapes in both files equal.
 */
#include "LSEENDFixture.hpp"

#include <cmath>
#include <fstream>
#include <numbers>

#include <fmt/format.h>

#include "mlrt/BundleWriter.hpp"
#include "vocalith/audio/AudioMelSpectrogram.hpp"

namespace fs = std::filesystem;

namespace vocalith::lseendfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

constexpr int kBins[kTones] = {9, 25, 42, 78};  // of a 256-point transform at 8 kHz
constexpr int kMels = 23;
constexpr int kContextFrames = 15;  // 2 · 7 + 1
// 15 context frames of 23 bands; the reshape to base_frames in build depends on this product.
constexpr int kInputDim = 345;
// The four tone slots plus one edge column on either side.
constexpr int kFull = 6;
constexpr int kLag = 3;

Var constantFloats(BundleWriter& w, const std::string& name, std::vector<float> values, mlrt::Shape shape) {
  return w.constant(name, Tensor::floats(std::move(values), std::move(shape)));
}

void build(BundleWriter& w, Options o) {
  // The buffer keeps one row even without a delay, so the input never has an empty axis.
  // metadataJson repeats this rule and must change with it.
  const int delayRows = std::max(o.convDelay, 1);
  auto frame = w.input("frame", ScalarType::fp32, {1, 1, kInputDim});
  auto encKv = w.input("enc_ret_kv", ScalarType::fp32, {1, kTones});
  auto encScale = w.input("enc_ret_scale", ScalarType::fp32, {1, 1});
  auto encConv = w.input("enc_conv_cache", ScalarType::fp32, {1, 8});
  auto decKv = w.input("dec_ret_kv", ScalarType::fp32, {1, o.passThroughElements});
  auto decScale = w.input("dec_ret_scale", ScalarType::fp32, {1, 1});
  auto top = w.input("top_buffer", ScalarType::fp32, {delayRows, kFull});
  auto ingest = w.input("ingest", ScalarType::fp32, {1});
  w.input("decode", ScalarType::fp32, {1});

  // Jumps of each band between base frames three apart, within the row's 15 frames.
  auto frames = w.op("reshape", {{"x", frame}, {"shape", {kContextFrames, kMels}}}, "base_frames");
  // Subtracting frames 0-11 from frames 3-14 gives twelve differences per band. With rows ten base
  // frames apart, neighbouring rows share two of these pairs, so no pair falls between two rows.
  auto later = w.op("slice_by_size", {{"x", frames}, {"begin", {kLag, 0}}, {"size", {kContextFrames - kLag, kMels}}},
                    "later_frames");
  auto earlier = w.op("slice_by_size", {{"x", frames}, {"begin", {0, 0}}, {"size", {kContextFrames - kLag, kMels}}},
                      "earlier_frames");
  auto jumps = w.op("sub", {{"x", later}, {"y", earlier}}, "jumps");
  // The maximum and minimum over time are kept separately because one row can hold both an onset
  // and an offset of the same band. The kept axis makes them [1, 23], and the band selection then
  // gives [1, 4], the shape of enc_ret_kv.
  auto rises = w.op("reduce_max", {{"x", jumps}, {"axes", {0}}, {"keep_dims", true}}, "rises");
  auto falls = w.op("reduce_min", {{"x", jumps}, {"axes", {0}}, {"keep_dims", true}}, "falls");
  std::vector<float> pick(static_cast<std::size_t>(kTones * kMels), 0.0f);
  // Each matrix row has a single 1 at its tone's band, so the linear op merely picks four of the
  // 23 bands.
  for (int k = 0; k < kTones; ++k) pick[static_cast<std::size_t>(k * kMels + toneBand(k))] = 1.0f;
  auto bands = constantFloats(w, "tone_bands", std::move(pick), {kTones, kMels});
  auto rise = w.op("linear", {{"x", rises}, {"weight", bands}}, "tone_rises");
  auto fall = w.op("linear", {{"x", falls}, {"weight", bands}}, "tone_falls");
  auto onset = w.op("greater", {{"x", rise}, {"y", kJump}}, "onsets");
  auto offset = w.op("less", {{"x", fall}, {"y", -kJump}}, "offsets");
  auto ones = w.op("ones_like", {{"x", encKv}}, "ones");
  auto zeros = w.op("zeros_like", {{"x", encKv}}, "zeros");
  // Offsets are applied first and onsets second, so a band that both drops and rises within one
  // row ends up on. A slot with neither keeps its previous state.
  auto afterOffset = w.op("select", {{"cond", offset}, {"a", zeros}, {"b", encKv}}, "after_offsets");
  auto switched = w.op("select", {{"cond", onset}, {"a", ones}, {"b", afterOffset}}, "switched");
  auto ingesting = w.op("greater", {{"x", ingest}, {"y", 0.5f}}, "ingesting");
  // When ingest is 0.5 or less the frame is ignored and the slots stay as they were, yet the step
  // still produces a row from them.
  auto flags = w.op("select", {{"cond", ingesting}, {"a", switched}, {"b", encKv}}, "speaking");

  auto centred = w.op("sub", {{"x", flags}, {"y", 0.5f}}, "centred");
  // A slot that is off gives (0 - 0.5) · 8 = -4 and one that is on gives +4. The edge columns stay
  // at -6, below both.
  auto speakers = w.op("mul", {{"x", centred}, {"y", 8.0f}}, "speaker_logits");
  auto edge = constantFloats(w, "edge_logit", {-6.0f}, {1, 1});
  auto row = w.op("concat", {{"values", std::vector<Var>{edge, speakers, edge}}, {"axis", 1}}, "logit_row");

  // Drops the output named in missingOutput. The identity op gives a value its output name, which
  // states passed straight through from an input need.
  const auto output = [&](const Var& value, const std::string& name) {
    if (name != o.missingOutput) w.output(w.op("identity", {{"x", value}}, name));
  };
  if (o.convDelay > 0) {
    // The delay line answers with its oldest row, moves the others up and appends the new one.
    // With a delay of 2, a buffer [a, b] and a new row c answer a and leave [b, c], so c is
    // answered two steps later. It advances on each step, whether or not the frame was ingested.
    auto oldest = w.op("slice_by_size", {{"x", top}, {"begin", {0, 0}}, {"size", {1, kFull}}}, "oldest_row");
    std::vector<Var> rows;
    if (o.convDelay > 1) {
      rows.push_back(
          w.op("slice_by_size", {{"x", top}, {"begin", {1, 0}}, {"size", {o.convDelay - 1, kFull}}}, "kept_rows"));
    }
    rows.push_back(row);
    // With a delay of 1 no older row remains, and the new row alone is the next buffer.
    auto shifted = rows.size() == 1 ? row : w.op("concat", {{"values", rows}, {"axis", 0}}, "shifted_rows");
    output(w.op("reshape", {{"x", oldest}, {"shape", {1, 1, kFull}}}, "answered"), "full_logits");
    output(shifted, "top_buffer_out");
  } else {
    output(w.op("reshape", {{"x", row}, {"shape", {1, 1, kFull}}}, "answered"), "full_logits");
    output(top, "top_buffer_out");
  }
  output(flags, "enc_ret_kv_out");
  output(w.op("add", {{"x", encScale}, {"y", ingest}}, "ingested"), "enc_ret_scale_out");
  output(encConv, "enc_conv_cache_out");
  output(decKv, "dec_ret_kv_out");
  output(decScale, "dec_ret_scale_out");
  w.describe("frame", "one spliced feature row");
}

}  // namespace

double toneFrequency(int tone) { return kBins[tone] * static_cast<double>(kSampleRate) / 256.0; }

int toneBand(int tone) {
  static const std::vector<std::vector<float>> bank =
      AudioMelSpectrogram::melFilterbank(256, kMels, kSampleRate, 0, kSampleRate / 2.0f);
  int best = 0;
  for (int b = 1; b < kMels; ++b) {
    // Picks the filter that weighs the tone's bin most. The strict comparison keeps the lower band
    // on a tie.
    if (bank[static_cast<std::size_t>(b)][static_cast<std::size_t>(kBins[tone])] >
        bank[static_cast<std::size_t>(best)][static_cast<std::size_t>(kBins[tone])]) {
      best = b;
    }
  }
  return best;
}

// The state shapes must equal the input shapes declared in build. real_output_dim is the full
// width less the two edge columns, 6 - 2 = 4. Doubled braces are the format string's escape for
// literal ones.
std::string metadataJson(Options o) {
  const int delayRows = std::max(o.convDelay, 1);
  return fmt::format(
      R"({{"input_dim": {}, "full_output_dim": {}, "real_output_dim": {}, "encoder_layers": 1, "decoder_layers": 1,
"encoder_dim": 8, "num_heads": 1, "key_dim": 8, "head_dim": 8, "encoder_conv_cache_len": 8, "top_buffer_len": {},
"conv_delay": {}, "max_nspks": {}, "frame_hz": 10, "target_sample_rate": {}, "compute_precision": "float32",
"state_shapes": {{"enc_ret_kv": [1, {}], "enc_ret_scale": [1, 1], "enc_conv_cache": [1, 8],
"dec_ret_kv": [1, {}], "dec_ret_scale": [1, 1], "top_buffer": [{}, {}]}}}})",
      kInputDim, kFull, kFull - 2, delayRows, o.convDelay, kFull, kSampleRate, kTones, o.passThroughElements, delayRows,
      kFull);
}

void writeVariant(const fs::path& folder, const std::string& modelPath, Options options, bool package) {
  const fs::path base = folder / modelPath;
  // modelPath can contain folders of its own, so the parent of the full path is created, not just
  // `folder`.
  fs::create_directories(base.parent_path());
  BundleWriter w;
  build(w, options);
  if (package) {
    w.writePackage(base.string() + ".mlpackage");
  } else {
    w.write(base.string() + ".mlmodelc");
  }
  std::ofstream(base.string() + ".json") << metadataJson(options);
}

std::vector<float> speak(const std::vector<diarfixture::Turn>& turns, double seconds, float amplitude) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * kSampleRate)), 0.0f);
  for (const auto& turn : turns) {
    const double w = 2 * std::numbers::pi * toneFrequency(turn.tone) / kSampleRate;
    const auto first = static_cast<std::size_t>(std::llround(turn.start * kSampleRate));
    const auto last = std::min(samples.size(), static_cast<std::size_t>(std::llround(turn.end * kSampleRate)));
    // Raised-cosine edges of 30 ms: an abrupt start would click in every band.
    const double ramp = 0.03 * kSampleRate;
    for (std::size_t n = first; n < last; ++n) {
      // Distance to the nearer end of the turn, so one formula fades in and out. The ramp is 240
      // samples: the gain is 0 at the edge, 0.5 at 120 and 1 from 240 on. As `last` is already
      // clamped, a turn cut by the recording's end fades out too; one shorter than about 60 ms
      // never reaches full gain.
      const double edge = std::min(static_cast<double>(n - first), static_cast<double>(last - 1 - n));
      const double gain = edge >= ramp ? 1.0 : 0.5 * (1.0 - std::cos(std::numbers::pi * edge / ramp));
      samples[n] += amplitude * static_cast<float>(gain * std::sin(w * static_cast<double>(n)));
    }
  }
  return samples;
}

}  // namespace vocalith::lseendfixture
