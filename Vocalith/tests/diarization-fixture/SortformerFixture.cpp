/*
 * Writes a speaker-cache model whose frame embeddings are simply mel band levels, so its answers
 * can be predicted from the tones played. The graph embeds the chunk, packs the filled cache rows,
 * the filled queue rows and the new frames without gaps, runs optional residual layers over them
 * and reads one speaker probability per tone. The chunk's embeddings also leave the model as they
 * were before packing, and a caller that returns them through spkcache or fifo gets the same tone
 * levels scored again. speak makes the matching audio.
 */
#include "SortformerFixture.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "mlrt/BundleWriter.hpp"
#include "vocalith/audio/AudioMelSpectrogram.hpp"

namespace fs = std::filesystem;

namespace vocalith::sortformerfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

constexpr int kBins[kTones] = {12, 24, 40, 64};  // 375, 750, 1250 and 2000 Hz

void build(BundleWriter& w, const SortformerConfig& config, Options options) {
  const int melFrames = config.chunkInputMelFrames();
  const int sub = SortformerConfig::subsamplingFactor;
  const int mels = SortformerConfig::melFeatures;
  const int dims = SortformerConfig::preEncoderDims;
  // The chunk's mel frames must divide evenly by the subsampling factor, or the reshape into
  // groups has a different element count.
  const int frames = melFrames / sub;
  const int cache = config.spkcacheLen;
  const int queue = config.fifoLen;
  const int rows = cache + queue + frames;

  auto chunk = w.input("chunk", ScalarType::fp32, {1, melFrames, mels});
  auto chunkLengths = w.input("chunk_lengths", ScalarType::int32, {1});
  auto spkcache = w.input("spkcache", ScalarType::fp32, {1, cache, dims});
  auto spkcacheLengths = w.input("spkcache_lengths", ScalarType::int32, {1});
  auto fifo = w.input("fifo", ScalarType::fp32, {1, queue, dims});
  auto fifoLengths = w.input("fifo_lengths", ScalarType::int32, {1});

  // Frame embeddings: value k = mean level of tone k's band over the frame's mel frames.
  auto grouped = w.op("reshape", {{"x", chunk}, {"shape", {frames, sub * mels}}}, "grouped");
  // A [dims, sub · mels] matrix applied to `sub` mel frames laid end to end. Row k takes tone k's
  // band from each of them with weight 1 / sub, which is their mean; the rows past the four tones
  // stay zero.
  std::vector<float> weight(static_cast<std::size_t>(dims) * sub * mels, 0.0f);
  for (int k = 0; k < kTones; ++k) {
    for (int m = 0; m < sub; ++m) {
      weight[static_cast<std::size_t>(k) * sub * mels + static_cast<std::size_t>(m * mels + toneBand(k))] =
          1.0f / static_cast<float>(sub);
    }
  }
  auto embedWeight = w.constant("embed_weight", Tensor::floats(std::move(weight), {dims, sub * mels}));
  auto embeddings = w.op("linear", {{"x", grouped}, {"weight", embedWeight}}, "frame_embeddings");

  // Every row as the updater reads it: cache rows, queue rows, then the chunk's frames.
  auto cacheRows = w.op("reshape", {{"x", spkcache}, {"shape", {cache, dims}}}, "cache_rows");
  auto queueRows = w.op("reshape", {{"x", fifo}, {"shape", {queue, dims}}}, "queue_rows");
  // Stacked at full capacity, so the start of each block is known when the graph is built: cache
  // at 0, queue at `cache`, chunk at `cache + queue`. The index arithmetic below depends on this
  // order.
  auto all = w.op("concat", {{"values", std::vector<Var>{cacheRows, queueRows, embeddings}}, {"axis", 0}}, "all_rows");
  // Computes, for each output row, which stacked row to read, so that unused cache and queue space
  // vanishes. With capacities 4 and 3, two chunk frames and lengths 2 and 1, the sources are 0, 1,
  // 4, 7, 8 and then 8 repeated. The lengths must not exceed the capacities, or a block would read
  // into the next one.
  std::vector<std::int32_t> positions(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) positions[static_cast<std::size_t>(r)] = r;
  auto r = w.constant("row_positions", Tensor::ints(std::move(positions), {rows}));
  auto inCache = w.op("less", {{"x", r}, {"y", spkcacheLengths}}, "in_cache");
  auto held = w.op("add", {{"x", spkcacheLengths}, {"y", fifoLengths}}, "held");
  auto inQueue = w.op("less", {{"x", r}, {"y", held}}, "in_queue");
  auto afterCache = w.op("sub", {{"x", r}, {"y", spkcacheLengths}}, "after_cache");
  auto queueSource = w.op("add", {{"x", afterCache}, {"y", cache}}, "queue_source");
  auto afterHeld = w.op("sub", {{"x", r}, {"y", held}}, "after_held");
  auto chunkSource = w.op("add", {{"x", afterHeld}, {"y", cache + queue}}, "chunk_source");
  // Past the last real row the source would run off the stack. Clipping keeps gather in range and
  // fills the tail with copies of the last chunk frame.
  auto chunkClipped = w.op("minimum", {{"x", chunkSource}, {"y", rows - 1}}, "chunk_clipped");
  // The sources are computed for all rows, even where they make no sense, such as queue indices
  // for cache rows. The two selects then keep the one that fits the row's position.
  auto rest = w.op("select", {{"cond", inQueue}, {"a", queueSource}, {"b", chunkClipped}}, "rest_source");
  auto source = w.op("select", {{"cond", inCache}, {"a", r}, {"b", rest}}, "row_source");
  Var packed = w.op("gather", {{"x", all}, {"indices", source}, {"axis", 0}}, "packed_rows");
  // One generator feeds the layers in turn, and the distribution is made anew per call, so adding
  // layers leaves the weights of the earlier ones unchanged.
  std::mt19937 random(2024);
  const auto randomFloats = [&](std::size_t count, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(count);
    for (float& x : v) x = normal(random);
    return v;
  };
  // Each layer normalises, widens fourfold, applies swish and narrows again, then adds the result
  // to its input. The work grows with the layer count while the rows hardly change.
  for (int layer = 0; layer < options.encoderLayers; ++layer) {
    const std::string n = "encoder" + std::to_string(layer) + "_";
    const int hidden = 4 * dims;
    auto normed = w.op("layer_norm",
                       {{"x", packed},
                        {"axes", {-1}},
                        {"gamma", Tensor::floats(std::vector<float>(static_cast<std::size_t>(dims), 1.0f), {dims})},
                        {"beta", Tensor::floats(std::vector<float>(static_cast<std::size_t>(dims), 0.0f), {dims})},
                        {"epsilon", 1e-5f}},
                       n + "norm");
    auto upWeight =
        w.constant(n + "up_weight",
                   Tensor::floats(randomFloats(static_cast<std::size_t>(hidden) * dims, 1.0f / std::sqrt(float(dims))),
                                  {hidden, dims}));
    auto upBias =
        w.constant(n + "up_bias", Tensor::floats(std::vector<float>(static_cast<std::size_t>(hidden), 0.0f), {hidden}));
    auto up = w.op("linear", {{"x", normed}, {"weight", upWeight}, {"bias", upBias}}, n + "up");
    auto swish = w.op("mul", {{"x", up}, {"y", w.op("sigmoid", {{"x", up}}, n + "gate")}}, n + "swish");
    auto downWeight =
        w.constant(n + "down_weight",
                   Tensor::floats(randomFloats(static_cast<std::size_t>(dims) * hidden, 1e-4f), {dims, hidden}));
    auto downBias =
        w.constant(n + "down_bias", Tensor::floats(std::vector<float>(static_cast<std::size_t>(dims), 0.0f), {dims}));
    auto down = w.op("linear", {{"x", swish}, {"weight", downWeight}, {"bias", downBias}}, n + "down");
    packed = w.op("add", {{"x", packed}, {"y", down}}, n + "residual");
  }
  std::vector<float> slotWeight(static_cast<std::size_t>(kTones) * dims, 0.0f);
  // Logit k is value k of the row minus kLevelThreshold, so a probability passes 0.5 exactly when
  // the band's mean level passes the threshold.
  for (int k = 0; k < kTones; ++k) slotWeight[static_cast<std::size_t>(k * dims + k)] = 1.0f;
  auto sw = w.constant("slot_weight", Tensor::floats(std::move(slotWeight), {kTones, dims}));
  auto sb = w.constant("slot_bias", Tensor::floats(std::vector<float>(kTones, -kLevelThreshold), {kTones}));
  auto logits = w.op("linear", {{"x", packed}, {"weight", sw}, {"bias", sb}}, "slot_logits");
  auto probabilities = w.op("sigmoid", {{"x", logits}}, "slot_probabilities");
  const std::string suffix = options.outSuffix ? "_out" : "";
  w.output(w.op("expand_dims", {{"x", probabilities}, {"axes", {0}}}, "speaker_preds" + suffix));

  // Rounds up, so a partly filled last group counts as a frame: with a factor of 8, 17 mel frames
  // give (17 + 7) / 8 = 3.
  auto rounded = w.op("add", {{"x", chunkLengths}, {"y", sub - 1}}, "rounded_lengths");
  w.output(w.op("floor_div", {{"x", rounded}, {"y", sub}}, "chunk_pre_encoder_lengths" + suffix));
  // In the half-precision case the cast must carry the output name, so the fp32 value before it
  // gets another one.
  auto batched = w.op("expand_dims", {{"x", embeddings}, {"axes", {0}}},
                      options.halfEmbeddings ? "embeddings_wide" : "chunk_pre_encoder_embs" + suffix);
  if (options.halfEmbeddings) {
    w.output(w.op("cast", {{"x", batched}, {"dtype", "fp16"}}, "chunk_pre_encoder_embs" + suffix));
  } else {
    w.output(batched);
  }
  w.describe("chunk", "log-mel features of the chunk with its contexts");
  w.describe("spkcache", "speaker-cache frame embeddings");
  w.describe("fifo", "recent frame embeddings");
}

}  // namespace

int toneBin(int tone) { return kBins[tone]; }

double toneFrequency(int tone) { return kBins[tone] * 16000.0 / 512.0; }

int toneBand(int tone) {
  // The band is used in build as an offset into a row of melFeatures values, so the 128 bands here
  // have to match that constant.
  static const std::vector<std::vector<float>> bank = AudioMelSpectrogram::melFilterbank(512, 128, 16000, 0, 8000);
  int best = 0;
  for (int b = 1; b < static_cast<int>(bank.size()); ++b) {
    // Starting from band 0, a later band wins only with a strictly larger weight at the tone's
    // bin.
    if (bank[static_cast<std::size_t>(b)][static_cast<std::size_t>(kBins[tone])] >
        bank[static_cast<std::size_t>(best)][static_cast<std::size_t>(kBins[tone])]) {
      best = b;
    }
  }
  return best;
}

void writeMainModel(const fs::path& bundle, const SortformerConfig& config, Options options) {
  BundleWriter w;
  build(w, config, options);
  w.write(bundle);
}

void writeMainModelPackage(const fs::path& package, const SortformerConfig& config) {
  BundleWriter w;
  // Packages are written with the default options; writeMainModel is the way to choose others.
  build(w, config, {});
  w.writePackage(package);
}

std::vector<float> speak(const std::vector<diarfixture::Turn>& turns, double seconds, float amplitude) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * 16000)), 0.0f);
  for (const auto& turn : turns) {
    const double w = 2 * std::numbers::pi * toneFrequency(turn.tone) / 16000.0;
    const auto first = static_cast<std::size_t>(std::llround(turn.start * 16000));
    // The end is clamped to the recording, so a turn may run past it.
    const auto last = std::min(samples.size(), static_cast<std::size_t>(std::llround(turn.end * 16000)));
    for (std::size_t n = first; n < last; ++n) {
      // Overlapping turns add up, which lets several slots be active in one frame. The edges are
      // abrupt, without a fade.
      samples[n] += amplitude * static_cast<float>(std::sin(w * static_cast<double>(n)));
    }
  }
  return samples;
}

}  // namespace vocalith::sortformerfixture
