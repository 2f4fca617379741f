/*
 * Writes four model bundles and a vocabulary into a folder, or keeps what an earlier call left
 * there. The preprocessor, prediction network and joint network are built op by op with
 * BundleWriter, while the encoder is written as ONNX and then converted. writeFullSizeStandIn()
 * runs the steps and writes the layout stamp last, so the stamp stands for a finished set. The
 * networks share the size constants below, and the output shapes of one must fit the inputs of the
 * next.
 */
#include "FullSizeStandIn.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "OnnxPeer.hpp"
#include "mlrt/BundleWriter.hpp"
#include "support/whole_file.hpp"

namespace fs = std::filesystem;

namespace vocalith::asrfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

// Bumped whenever what is written changes: an older stand-in is written anew.
constexpr const char* kLayout = "asr-v3-stand-in 2";

// At 16 kHz the window is 15 s (240,000 samples), a frame covers 25 ms (400) and frames start 10
// ms apart (160).
constexpr std::int64_t kWindow = 240000;
constexpr std::int64_t kMels = 128;
constexpr std::int64_t kFft = 512;
constexpr std::int64_t kWindowLength = 400;
constexpr std::int64_t kHop = 160;
// Holds because the convolution pads half a window length on both sides: (240000 + 400 - 400) /
// 160 + 1 = 1501.
constexpr std::int64_t kMelFrames = kWindow / kHop + 1;  // 1501
constexpr std::int64_t kBins = kFft / 2 + 1;             // 257
constexpr std::int64_t kPrediction = 640;
constexpr std::int64_t kEncoder = 1024;
// The blank is the last id: 0 to 8191 are vocabulary tokens and 8192 is the blank, which makes
// 8,193 in all.
constexpr std::int64_t kBlank = 8192;
constexpr std::int64_t kTokens = kBlank + 1;
constexpr std::int64_t kDurations = 5;

// A weight stored in half precision and widened to fp32 at load.
Var halfWeight(BundleWriter& w, const std::string& name, std::vector<float> values, mlrt::Shape shape) {
  // The stored constant takes a suffixed name, so that the widened value can carry the plain one.
  auto stored = w.constant(name + "_fp16", Tensor::floats(std::move(values), shape, ScalarType::fp16));
  return w.op("constexpr_cast", {{"source_val", stored}, {"output_dtype", "fp32"}}, name);
}

// `scale` is the standard deviation. A fixed seed gives the same values on each run of the same
// build, and callers pass different seeds so that no two matrices are alike.
std::vector<float> normal(std::size_t count, float scale, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> distribution(0.0f, scale);
  std::vector<float> v(count);
  for (float& x : v) x = distribution(generator);
  return v;
}

// Samples to log-mel frames: a Hann-windowed real DFT of 512 points as a
// strided convolution (cosines, then sines), the power per bin, triangular
// mel filters and the logarithm. 1,501 frames of 128 bands per window.
void writePreprocessor(const fs::path& bundle) {
  BundleWriter w;
  auto audio = w.input("audio_signal", ScalarType::fp32, {1, kWindow});
  auto length = w.input("audio_length", ScalarType::int32, {1});
  // One row of 400 coefficients per filter: rows 0 to 256 hold the cosines and rows 257 to 513 the
  // sines. The split of the squares further down depends on this order.
  std::vector<float> basis(static_cast<std::size_t>(2 * kBins * kWindowLength));
  for (std::int64_t f = 0; f < kBins; ++f)
    for (std::int64_t n = 0; n < kWindowLength; ++n) {
      // Divided by 399, not 400, so that the window is zero at both its first and its last sample.
      const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / (kWindowLength - 1));
      // The phase runs over 512 points although only 400 samples are read, as if the frame were
      // padded with zeros. Neighbouring bins are therefore 16000 / 512 = 31.25 Hz apart.
      const double phase = 2 * std::numbers::pi * static_cast<double>(f * n) / kFft;
      basis[static_cast<std::size_t>(f * kWindowLength + n)] = static_cast<float>(hann * std::cos(phase));
      basis[static_cast<std::size_t>((kBins + f) * kWindowLength + n)] = static_cast<float>(hann * std::sin(phase));
    }
  const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  std::vector<float> filters(static_cast<std::size_t>(kMels * kBins), 0.0f);
  const double top = mel(8000.0);
  for (std::int64_t m = 0; m < kMels; ++m) {
    // The inverse of mel(): point i of 130 spaced evenly in mel, from edge(0) = 0 Hz to edge(129)
    // = 8000 Hz. Neighbouring filters share points, so the last one, m = 127, ends exactly at 8000
    // Hz.
    const auto edge = [&](std::int64_t i) {
      return 700.0 * (std::pow(10.0, top * static_cast<double>(i) / (kMels + 1) / 2595.0) - 1.0);
    };
    const double left = edge(m), centre = edge(m + 1), right = edge(m + 2);
    for (std::int64_t f = 0; f < kBins; ++f) {
      const double hz = 8000.0 * static_cast<double>(f) / (kBins - 1);
      // Rises from 0 at the left edge to 1 at the centre and falls back to 0 at the right. Filter
      // 0 ends near 28 Hz, below bin 1 at 31.25 Hz, so its whole row is zero.
      const double weight = hz < left || hz > right ? 0.0
                            : hz < centre           ? (hz - left) / (centre - left)
                                                    : (right - hz) / (right - centre);
      filters[static_cast<std::size_t>(m * kBins + f)] = static_cast<float>(weight);
    }
  }
  // The convolution needs a channel axis: [1, 240000] becomes [1, 1, 240000].
  auto signal = w.op("expand_dims", {{"x", audio}, {"axes", {1}}}, "signal");
  auto spectrum = w.op("conv",
                       {{"x", signal},
                        {"weight", halfWeight(w, "dft", std::move(basis), {2 * kBins, 1, kWindowLength})},
                        {"strides", {static_cast<int>(kHop)}},
                        {"pad_type", "custom"},
                        {"pad", {static_cast<int>(kWindowLength / 2), static_cast<int>(kWindowLength / 2)}}},
                       "spectrum");
  auto squares = w.op("square", {{"x", spectrum}}, "squares");
  // The first 257 channels are the squared cosine parts and the last 257 the squared sine parts;
  // their sum is the power of each bin.
  auto parts = w.ops("split", {{"x", squares}, {"axis", 1}, {"num_splits", 2}}, {"real_power", "imaginary_power"});
  auto power = w.op("add", {{"x", parts[0]}, {"y", parts[1]}}, "power");
  auto banded =
      w.op("matmul", {{"x", halfWeight(w, "mel_filters", std::move(filters), {kMels, kBins})}, {"y", power}}, "banded");
  // Keeps the logarithm finite for silence and for a filter whose weights are all zero.
  auto floored = w.op("add", {{"x", banded}, {"y", 5.9604645e-8f}}, "floored");
  w.output(w.op("log", {{"x", floored}}, "mel"));
  // The same count as kMelFrames for a full window: 240000 / 160 + 1 = 1501. A length of 0 still
  // gives 1.
  auto hops = w.op("floor_div", {{"x", length}, {"y", static_cast<int>(kHop)}}, "hops");
  w.output(w.op("add", {{"x", hops}, {"y", 1}}, "mel_length"));
  w.describe("audio_signal", "16 kHz mono samples of one window");
  w.write(bundle);
}

// The token's embedding through two LSTM layers of 640.
void writePredictionNetwork(const fs::path& bundle) {
  BundleWriter w;
  auto targets = w.input("targets", ScalarType::int32, {1, 1});
  w.input("target_length", ScalarType::int32, {1});
  // The first axis of both states is the layer, so one tensor carries the state of the two layers.
  auto h = w.input("h_in", ScalarType::fp32, {2, 1, kPrediction});
  auto c = w.input("c_in", ScalarType::fp32, {2, 1, kPrediction});
  auto table = halfWeight(w, "embedding", normal(static_cast<std::size_t>(kTokens * kPrediction), 1.0f, 3),
                          {kTokens, kPrediction});
  Var x = w.op("gather", {{"x", table}, {"indices", targets}, {"axis", 0}}, "embedded");  // [1, 1, 640]
  std::vector<Var> hOut, cOut;
  for (int l = 0; l < 2; ++l) {
    const std::string n = std::to_string(l);
    const auto layerState = [&](const Var& all, const std::string& name) {
      // Cuts out layer l and drops the layer axis: [2, 1, 640] becomes [1, 640].
      return w.op("slice_by_index",
                  {{"x", all},
                   {"begin", {l, 0, 0}},
                   {"end", {l + 1, 1, static_cast<int>(kPrediction)}},
                   {"squeeze_mask", {1, 0, 0}}},
                  name);
    };
    // About 0.04 for 640 inputs, which keeps a weighted sum of them about as large as one input.
    const float scale = 1.0f / std::sqrt(static_cast<float>(kPrediction));
    // The factor 4 packs the three gates and the cell candidate of an LSTM into one matrix. The
    // layer number is added to the seed, so the layers get different weights.
    const auto weight = [&](const std::string& name, std::uint32_t seed) {
      return halfWeight(w, name + n, normal(static_cast<std::size_t>(4 * kPrediction * kPrediction), scale, seed),
                        {4 * kPrediction, kPrediction});
    };
    auto outs =
        w.ops("lstm",
              {{"x", x},
               {"initial_h", layerState(h, "h" + n)},
               {"initial_c", layerState(c, "c" + n)},
               {"weight_ih", weight("weight_ih", 11 + l)},
               {"weight_hh", weight("weight_hh", 21 + l)},
               {"bias",
                halfWeight(w, "bias" + n,
                           normal(static_cast<std::size_t>(4 * kPrediction), 0.05f, static_cast<std::uint32_t>(31 + l)),
                           {4 * kPrediction})},
               {"output_sequence", true}},
              {"sequence" + n, "h_next" + n, "c_next" + n});
    // The second layer reads the first layer's output sequence.
    x = outs[0];
    // Puts the layer axis back, so that the concat below yields [2, 1, 640], the shape of h_in and
    // c_in, and a caller can feed the states into the next step.
    hOut.push_back(w.op("expand_dims", {{"x", outs[1]}, {"axes", {0}}}, "h_layer" + n));
    cOut.push_back(w.op("expand_dims", {{"x", outs[2]}, {"axes", {0}}}, "c_layer" + n));
  }
  // [1, 1, 640] becomes [1, 640, 1], the shape that the joint network takes as decoder_step.
  w.output(w.op("transpose", {{"x", x}, {"perm", {0, 2, 1}}}, "decoder"));
  w.output(w.op("concat", {{"values", hOut}, {"axis", 0}}, "h_out"));
  w.output(w.op("concat", {{"values", cOut}, {"axis", 0}}, "c_out"));
  w.write(bundle);
}

// Gives a single value the shape [1, 1, 1]. The last op has to carry the output's name, so for an
// integer the reshape takes a suffixed name and the cast to int32 the plain one.
void outputScalar(BundleWriter& w, const Var& value, const std::string& name, bool isInt) {
  auto shaped = w.op("reshape", {{"x", value}, {"shape", {1, 1, 1}}}, isInt ? name + "_value" : name);
  w.output(isInt ? w.op("cast", {{"x", shaped}, {"dtype", "int32"}}, name) : shaped);
}

// Encoder and prediction projections to 640, relu, 8,193 token and 5
// duration logits. The token logits' weights are small beside their biases
// and the blank's bias is far below: some token on every frame, which one
// following the inputs; duration bin 4 (four frames) always.
void writeJoint(const fs::path& bundle) {
  BundleWriter w;
  auto encoderStep = w.input("encoder_step", ScalarType::fp32, {1, kEncoder, 1});
  auto decoderStep = w.input("decoder_step", ScalarType::fp32, {1, kPrediction, 1});
  auto encoderRow = w.op("reshape", {{"x", encoderStep}, {"shape", {1, static_cast<int>(kEncoder)}}}, "encoder_row");
  auto decoderRow = w.op("reshape", {{"x", decoderStep}, {"shape", {1, static_cast<int>(kPrediction)}}}, "decoder_row");
  auto fromEncoder = w.op("linear",
                          {{"x", encoderRow},
                           {"weight", halfWeight(w, "joint_encoder_weight",
                                                 normal(static_cast<std::size_t>(kPrediction * kEncoder),
                                                        1.0f / std::sqrt(static_cast<float>(kEncoder)), 41),
                                                 {kPrediction, kEncoder})}},
                          "from_encoder");
  auto fromDecoder = w.op("linear",
                          {{"x", decoderRow},
                           {"weight", halfWeight(w, "joint_decoder_weight",
                                                 normal(static_cast<std::size_t>(kPrediction * kPrediction),
                                                        1.0f / std::sqrt(static_cast<float>(kPrediction)), 42),
                                                 {kPrediction, kPrediction})}},
                          "from_decoder");
  auto hidden = w.op("relu", {{"x", w.op("add", {{"x", fromEncoder}, {"y", fromDecoder}}, "joint_sum")}}, "hidden");
  // One linear layer answers both questions: rows 0 to 8192 are the tokens and rows 8193 to 8197
  // the durations.
  const std::int64_t outputs = kTokens + kDurations;
  std::vector<float> bias = normal(static_cast<std::size_t>(outputs), 1.0f, 44);
  // These values replace random ones, so they must be set after the fill. Among the durations only
  // row 8197, bin 4, gets 100.
  bias[static_cast<std::size_t>(kBlank)] = -100.0f;
  for (std::int64_t d = 0; d < kDurations; ++d) bias[static_cast<std::size_t>(kTokens + d)] = d == 4 ? 100.0f : 0.0f;
  auto logits = w.op("linear",
                     {{"x", hidden},
                      {"weight", halfWeight(w, "joint_output_weight",
                                            normal(static_cast<std::size_t>(outputs * kPrediction), 0.05f, 43),
                                            {outputs, kPrediction})},
                      {"bias", halfWeight(w, "joint_output_bias", std::move(bias), {outputs})}},
                     "logits");
  // The sizes must add up to `outputs`; the 5 is kDurations.
  auto parts = w.ops("split", {{"x", logits}, {"axis", 1}, {"split_sizes", {static_cast<int>(kTokens), 5}}},
                     {"token_logits", "duration_logits"});
  outputScalar(w, w.op("reduce_argmax", {{"x", parts[0]}, {"axis", 1}, {"keep_dims", true}}, "token_index"), "token_id",
               true);
  // The softmax covers the token logits alone, so the large duration bias does not affect the
  // probability.
  auto probabilities = w.op("softmax", {{"x", parts[0]}, {"axis", 1}}, "token_probabilities");
  outputScalar(w, w.op("reduce_max", {{"x", probabilities}, {"axes", {1}}, {"keep_dims", true}}, "best"), "token_prob",
               false);
  outputScalar(w, w.op("reduce_argmax", {{"x", parts[1]}, {"axis", 1}, {"keep_dims", true}}, "bin_index"), "duration",
               true);
  w.setUserDefined("vocab_size", std::to_string(kTokens));
  w.write(bundle);
}

void writeVocabulary(const fs::path& file) {
  std::string json = "{";
  for (std::int64_t id = 0; id < kBlank; ++id)
    json +=
        (id ? ",\"" : "\"") + std::to_string(id) + "\":\"" + (id % 3 ? "" : "\u2581") + "t" + std::to_string(id) + "\"";
  json += "}";
  std::ofstream(file, std::ios::binary) << json;
}

std::uint64_t weightBytes(const fs::path& models) {
  std::uint64_t total = 0;
  for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecision"}) {
    const fs::path file = models / (std::string(name) + ".mlmodelc") / "weights" / "weight.bin";
    // A bundle without a weights file adds nothing to the sum.
    if (fs::exists(file)) total += fs::file_size(file);
  }
  return total;
}

}  // namespace

StandIn writeFullSizeStandIn(const fs::path& folder) {
  StandIn s;
  s.models = folder / "models" / "parakeet-tdt-0.6b-v3";
  s.encoderInputs = folder / "encoder-onnx";
  s.encoderOnnx = s.encoderInputs / "encoder.onnx";
  const fs::path stamp = folder / "layout";
  std::string written = support::read_whole_file(stamp, 4096).bytes;
  // Only the first line counts, since the stamp is written with a line break that kLayout does not
  // have.
  if (const auto end = written.find('\n'); end != std::string::npos) written.resize(end);
  // A store that found a bundle wanting deletes the whole folder.
  bool complete = fs::exists(s.encoderOnnx) && fs::exists(s.models / "parakeet_vocab.json");
  for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecision"})
    complete = complete && fs::exists(s.models / (std::string(name) + ".mlmodelc") / "coremldata.bin");
  if (written != kLayout || !complete) {
    fs::remove_all(folder);
    fs::create_directories(s.models);
    // Asked before the first model is written, so a machine without the tools fails early.
    if (const std::string missing = mlrt::peers::missingOnnxPeers(); !missing.empty())
      throw std::runtime_error("cannot write the encoder: " + missing);
    // Must come before the conversion, which reads the encoder.onnx written here.
    mlrt::peers::writeAsrEncoder(s.encoderInputs);
    mlrt::peers::convert(s.encoderOnnx, s.models / "Encoder.mlmodelc", {"--weights", "fp16"});
    writePreprocessor(s.models / "Preprocessor.mlmodelc");
    writePredictionNetwork(s.models / "Decoder.mlmodelc");
    writeJoint(s.models / "JointDecision.mlmodelc");
    writeVocabulary(s.models / "parakeet_vocab.json");
    // Written last: when a step above throws, no stamp is left and the next call starts again.
    std::ofstream(stamp) << kLayout << "\n";
  }
  s.storedWeightBytes = weightBytes(s.models);
  return s;
}

fs::path standInCacheFolder() {
  if (const char* dir = std::getenv("MURMELO_BENCH_CACHE"); dir && *dir) return fs::path(dir) / "asr-v3-stand-in";
  if (const char* dir = std::getenv("XDG_CACHE_HOME"); dir && *dir)
    return fs::path(dir) / "murmelo-bench" / "asr-v3-stand-in";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".cache" / "murmelo-bench" / "asr-v3-stand-in";
}

}  // namespace vocalith::asrfixture
