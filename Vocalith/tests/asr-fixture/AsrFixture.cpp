/*
 * Builds a miniature speech recognition model set whose answers can be worked out by hand,
 * together with audio to feed it. Each vocabulary piece is one sine tone: the front end measures
 * the amplitude of each tone per frame, the encoder carries the amplitudes through, and the joint
 * network turns the loudest tone into a token id, a probability and a duration bin. The speech
 * generator writes the same tones on frame boundaries and records the tokens, frames, confidences
 * and text to expect. Both sides rest on the same piece order, token ids, tone frequencies and
 * amplitude constants, so a change to one of these has to hold for the networks, the vocabulary
 * file and the audio alike.
 */
#include "AsrFixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

#include "FixtureWav.hpp"
#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;

namespace vocalith::asrfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

// The window is 187.5 frames of 1280 samples, so it cannot be cut into whole frames until 640
// zeros are added.
constexpr std::int64_t kWindowSamples = 240000;
constexpr std::int64_t kPaddedSamples = 240640;  // 188 whole frames
constexpr std::int64_t kFrames = kPaddedSamples / kFrameSamples;
constexpr std::int64_t kHidden = 640;
// A frame counts as a token only when its loudest tone exceeds this amplitude. Both joint networks
// use it, so spoken words must be louder than 0.1 to be decoded.
constexpr float kThreshold = 0.1f;
// The amplitude that counts as full confidence: a tone at 0.25 is expected to score 0.5. The
// scripted joint network and the expected confidences both divide by it.
constexpr float kReferenceAmplitude = 0.5f;
// The joint networks output this number as the duration for a token, and kBlankBin for a blank. It
// is an index into the five duration logits of the larger network, so it must stay below 5.
constexpr std::int64_t kTokenBin = 4;
constexpr std::int64_t kBlankBin = 1;
// Kept tiny so that the prediction network's state shows in a confidence without noticeably
// changing it.
constexpr float kContextWeight = 0.001f;

// A fixed seed makes the weights repeat from run to run. The distribution's algorithm is left to
// the standard library, so the exact values can differ between library implementations.
std::vector<float> randomValues(std::size_t count, float scale, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = uniform(generator);
  return values;
}

// One frame's projection onto every tone: cosine rows then sine rows, scaled
// so that the root of a tone's summed squares is its amplitude.
Tensor toneBasis() {
  std::vector<float> basis(static_cast<std::size_t>(2 * kTones * kFrameSamples));
  for (int k = 0; k < kTones; ++k) {
    // Tones are multiples of 200 Hz, and 200 Hz makes 16 whole cycles in a 1280-sample frame at 16
    // kHz. Whole cycles make the tones orthogonal, so one tone adds nothing to the measured
    // amplitude of another.
    const double w = 2 * std::numbers::pi * toneFrequency(static_cast<std::size_t>(k)) / kSampleRate;
    for (std::int64_t n = 0; n < kFrameSamples; ++n) {
      // Over whole cycles a sine of amplitude A multiplied by itself sums to A · N / 2, so the
      // factor 2 / N brings the projection back to A.
      const double scale = 2.0 / static_cast<double>(kFrameSamples);
      basis[static_cast<std::size_t>(k * kFrameSamples + n)] =
          static_cast<float>(scale * std::cos(w * static_cast<double>(n)));
      // Sine rows follow all the cosine rows. The later reshape to [frames, 2, tones] depends on
      // this layout to pair the two projections of a tone.
      basis[static_cast<std::size_t>((kTones + k) * kFrameSamples + n)] =
          static_cast<float>(scale * std::sin(w * static_cast<double>(n)));
    }
  }
  return Tensor::floats(std::move(basis), {2 * kTones, kFrameSamples});
}

// audio [1, 240000] -> tone amplitudes [1, tones, 188] and the frame count.
std::pair<Var, Var> toneAmplitudes(BundleWriter& w, const std::string& outputName, const std::string& lengthName,
                                   bool negativeLength) {
  auto audio = w.input("audio_signal", ScalarType::fp32, {1, kWindowSamples});
  auto length = w.input("audio_length", ScalarType::int32, {1});
  // Only the end of the sample axis is padded, so frame 0 still starts at sample 0 and frame
  // numbers match those the speech generator records.
  auto padded =
      w.op("pad", {{"x", audio}, {"pad", {0, 0, 0, static_cast<int>(kPaddedSamples - kWindowSamples)}}}, "padded");
  // The batch axis is dropped so that each row is one frame, which lets a single linear layer
  // project all frames at once. It comes back in the last step.
  auto frames = w.op(
      "reshape", {{"x", padded}, {"shape", {static_cast<int>(kFrames), static_cast<int>(kFrameSamples)}}}, "frames");
  auto basis = w.constant("tone_basis", toneBasis());
  auto projections = w.op("linear", {{"x", frames}, {"weight", basis}}, "projections");
  auto squares = w.op("square", {{"x", projections}}, "squares");
  auto pairs = w.op("reshape", {{"x", squares}, {"shape", {static_cast<int>(kFrames), 2, kTones}}}, "pairs");
  // Adding the squared cosine and sine parts makes the result independent of the tone's phase;
  // either part alone could be zero for a loud tone.
  auto power = w.op("reduce_sum", {{"x", pairs}, {"axes", {1}}}, "power");
  auto amplitude = w.op("sqrt", {{"x", power}}, "amplitude");
  auto channels = w.op("transpose", {{"x", amplitude}, {"perm", {1, 0}}}, "channels");
  auto mel = w.op("expand_dims", {{"x", channels}, {"axes", {0}}}, outputName);
  // Whole encoder frames of real audio.
  auto rounded = w.op("add", {{"x", length}, {"y", static_cast<int>(kFrameSamples - 1)}}, lengthName + "_rounded");
  // Adding 1279 before dividing by 1280 rounds up: 1280 samples give 1 frame, 1281 give 2 and 0
  // give 0. With negativeLength the sign is then flipped, so 2 frames are reported as -2. The
  // count takes a different name here because the final output must own lengthName.
  if (negativeLength) {
    auto count = w.op("floor_div", {{"x", rounded}, {"y", static_cast<int>(kFrameSamples)}}, lengthName + "_count");
    return {mel, w.op("mul", {{"x", count}, {"y", -1}}, lengthName)};
  }
  auto count = w.op("floor_div", {{"x", rounded}, {"y", static_cast<int>(kFrameSamples)}}, lengthName);
  return {mel, count};
}

// amplitudes [1, tones, T] -> encoder output [1, hidden, T]: tone k in value k.
Var encode(BundleWriter& w, const Var& amplitudes, std::int64_t hidden, const std::string& name, bool nanWeight) {
  std::vector<float> weight(static_cast<std::size_t>(hidden * kTones), 0.0f);
  // An identity block at the top of a [hidden, tones] matrix: output k copies tone k and the
  // remaining outputs are zero. hidden must be at least kTones, or these writes run past the
  // vector.
  for (int k = 0; k < kTones; ++k) weight[static_cast<std::size_t>(k * kTones + k)] = 1.0f;
  // The last weight belongs to the last hidden value, so that value becomes NaN in each frame,
  // even in silence, because NaN times zero is NaN. With hidden larger than kTones the tone
  // channels themselves stay intact.
  if (nanWeight) weight.back() = std::numeric_limits<float>::quiet_NaN();
  // The linear layer works on the last axis, so the tones are moved there first and the original
  // axis order is restored afterwards.
  auto timeMajor = w.op("transpose", {{"x", amplitudes}, {"perm", {0, 2, 1}}}, name + "_time_major");
  auto projection = w.constant(name + "_weight", Tensor::floats(std::move(weight), {hidden, kTones}));
  auto wide = w.op("linear", {{"x", timeMajor}, {"weight", projection}}, name + "_wide");
  return w.op("transpose", {{"x", wide}, {"perm", {0, 2, 1}}}, name);
}

void writePreprocessor(const fs::path& bundle, const Options& options) {
  BundleWriter w;
  // In the fused form the encoder step sits inside this bundle, so it outputs encoder and
  // encoder_length directly. Otherwise its outputs mel and mel_length have the names and shapes
  // that the separate encoder takes as inputs.
  if (options.fusedFrontEnd) {
    auto [amplitudes, frames] = toneAmplitudes(w, "amplitudes", "encoder_length", options.negativeLength);
    w.output(encode(w, amplitudes, options.encoderHidden, "encoder", options.nanEncoderWeight));
    w.output(frames);
  } else {
    auto [mel, length] = toneAmplitudes(w, "mel", "mel_length", options.negativeLength);
    w.output(mel);
    w.output(length);
  }
  w.describe("audio_signal", "16 kHz mono samples of one window");
  w.describe("audio_length", "samples of real audio");
  w.write(bundle);
}

void writeEncoder(const fs::path& bundle, const Options& options) {
  BundleWriter w;
  auto mel = w.input("mel", ScalarType::fp32, {1, kTones, kFrames});
  auto length = w.input("mel_length", ScalarType::int32, {1});
  w.output(encode(w, mel, options.encoderHidden, "encoder", options.nanEncoderWeight));
  // The encoder keeps one output per input frame, so the length passes through unchanged; the
  // identity only gives it the output name.
  w.output(w.op("identity", {{"x", length}}, "encoder_length"));
  w.write(bundle);
}

// An LSTM prediction network: the token's embedding through `layers` LSTM
// layers of 640, with the state in and out as [layers, 1, 640] (each layer's
// LSTM takes and gives its part as [1, 640]).
void writePredictionNetwork(const fs::path& bundle, const Options& options) {
  BundleWriter w;
  const std::int64_t layers = options.decoderLayers;
  const std::int64_t inputSize = options.realisticNetworks ? kHidden : 16;
  auto targets = w.input("targets", ScalarType::int32, {1, 1});
  w.input("target_length", ScalarType::int32, {1});
  auto h = w.input("h_in", ScalarType::fp32, {layers, 1, kHidden});
  auto c = w.input("c_in", ScalarType::fp32, {layers, 1, kHidden});

  auto id = w.op("cast", {{"x", targets}, {"dtype", "fp32"}}, "target_value");
  // Brings ids into a small range before they reach the LSTM: id 1024 becomes 0.125.
  auto scaled = w.op("mul", {{"x", id}, {"y", 1.0f / 8192.0f}}, "target_scaled");
  auto column = w.op("reshape", {{"x", scaled}, {"shape", {1, 1, 1}}}, "target_column");
  // The embedding is the scaled id times one fixed random vector, so different ids give different
  // inputs without a table row per token. Id 0 gives an all-zero input.
  auto direction = w.constant(
      "embedding", Tensor::floats(randomValues(static_cast<std::size_t>(inputSize), 1.0f, 7), {1, 1, inputSize}));
  Var x = w.op("mul", {{"x", column}, {"y", direction}}, "embedded");

  std::vector<Var> hOut, cOut;
  for (std::int64_t l = 0; l < layers; ++l) {
    const std::string n = std::to_string(l);
    const int li = static_cast<int>(l);
    // Layer l's state as the LSTM takes it: [batch, hidden].
    const auto layerState = [&](const Var& all, const std::string& name) {
      // The squeeze mask removes the layer axis, turning [layers, 1, 640] into the [1, 640] that
      // one LSTM layer takes.
      return w.op("slice_by_index",
                  {{"x", all},
                   {"begin", {li, 0, 0}},
                   {"end", {li + 1, 1, static_cast<int>(kHidden)}},
                   {"squeeze_mask", {1, 0, 0}}},
                  name);
    };
    auto hl = layerState(h, "h" + n);
    auto cl = layerState(c, "c" + n);
    // Only the first layer sees the embedding; each later layer reads the 640 values of the layer
    // below it.
    const std::int64_t in = l == 0 ? inputSize : kHidden;
    // The first dimension is four times the hidden size because an LSTM has four weight blocks,
    // one each for the input, forget and output gates and the cell candidate. Seeds depend on the
    // layer number, so layers do not share weights.
    auto wih = w.constant("weight_ih" + n, Tensor::floats(randomValues(static_cast<std::size_t>(4 * kHidden * in),
                                                                       0.05f, static_cast<std::uint32_t>(11 + l)),
                                                          {4 * kHidden, in}));
    auto whh = w.constant("weight_hh" + n, Tensor::floats(randomValues(static_cast<std::size_t>(4 * kHidden * kHidden),
                                                                       0.05f, static_cast<std::uint32_t>(21 + l)),
                                                          {4 * kHidden, kHidden}));
    auto bias = w.constant("bias" + n, Tensor::floats(randomValues(static_cast<std::size_t>(4 * kHidden), 0.1f,
                                                                   static_cast<std::uint32_t>(31 + l)),
                                                      {4 * kHidden}));
    auto outs = w.ops("lstm",
                      {{"x", x},
                       {"initial_h", hl},
                       {"initial_c", cl},
                       {"weight_ih", wih},
                       {"weight_hh", whh},
                       {"bias", bias},
                       {"output_sequence", true}},
                      {"sequence" + n, "h_next" + n, "c_next" + n});
    // The sequence output feeds the next layer, so the value left after the loop is the output of
    // the top layer.
    x = outs[0];
    // The final state [batch, hidden] as a layer of [layers, batch, hidden].
    hOut.push_back(w.op("expand_dims", {{"x", outs[1]}, {"axes", {0}}}, "h_layer" + n));
    cOut.push_back(w.op("expand_dims", {{"x", outs[2]}, {"axes", {0}}}, "c_layer" + n));
  }
  // Turns [1, 1, 640] into [1, 640, 1], the shape the joint networks take as decoder_step.
  w.output(w.op("transpose", {{"x", x}, {"perm", {0, 2, 1}}}, "decoder"));
  if (layers == 1) {
    w.output(w.op("identity", {{"x", hOut[0]}}, "h_out"));
    w.output(w.op("identity", {{"x", cOut[0]}}, "c_out"));
  } else {
    // Joining along axis 0 in loop order rebuilds the shape of h_in and c_in, so the outputs can
    // be fed back as the state of the next step with each layer in its own place.
    w.output(w.op("concat", {{"values", hOut}, {"axis", 0}}, "h_out"));
    w.output(w.op("concat", {{"values", cOut}, {"axis", 0}}, "c_out"));
  }
  w.write(bundle);
}

// Entry k is the token id of tone k, so the index of the loudest tone can look up its id directly.
std::vector<std::int32_t> tokenTable() {
  std::vector<std::int32_t> ids;
  for (int k = 0; k < kTones; ++k) ids.push_back(static_cast<std::int32_t>(tokenId(static_cast<std::size_t>(k))));
  return ids;
}

// The value must hold exactly one element, since it is reshaped to [1, 1, 1]. An integer gets a
// cast as its last step, and that step needs the output name, so the reshape takes a suffixed one.
void outputScalar(BundleWriter& w, const Var& value, const std::string& name, bool isInt) {
  auto shaped = w.op("reshape", {{"x", value}, {"shape", {1, 1, 1}}}, isInt ? name + "_value" : name);
  w.output(isInt ? w.op("cast", {{"x", shaped}, {"dtype", "int32"}}, name) : shaped);
}

// The scripted joint network: the loudest tone decides.
// The joint network's output width (its tokens and the blank) in its
// metadata, when the options name one.
void declareTokenClasses(BundleWriter& w, const Options& options) {
  if (options.declaredTokenClasses > 0) w.setUserDefined("vocab_size", std::to_string(options.declaredTokenClasses));
}

// Decides by plain selection, without logits. A frame with tone 2 at amplitude 0.5 has peak 0.5,
// above 0.1, and gives id 914, a probability of about 1.0 and duration 4. A silent frame gives the
// blank id, probability 1.0 and duration 1.
void writeJoint(const fs::path& bundle, const Options& options) {
  BundleWriter w;
  auto encoderStep = w.input("encoder_step", ScalarType::fp32, {1, options.encoderHidden, 1});
  auto decoderStep = w.input("decoder_step", ScalarType::fp32, {1, kHidden, 1});
  // Only the first kTones channels carry amplitudes; the rest of the encoder output is ignored, so
  // a wider hidden size does not change the answer.
  auto tones = w.op("slice_by_index", {{"x", encoderStep}, {"begin", {0, 0, 0}}, {"end", {1, kTones, 1}}}, "tones");
  auto amplitudes = w.op("reshape", {{"x", tones}, {"shape", {kTones}}}, "tone_amplitudes");
  auto heard = amplitudes;

  // Keeping the reduced dimension leaves a shape of [1], which matches the one-element constants
  // that the select steps combine it with. In silence the index still points at some tone, but the
  // threshold test discards it.
  auto loudest = w.op("reduce_argmax", {{"x", heard}, {"axis", 0}, {"keep_dims", true}}, "loudest");
  auto peak = w.op("reduce_max", {{"x", heard}, {"axes", {0}}, {"keep_dims", true}}, "peak");
  auto ids = w.constant("token_table", Tensor::ints(tokenTable(), {kTones}));
  auto candidate = w.op("gather", {{"x", ids}, {"indices", loudest}, {"axis", 0}}, "candidate");
  auto isToken = w.op("greater", {{"x", peak}, {"y", kThreshold}}, "is_token");
  auto blank = w.constant("blank", Tensor::ints({static_cast<std::int32_t>(options.blankId)}, {1}));
  outputScalar(w, w.op("select", {{"cond", isToken}, {"a", candidate}, {"b", blank}}, "token_value"), "token_id", true);
  // The prediction network's first value nudges the probability by at most
  // 0.001: decoded tokens never change, but a confidence shows which
  // prediction-network state it was decoded from.
  auto first = w.op("slice_by_index", {{"x", decoderStep}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "context");
  auto nudge =
      w.op("reshape", {{"x", w.op("mul", {{"x", first}, {"y", kContextWeight}}, "nudge3")}, {"shape", {1}}}, "nudge");
  auto ratio = w.op("real_div", {{"x", peak}, {"y", kReferenceAmplitude}}, "ratio");
  auto probability = w.op("add", {{"x", ratio}, {"y", nudge}}, "probability");
  // The blank branch uses a constant 1.0, so silence reports full confidence and the context nudge
  // shows only on tokens.
  outputScalar(w, w.op("select", {{"cond", isToken}, {"a", probability}, {"b", 1.0f}}, "prob_value"), "token_prob",
               false);
  auto tokenBin = w.constant("token_bin", Tensor::ints({static_cast<std::int32_t>(kTokenBin)}, {1}));
  auto blankBin = w.constant("blank_bin", Tensor::ints({static_cast<std::int32_t>(kBlankBin)}, {1}));
  outputScalar(w, w.op("select", {{"cond", isToken}, {"a", tokenBin}, {"b", blankBin}}, "bin_value"), "duration", true);
  declareTokenClasses(w, options);
  w.write(bundle);
}

// The same answers from a joint network of the real widths: encoder and
// prediction projections to 640, then 8,193 token and 5 duration logits.
void writeRealisticJoint(const fs::path& bundle, const Options& options) {
  BundleWriter w;
  // Ids run from 0 up to and including the blank, which is therefore the last token logit.
  const std::int64_t vocabulary = options.blankId + 1;
  const std::int64_t hidden = options.encoderHidden;
  auto encoderStep = w.input("encoder_step", ScalarType::fp32, {1, hidden, 1});
  auto decoderStep = w.input("decoder_step", ScalarType::fp32, {1, kHidden, 1});
  auto encoderRow = w.op("reshape", {{"x", encoderStep}, {"shape", {1, static_cast<int>(hidden)}}}, "encoder_row");
  auto decoderRow = w.op("reshape", {{"x", decoderStep}, {"shape", {1, static_cast<int>(kHidden)}}}, "decoder_row");

  // Tone k's amplitude · 10 lands in joint value k; the prediction network adds nothing.
  std::vector<float> encoderWeight(static_cast<std::size_t>(kHidden * hidden), 0.0f);
  // The factor 10 spreads the logits, so a clear tone stands well above the blank: amplitude 0.5
  // becomes 5 against the blank's 1.
  for (int k = 0; k < kTones; ++k) encoderWeight[static_cast<std::size_t>(k * hidden + k)] = 10.0f;
  auto we = w.constant("joint_encoder_weight", Tensor::floats(std::move(encoderWeight), {kHidden, hidden}));
  // Zero weights keep the prediction network's projection in the graph at full size while its
  // result stays zero, so the decoder state cannot affect a token.
  auto wd = w.constant(
      "joint_decoder_weight",
      Tensor::floats(std::vector<float>(static_cast<std::size_t>(kHidden * kHidden), 0.0f), {kHidden, kHidden}));
  auto fromEncoder = w.op("linear", {{"x", encoderRow}, {"weight", we}}, "from_encoder");
  auto fromDecoder = w.op("linear", {{"x", decoderRow}, {"weight", wd}}, "from_decoder");
  auto sum = w.op("add", {{"x", fromEncoder}, {"y", fromDecoder}}, "joint_sum");
  // Amplitudes are never negative, so the ReLU passes them through unchanged.
  auto activated = w.op("relu", {{"x", sum}}, "joint_hidden");

  // Token logits: word k's id reads joint value k; the blank sits at 10 · 0.1.
  std::vector<float> outputWeight(static_cast<std::size_t>((vocabulary + 5) * kHidden), 0.0f);
  // Rows start with a bias of -100 and zero weights, so ids and duration bins that are not set up
  // below cannot win the argmax and add practically nothing to the softmax.
  std::vector<float> outputBias(static_cast<std::size_t>(vocabulary + 5), -100.0f);
  for (int k = 0; k < kTones; ++k) {
    const auto row = static_cast<std::size_t>(tokenId(static_cast<std::size_t>(k)));
    outputWeight[row * kHidden + static_cast<std::size_t>(k)] = 1.0f;
    outputBias[row] = 0.0f;
  }
  // The blank logit is a constant 1.0. A tone's logit is ten times its amplitude, so it wins above
  // 0.1, the same limit as in the scripted network.
  outputBias[static_cast<std::size_t>(options.blankId)] = 10.0f * kThreshold;
  // Duration logits: bin 4 grows with any tone, bin 1 is the blank's.
  const auto binRow = [&](std::int64_t bin) { return static_cast<std::size_t>(vocabulary + bin); };
  // Duration rows follow the token rows. The token bin adds up all the tones, so one tone at 0.5
  // gives it 5 against 1 for the blank bin, while silence gives 0 against 1.
  for (int k = 0; k < kTones; ++k) outputWeight[binRow(kTokenBin) * kHidden + static_cast<std::size_t>(k)] = 1.0f;
  outputBias[binRow(kTokenBin)] = 0.0f;
  outputBias[binRow(kBlankBin)] = 10.0f * kThreshold;
  auto wo = w.constant("joint_output_weight", Tensor::floats(std::move(outputWeight), {vocabulary + 5, kHidden}));
  auto bo = w.constant("joint_output_bias", Tensor::floats(std::move(outputBias), {vocabulary + 5}));
  auto logits = w.op("linear", {{"x", activated}, {"weight", wo}, {"bias", bo}}, "logits");
  // The token logits come first and the five duration logits last, matching the row order of the
  // output weights. The two groups are decided separately, each by its own argmax.
  auto parts = w.ops("split", {{"x", logits}, {"axis", 1}, {"split_sizes", {static_cast<int>(vocabulary), 5}}},
                     {"token_logits", "duration_logits"});
  auto token = w.op("reduce_argmax", {{"x", parts[0]}, {"axis", 1}, {"keep_dims", true}}, "token_index");
  outputScalar(w, token, "token_id", true);
  // The confidence here is a softmax value, not the amplitude ratio. A tone at 0.5 shares the
  // total with the blank at 1 and the silent tones at 0, so it stays somewhat below 1.
  auto probabilities = w.op("softmax", {{"x", parts[0]}, {"axis", 1}}, "token_probabilities");
  outputScalar(w, w.op("reduce_max", {{"x", probabilities}, {"axes", {1}}, {"keep_dims", true}}, "best"), "token_prob",
               false);
  outputScalar(w, w.op("reduce_argmax", {{"x", parts[1]}, {"axis", 1}, {"keep_dims", true}}, "bin_index"), "duration",
               true);
  declareTokenClasses(w, options);
  w.write(bundle);
}

void writeVocabulary(const fs::path& file, const Options& options) {
  std::string json;
  // Nothing is escaped, so a piece containing a quote or a backslash would break the JSON.
  const auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  if (options.vocabularyAsArray) {
    // In the array form the position is the token id, so the array reaches to the highest id used
    // and the gaps between ids hold a filler entry.
    std::vector<std::string> entries(static_cast<std::size_t>(tokenId(kTones - 1) + 1), "<unused>");
    for (std::size_t k = 0; k < kTones; ++k) entries[static_cast<std::size_t>(tokenId(k))] = pieces()[k];
    json = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) json += (i ? "," : "") + quoted(entries[i]);
    json += "]";
  } else {
    json = "{";
    // The object form needs no filler because each id is written as a string key, starting with
    // "900" for the first piece.
    for (std::size_t k = 0; k < kTones; ++k)
      json += (k ? "," : "") + quoted(std::to_string(tokenId(k))) + ":" + quoted(pieces()[k]);
    json += "}";
  }
  // Binary mode writes the UTF-8 bytes as they are. The temporary stream is flushed and closed at
  // the end of this statement, so the file is complete on return.
  std::ofstream(file, std::ios::binary) << json;
}

}  // namespace

// The position in this list is the word index that also selects the token id and the tone, so
// reordering it changes what existing audio decodes to. Pieces without the marker, "s" and ".",
// attach to the piece before them.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> list = {"\u2581the",  "\u2581quick", "\u2581brown", "\u2581fox",
                                                "\u2581jump", "s",           "\u2581over",  "\u2581lazy",
                                                "\u2581dog",  "\u2581hello", "\u2581world", "."};
  return list;
}

// Below the blank of every family (1024 for the fused one): a joint network
// gives no token id past its blank.
std::int64_t tokenId(std::size_t word) { return 900 + 7 * static_cast<std::int64_t>(word); }

// Keep each frequency a multiple of 12.5 Hz, one cycle per 1280-sample frame at 16 kHz. Otherwise
// tones leak into each other's measured amplitude.
double toneFrequency(std::size_t word) { return 400.0 + 200.0 * static_cast<double>(word); }

void writeModelSet(const fs::path& folder, const Options& options) {
  fs::create_directories(folder);
  writePreprocessor(folder / "Preprocessor.mlmodelc", options);
  // The fused front end already contains the encoder, so no separate bundle is written for it.
  if (!options.fusedFrontEnd) writeEncoder(folder / "Encoder.mlmodelc", options);
  writePredictionNetwork(folder / "Decoder.mlmodelc", options);
  if (options.realisticNetworks) {
    writeRealisticJoint(folder / "JointDecision.mlmodelc", options);
  } else {
    writeJoint(folder / "JointDecision.mlmodelc", options);
  }
  writeVocabulary(folder / "parakeet_vocab.json", options);
}

// Counts pieces, not written words, and wraps round at the end of the list. With twelve tones, a
// count of 3 from index 10 gives pieces 10, 11 and 0.
std::vector<Word> words(std::size_t count, std::size_t first) {
  std::vector<Word> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({(first + i) % kTones, kDefaultAmplitude});
  return out;
}

// Counts written words, so the result can hold more pieces than count. For 5 it returns six
// pieces, because "jump" and "s" form one word.
std::vector<Word> wordsOfText(std::size_t count) {
  std::vector<Word> out;
  std::size_t started = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t k = i % kTones;
    const bool startsAWord = pieces()[k].starts_with("\u2581");
    // Stopping only when another word would begin lets trailing pieces such as "s" or "." join the
    // last word. A count of 0 returns at once, since the first piece starts a word.
    if (startsAWord && started == count) return out;
    if (startsAWord) ++started;
    out.push_back({k, kDefaultAmplitude});
  }
}

// Renders the pieces as tones and works out what a correct decoder should return for them. Each
// tone starts on a frame boundary and is followed by silent gap frames, so no frame holds two
// tones and a repeated piece is heard as separate tokens.
Utterance speak(const std::vector<Word>& spoken, std::int64_t leadFrames, std::int64_t minimumSamples) {
  Utterance u;
  const std::int64_t frames = leadFrames + static_cast<std::int64_t>(spoken.size()) * (kToneFrames + kGapFrames);
  // The buffer starts as silence and only tones are written into it, so the lead, the gaps and any
  // padding up to minimumSamples stay zero.
  u.samples.assign(static_cast<std::size_t>(std::max(frames * kFrameSamples, minimumSamples)), 0.0f);
  std::string joined;
  std::int64_t frame = leadFrames;
  for (const Word& word : spoken) {
    const double w = 2 * std::numbers::pi * toneFrequency(word.index) / kSampleRate;
    const std::int64_t begin = frame * kFrameSamples;
    for (std::int64_t n = 0; n < kToneFrames * kFrameSamples; ++n) {
      u.samples[static_cast<std::size_t>(begin + n)] =
          static_cast<float>(word.amplitude * std::sin(w * static_cast<double>(n)));
    }
    u.tokenIds.push_back(tokenId(word.index));
    // Records the frame where the tone starts, counted from the start of the audio with the lead
    // frames included.
    u.frames.push_back(frame);
    // Repeats the amplitude ratio of the scripted joint network, capped at 1, so amplitudes above
    // 0.5 all expect full confidence. The small context nudge is not included, so comparisons need
    // some tolerance.
    u.confidences.push_back(std::min(1.0f, word.amplitude / kReferenceAmplitude));
    joined += pieces()[word.index];
    frame += kToneFrames + kGapFrames;
  }
  for (std::size_t i = 0; i < joined.size();) {
    // The marker is three bytes long, so it is compared and skipped as a unit and becomes one
    // space; other bytes are copied singly, which leaves the text intact.
    if (joined.compare(i, 3, "\u2581") == 0) {
      u.text += ' ';
      i += 3;
    } else {
      u.text += joined[i++];
    }
  }
  // The first piece usually brings a marker and so a leading space: " jumps over" becomes "jumps
  // over". With no words spoken there is nothing to find, and the text is empty.
  const auto first = u.text.find_first_not_of(' ');
  u.text = first == std::string::npos ? std::string() : u.text.substr(first);
  return u;
}

void writeWav(const fs::path& path, std::span<const float> samples, int sampleRate) {
  fixturewav::writePcm16(path, samples, sampleRate);
}

}  // namespace vocalith::asrfixture
