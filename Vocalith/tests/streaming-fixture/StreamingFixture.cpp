/*
 * Writes small model bundles and vocabularies for streaming recognizers whose answers can be
 * worked out in advance, and the recordings that drive them. A recording is a row of pure tones;
 * an encoder finds the loudest one and puts the token it stands for into channel 0 of its frames.
 * The decoder echoes the token it was fed, and the joint emits the wanted token when it differs
 * from that echo, otherwise the blank. Caches and decoder states grow by one on each run, so a
 * caller that fails to carry them over gets different numbers. The voice activity model answers
 * with a scaled loudness, which vadProbability computes again outside the model.
 */
#include "StreamingFixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>

#include "mlrt/BundleWriter.hpp"
#include "vocalith/audio/AudioMelSpectrogram.hpp"

namespace fs = std::filesystem;

namespace vocalith::streamingfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

// The position is the tone's index, so the order must follow the word tones in Tone, and
// kWordCount must match the length.
constexpr const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
constexpr int kWordCount = 6;
// Token ids fall into separate ranges: words take 10 to 15, chunk probes 200 to 299 and time
// probes 300 to 399. Counts are capped at 99 so that the ranges cannot run into each other.
constexpr std::int64_t kWordBase = 10;
constexpr std::int64_t kChunkProbeBase = 200;
constexpr std::int64_t kTimeProbeBase = 300;
constexpr std::int32_t kEouToken = 1024;
constexpr std::int32_t kEouBlank = 1026;
constexpr std::int32_t kNemotronBlank = 1024;
constexpr std::int64_t kDecoderWidth = 640;
constexpr int kMelBins = 128;
// Mean log-mel of a tone's band above which the end-of-utterance encoder
// hears it (silence sits at ln 2^-24 ≈ -16.6).
constexpr float kLogMelThreshold = -5.0f;
// Amplitude above which the Nemotron encoder hears a tone.
constexpr float kAmplitudeThreshold = 0.1f;
constexpr std::int64_t kHop = 160;
// Mel frames that make one encoder frame: 56 new mel frames give 7.
constexpr std::int64_t kEncoderStride = 8;

int index(Tone tone) { return static_cast<int>(tone); }

// The token each tone wants; the probes' are made from the caches.
Tensor tokenTable() {
  // The table is indexed by tone, so its entries must keep the order of Tone and number kTones.
  // The two zeros for the probes are placeholders that wantedTokens overrides.
  std::vector<std::int32_t> ids;
  for (int k = 0; k < kWordCount; ++k) ids.push_back(static_cast<std::int32_t>(kWordBase + k));
  ids.push_back(kEouToken);  // also the Nemotron blank: that family has no end-of-utterance token
  ids.push_back(0);
  ids.push_back(0);
  return Tensor::ints(std::move(ids), {kTones});
}

// The wanted token of each position, given the loudest tone's index and
// level: words from the table, probes from the counts, the blank when quiet.
Var wantedTokens(BundleWriter& w, const Var& loudestIndex, const Var& loudestLevel, float threshold,
                 const Var& chunkCount, const Var& timeCount, std::int32_t blank) {
  // The token is built in layers, each select overriding the one before: the table's word, then
  // the chunk probe, then the time probe, and last the blank. With a chunk count of 3 and the
  // chunk probe loudest, the result is 200 + 3 = 203.
  auto table = w.constant("token_table", tokenTable());
  auto base = w.op("gather", {{"x", table}, {"indices", loudestIndex}, {"axis", 0}}, "word_token");
  // The cap at 99 must stay the same as in chunkProbeToken and timeProbeToken, which tests use for
  // the expected ids.
  auto chunkToken = w.op("add",
                         {{"x", w.op("minimum", {{"x", chunkCount}, {"y", 99}}, "chunk_count_capped")},
                          {"y", static_cast<int>(kChunkProbeBase)}},
                         "chunk_token");
  auto timeToken = w.op("add",
                        {{"x", w.op("minimum", {{"x", timeCount}, {"y", 99}}, "time_count_capped")},
                         {"y", static_cast<int>(kTimeProbeBase)}},
                        "time_token");
  auto isChunkProbe = w.op("equal", {{"x", loudestIndex}, {"y", index(Tone::chunkProbe)}}, "is_chunk_probe");
  auto isTimeProbe = w.op("equal", {{"x", loudestIndex}, {"y", index(Tone::timeProbe)}}, "is_time_probe");
  auto withChunk = w.op("select", {{"cond", isChunkProbe}, {"a", chunkToken}, {"b", base}}, "with_chunk_probe");
  auto withTime = w.op("select", {{"cond", isTimeProbe}, {"a", timeToken}, {"b", withChunk}}, "with_time_probe");
  // The largest level has an index even in silence, so the loudness test has to come last to
  // discard it. A level equal to the threshold counts as quiet.
  auto heard = w.op("greater", {{"x", loudestLevel}, {"y", threshold}}, "heard");
  auto quiet = w.constant("blank_token", Tensor::ints({blank}, {1}));
  return w.op("select", {{"cond", heard}, {"a", withTime}, {"b", quiet}}, "wanted");
}

// Chunks counted: the length cache + 1, and the time cache's first value + 1.
std::pair<Var, Var> cacheCounts(BundleWriter& w, const Var& lengthCache, const Var& timeCache) {
  // The caches hold the count before this chunk, so with zeroed caches the first chunk reports 1.
  auto chunks = w.op("add", {{"x", lengthCache}, {"y", 1}}, "chunks_counted");
  const int rank = static_cast<int>(timeCache.shape.size());
  // The slice takes the first element along each axis, which works for a cache of whatever rank
  // the options ask for.
  std::vector<std::int64_t> begin(static_cast<std::size_t>(rank), 0), end(static_cast<std::size_t>(rank), 1);
  auto first = w.op("slice_by_index", {{"x", timeCache}, {"begin", begin}, {"end", end}}, "time_first");
  // Flattened to one element, the count has the same shape as the length cache and can take its
  // place in the selects.
  auto flat = w.op("reshape", {{"x", first}, {"shape", {1}}}, "time_first_flat");
  auto asInt = w.op("cast", {{"x", flat}, {"dtype", "int32"}}, "time_first_int");
  auto times = w.op("add", {{"x", asInt}, {"y", 1}}, "times_counted");
  return {chunks, times};
}

// The next channel cache: the cache + 1, through a width × width product
// over every cached frame first when the work should be the real encoder's.
Var nextChannelCache(BundleWriter& w, const Var& cache, bool realistic, const std::string& name) {
  Var input = cache;
  if (realistic) {
    const std::int64_t width = cache.shape.back();
    std::vector<float> weight(static_cast<std::size_t>(width * width), 0.0f);
    // The weight is the identity, so the product costs time but leaves the values unchanged, and
    // both variants return the same cache.
    for (std::int64_t i = 0; i < width; ++i) weight[static_cast<std::size_t>(i * width + i)] = 1.0f;
    input =
        w.op("linear",
             {{"x", cache}, {"weight", w.constant("layer_weight", Tensor::floats(std::move(weight), {width, width}))}},
             "layers");
  }
  return w.op("add", {{"x", input}, {"y", 1.0f}}, name);
}

// A [1, width, 1] column holding 1 at `channel`.
Var unitColumn(BundleWriter& w, const std::string& name, std::int64_t width, std::int64_t channel) {
  // Multiplying a [1, 1, frames] row of values by this column broadcasts to [1, width, frames],
  // with the values in the chosen channel and zeros in the others.
  std::vector<float> values(static_cast<std::size_t>(width), 0.0f);
  values[static_cast<std::size_t>(channel)] = 1.0f;
  return w.constant(name, Tensor::floats(std::move(values), {1, width, 1}));
}

void writeTextFile(const fs::path& file, const std::string& text) {
  // Missing parent folders are made first, and an existing file is replaced.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The mel bin that hears each tone most.
std::vector<int> toneBins() {
  const auto bank = AudioMelSpectrogram::melFilterbank(512, kMelBins, kSampleRate, 0.0f, 8000.0f);
  std::vector<int> bins;
  for (int k = 0; k < kTones; ++k) {
    // The nearest FFT bin to the tone: at 16000 samples per second 500 Hz falls on bin 16, and 800
    // Hz at 25.6 rounds to 26.
    const auto fftBin = static_cast<std::size_t>(std::lround(toneFrequency(static_cast<Tone>(k)) * 512 / kSampleRate));
    int best = 0;
    for (int m = 1; m < kMelBins; ++m) {
      // The strict comparison keeps the lower mel bin when two weigh the same.
      if (bank[static_cast<std::size_t>(m)][fftBin] > bank[static_cast<std::size_t>(best)][fftBin]) best = m;
    }
    bins.push_back(best);
  }
  return bins;
}

}  // namespace

// The tones lie 300 Hz apart from 500 Hz on. Being multiples of 100 Hz, they complete whole cycles
// in a hop of 160 samples, 5 for the first and 8 for the second, which the Nemotron preprocessor
// relies on to keep them apart.
double toneFrequency(Tone tone) { return 500.0 + 300.0 * index(tone); }

std::string wordText(Tone word) {
  // The end-of-utterance tone and the probes come after the words in Tone and have no fixed word,
  // so they are refused.
  if (index(word) >= kWordCount) throw std::invalid_argument("not a word tone");
  return kWords[index(word)];
}

std::int64_t wordToken(Tone word) {
  if (index(word) >= kWordCount) throw std::invalid_argument("not a word tone");
  // The same sum as in tokenTable: the second word, "bravo", is token 11.
  return kWordBase + index(word);
}

// Takes the number of chunks counted including the current one, as the encoder does, so the first
// chunk is 1.
std::int64_t chunkProbeToken(std::int64_t chunks) { return kChunkProbeBase + std::min<std::int64_t>(chunks, 99); }
std::int64_t timeProbeToken(std::int64_t chunks) { return kTimeProbeBase + std::min<std::int64_t>(chunks, 99); }

std::vector<float> render(const std::vector<Piece>& pieces) {
  std::vector<float> samples;
  for (const Piece& piece : pieces) {
    const std::size_t at = samples.size();
    // The new samples start as zeros, so a piece without a tone is finished here as silence.
    samples.resize(at + static_cast<std::size_t>(piece.samples), 0.0f);
    if (!piece.tone) continue;
    const double w = 2 * std::numbers::pi * toneFrequency(*piece.tone) / kSampleRate;
    for (std::int64_t n = 0; n < piece.samples; ++n) {
      // The phase follows the recording's clock, so that pieces join smoothly.
      samples[at + static_cast<std::size_t>(n)] =
          piece.amplitude * static_cast<float>(std::sin(w * static_cast<double>(at + static_cast<std::size_t>(n))));
    }
  }
  return samples;
}

void writeVocabulary(const fs::path& file) {
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  // The mark U+2581 in front of a text is the SentencePiece sign for the start of a word. The
  // probes carry it too, so that each token reads as a word of its own, such as "c3" for token
  // 203.
  for (int k = 0; k < kWordCount; ++k) vocab[std::to_string(kWordBase + k)] = std::string("\u2581") + kWords[k];
  for (int n = 0; n < 100; ++n) {
    vocab[std::to_string(kChunkProbeBase + n)] = "\u2581c" + std::to_string(n);
    vocab[std::to_string(kTimeProbeBase + n)] = "\u2581t" + std::to_string(n);
  }
  writeTextFile(file, vocab.dump(1));
}

// --- end-of-utterance models ---------------------------------------------------------

namespace {

// The whole chunk is judged at once: the tone levels are averaged over its mel frames, and one
// token is repeated in each encoder frame. A chunk that holds two tones therefore yields just the
// one with the higher mean.
void writeEouEncoder(const fs::path& bundle, const EouOptions& options) {
  const StreamingChunkSize size = options.chunkSize;
  const std::int64_t frames = size.chunkMelFrames(), pre = size.preCacheFrames();
  BundleWriter w;
  auto mel = w.input("audio_signal", ScalarType::fp32, {1, kMelBins, frames});
  w.input("audio_length", ScalarType::int32, {1});
  // Part of the model's interface, but nothing in the graph reads it; the answer depends on
  // audio_signal and the two counting caches.
  auto preCache = w.input("pre_cache", ScalarType::fp32, {1, kMelBins, pre});
  auto channel = w.input("cache_last_channel", ScalarType::fp32, {17, 1, 70, 512});
  auto time = w.input("cache_last_time", ScalarType::fp32, {17, 1, 512, 8});
  auto length = w.input("cache_last_channel_len", ScalarType::int32, {1});
  (void)preCache;

  // One row per tone with a single 1 at the tone's mel bin, so the linear op picks kTones of the
  // mel bins and mixes none.
  std::vector<float> selection(static_cast<std::size_t>(kTones * kMelBins), 0.0f);
  const std::vector<int> bins = toneBins();
  for (int k = 0; k < kTones; ++k)
    selection[static_cast<std::size_t>(k * kMelBins + bins[static_cast<std::size_t>(k)])] = 1;
  // The linear op works on the last axis, so the mel bins have to be moved there.
  auto timeMajor = w.op("transpose", {{"x", mel}, {"perm", {0, 2, 1}}}, "time_major");
  auto bands = w.op(
      "linear", {{"x", timeMajor}, {"weight", w.constant("tone_bands", Tensor::floats(selection, {kTones, kMelBins}))}},
      "tone_bands_per_frame");
  auto level = w.op("reduce_mean", {{"x", bands}, {"axes", {1}}, {"keep_dims", false}}, "tone_level");
  auto loudest = w.op("reduce_max", {{"x", level}, {"axes", {1}}, {"keep_dims", false}}, "loudest_level");
  auto which = w.op("reduce_argmax", {{"x", level}, {"axis", 1}, {"keep_dims", false}}, "loudest_tone");
  auto [chunks, times] = cacheCounts(w, length, time);
  auto wanted = wantedTokens(w, which, loudest, kLogMelThreshold, chunks, times, kEouBlank);
  // Ids travel as floats from here on, because the encoder's output is fp32; integers this small
  // are exact in that type.
  auto wantedValue =
      w.op("reshape", {{"x", w.op("cast", {{"x", wanted}, {"dtype", "fp32"}}, "wanted_value")}, {"shape", {1, 1, 1}}},
           "wanted_column");
  auto frame = w.op("mul", {{"x", wantedValue}, {"y", unitColumn(w, "token_channel", kEouEncoderWidth, 0)}}, "frame");
  auto encoded =
      w.op("tile", {{"x", frame}, {"reps", {1, 1, static_cast<int>(size.encoderFrames())}}}, "encoded_output");
  // An output whose option is off is absent from the bundle, not zeroed.
  if (options.withEncodedOutput) w.output(encoded);
  // The last pre frames of this chunk's mel, which the caller is to pass in with the next chunk.
  w.output(w.op(
      "slice_by_index",
      {{"x", mel}, {"begin", {0, 0, static_cast<int>(frames - pre)}}, {"end", {1, kMelBins, static_cast<int>(frames)}}},
      "new_pre_cache"));
  w.output(nextChannelCache(w, channel, options.realisticEncoder, "new_cache_last_channel"));
  if (options.withNewCacheLastTime) w.output(w.op("add", {{"x", time}, {"y", 1.0f}}, "new_cache_last_time"));
  w.output(w.op("add", {{"x", length}, {"y", 1}}, "new_cache_last_channel_len"));
  w.write(bundle);
}

}  // namespace

// Channel 0 of the answer is the token just fed, which the joint compares. Channel 1 is the first
// value of h_in, the number of earlier runs when the state started at zero, since h_out is h_in +
// 1.
void writeEouDecoder(const fs::path& bundle, const EouOptions& options) {
  BundleWriter w;
  auto targets = w.input("targets", ScalarType::int32, {1, 1});
  w.input("target_length", ScalarType::int32, {1});
  auto h = w.input("h_in", ScalarType::fp32, {1, 1, kDecoderWidth});
  auto c = w.input("c_in", ScalarType::fp32, {1, 1, kDecoderWidth});
  auto fed =
      w.op("reshape", {{"x", w.op("cast", {{"x", targets}, {"dtype", "fp32"}}, "fed_value")}, {"shape", {1, 1, 1}}},
           "fed_column");
  auto runs = w.op("slice_by_index", {{"x", h}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "runs");
  // The answer is [1, 640, 1] with the channels in the middle, unlike the states, which are [1, 1,
  // 640]. Whichever op comes last must bear the name "decoder", so this one is called "answer"
  // when a concat follows.
  auto answer =
      w.op("add",
           {{"x", w.op("mul", {{"x", fed}, {"y", unitColumn(w, "fed_channel", kDecoderWidth, 0)}}, "fed_part")},
            {"y", w.op("mul", {{"x", runs}, {"y", unitColumn(w, "runs_channel", kDecoderWidth, 1)}}, "runs_part")}},
           options.decoderSteps > 1 ? "answer" : "decoder");
  if (options.decoderSteps > 1) {
    // Earlier time steps that a decoder must not take for the answer.
    const std::int64_t extra = options.decoderSteps - 1;
    // The filler of 999 matches no token the encoder wants, so a caller that reads an earlier step
    // gets a repeated token from the joint where a blank was due.
    auto noise =
        w.constant("noise", Tensor::floats(std::vector<float>(static_cast<std::size_t>(kDecoderWidth * extra), 999.0f),
                                           {1, kDecoderWidth, extra}));
    // The true answer goes last along the time axis.
    answer = w.op("concat", {{"values", std::vector<Var>{noise, answer}}, {"axis", 2}}, "decoder");
  }
  if (options.withDecoderOutput) w.output(answer);
  if (options.withHOut) w.output(w.op("add", {{"x", h}, {"y", 1.0f}}, "h_out"));
  if (options.withCOut) w.output(w.op("add", {{"x", c}, {"y", 1.0f}}, "c_out"));
  // With the three real outputs switched off the model still gets one, under a name that is none
  // of theirs.
  if (!options.withDecoderOutput && !options.withHOut && !options.withCOut)
    w.output(w.op("identity", {{"x", h}}, "unused"));
  w.write(bundle);
}

// A held tone is emitted once: after token 11 is emitted and fed back, wanted equals fed and the
// answer is the blank, until another tone is heard. In silence the encoder wants 1026, which is
// the blank itself, so either branch gives the same result.
void writeEouJoint(const fs::path& bundle, const EouOptions& options) {
  BundleWriter w;
  auto encoder = w.input("encoder_step", ScalarType::fp32, {1, kEouEncoderWidth, 1});
  auto decoder = w.input("decoder_step", ScalarType::fp32, {1, kDecoderWidth, 1});
  auto wanted = w.op("slice_by_index", {{"x", encoder}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "wanted");
  // Channel 2 turns the comparison off and lets the same token through again. The encoder above
  // leaves it at 0; eouEncoderFrames can set it.
  auto repeat = w.op("slice_by_index", {{"x", encoder}, {"begin", {0, 2, 0}}, {"end", {1, 3, 1}}}, "repeat");
  auto fed = w.op("slice_by_index", {{"x", decoder}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "fed");
  auto emit = w.op("logical_or",
                   {{"x", w.op("not_equal", {{"x", wanted}, {"y", fed}}, "new_token")},
                    {"y", w.op("greater", {{"x", repeat}, {"y", 0.5f}}, "repeats")}},
                   "emit");
  auto blank = w.constant("blank", Tensor::floats({static_cast<float>(kEouBlank)}, {1, 1, 1}));
  auto chosen = w.op("select", {{"cond", emit}, {"a", wanted}, {"b", blank}}, "chosen");
  auto token = w.op("cast", {{"x", chosen}, {"dtype", "int32"}}, "token_id");
  if (options.withTokenId) w.output(token);
  // Multiplying by zero and adding one gives a constant probability of 1 in the shape of the
  // chosen token.
  w.output(w.op("add", {{"x", w.op("mul", {{"x", chosen}, {"y", 0.0f}}, "zero")}, {"y", 1.0f}}, "token_prob"));
  w.write(bundle);
}

void writeEouBundle(const fs::path& folder, const EouOptions& options) {
  // The file names are fixed here and do not depend on the options.
  writeEouEncoder(folder / "streaming_encoder.mlmodelc", options);
  writeEouDecoder(folder / "decoder.mlmodelc", options);
  writeEouJoint(folder / "joint_decision.mlmodelc", options);
  writeVocabulary(folder / "vocab.json");
}

// Makes encoder output by hand, for driving the decoder and joint without an encoder: wanted holds
// one token per frame, and repeat lets equal tokens follow each other.
mlrt::MultiArrayPtr eouEncoderFrames(const std::vector<std::int32_t>& wanted, bool repeat) {
  const auto frames = static_cast<std::int64_t>(wanted.size());
  auto array = mlrt::MultiArray::make({1, kEouEncoderWidth, frames}, mlrt::DataType::float32);
  float* values = array->dataAs<float>();
  for (std::int64_t t = 0; t < frames; ++t) {
    // The array is [1, width, frames], so a channel is a run of frames values: channel 0 starts at
    // 0 and channel 2 at 2 * frames. With 5 frames, frame 3 of channel 2 is at 13.
    values[t] = static_cast<float>(wanted[static_cast<std::size_t>(t)]);
    values[2 * frames + t] = repeat ? 1.0f : 0.0f;
  }
  return array;
}

// --- Nemotron models -----------------------------------------------------------------

NemotronOptions nemotron560() {
  NemotronOptions options;
  // The three numbers belong together: 56 mel frames of 10 ms make 560 ms, and the total of 65
  // leaves room for 9 earlier frames in front of them.
  options.chunkMelFrames = 56;
  options.chunkMs = 560;
  options.totalMelFrames = 65;
  return options;
}

namespace {

void writeNemotronPreprocessor(const fs::path& bundle, const NemotronOptions& options) {
  BundleWriter w;
  const std::int64_t samples = options.chunkMelFrames * kHop;
  // The length is flexible, with one chunk as the default: 56 frames are 8960 samples.
  auto audio = w.input("audio", ScalarType::fp32, {1, -1}, {1, samples});
  w.input("audio_length", ScalarType::int32, {1});
  // One 10 ms frame per hop and one more: the projection of each onto every
  // tone, cosine rows then sine rows, scaled so that the root of a tone's
  // summed squares is its amplitude.
  std::vector<float> basis(static_cast<std::size_t>(2 * kTones * kHop));
  for (int k = 0; k < kTones; ++k) {
    const double omega = 2 * std::numbers::pi * toneFrequency(static_cast<Tone>(k)) / kSampleRate;
    for (std::int64_t n = 0; n < kHop; ++n) {
      // Over a hop a tone's squared sine sums to half the hop, so the factor 2 / 160 turns the
      // projection of a tone of amplitude 0.3 into 0.3, whatever the split between cosine and
      // sine.
      const double scale = 2.0 / static_cast<double>(kHop);
      basis[static_cast<std::size_t>(k * kHop + n)] =
          static_cast<float>(scale * std::cos(omega * static_cast<double>(n)));
      basis[static_cast<std::size_t>((kTones + k) * kHop + n)] =
          static_cast<float>(scale * std::sin(omega * static_cast<double>(n)));
    }
  }
  auto column = w.op("expand_dims", {{"x", audio}, {"axes", {1}}}, "audio_column");
  // The extra hop of zeros adds one silent frame at the end: 8960 samples become 9120, or 57
  // frames.
  auto padded = w.op("pad", {{"x", column}, {"pad", {0, static_cast<int>(kHop)}}}, "audio_padded");
  auto weight = w.constant("tone_basis", Tensor::floats(std::move(basis), {2 * kTones, 1, kHop}));
  // Kernel and stride are both one hop, so the frames neither overlap nor leave gaps.
  auto projections =
      w.op("conv", {{"x", padded}, {"weight", weight}, {"strides", {static_cast<int>(kHop)}}, {"pad_type", "valid"}},
           "projections");
  auto squares = w.op("square", {{"x", projections}}, "squares");
  // The first kTones rows are cosines and the next kTones sines, so this shape sets the two halves
  // of each tone side by side on axis 1. Their sum no longer depends on the tone's phase.
  auto pairs = w.op("reshape", {{"x", squares}, {"shape", {1, 2, kTones, -1}}}, "pairs");
  auto power = w.op("reduce_sum", {{"x", pairs}, {"axes", {1}}, {"keep_dims", false}}, "power");
  auto amplitude = w.op("sqrt", {{"x", power}}, "amplitude");
  // Rows of zeros fill the tones up to the 128 bins the encoder expects. The values are plain
  // amplitudes, not logarithms, which is why this family has its own threshold.
  w.output(w.op("pad", {{"x", amplitude}, {"pad", {0, kMelBins - kTones, 0, 0}}}, "mel"));
  w.write(bundle);
}

void writeNemotronEncoder(const fs::path& bundle, const NemotronOptions& options) {
  BundleWriter w;
  const std::int64_t total = options.totalMelFrames, pre = options.preEncodeCache;
  // The cached frames at the front are not counted: 65 in total less 9 leaves 56, or 7 encoder
  // frames.
  const std::int64_t frames = options.zeroEncoderFrames ? 0 : (total - pre) / kEncoderStride;
  auto mel = w.input("mel", ScalarType::fp32, {1, kMelBins, total});
  w.input("mel_length", ScalarType::int32, {1});
  auto channel = w.input("cache_channel", ScalarType::fp32, options.cacheChannelShape);
  auto time = w.input("cache_time", ScalarType::fp32, options.cacheTimeShape);
  auto length = w.input("cache_len", ScalarType::int32, {1});
  auto [chunks, times] = cacheCounts(w, length, time);
  Var encoded;
  if (frames == 0) {
    // Still a valid output with its batch and channel axes, but with no time steps for the caller
    // to loop over.
    encoded = w.constant("encoded", Tensor::floats({}, {1, options.encoderDim, 0}));
  } else {
    // Starts after the cached frames, so a tone from the previous chunk is not heard twice, and
    // reads the first kTones rows, where the preprocessor puts the amplitudes.
    auto region = w.op("slice_by_index",
                       {{"x", mel},
                        {"begin", {0, 0, static_cast<int>(pre)}},
                        {"end", {1, kTones, static_cast<int>(pre + frames * kEncoderStride)}}},
                       "chunk_region");
    // Splitting time into groups of 8 gives each encoder frame its own loudest tone, where the
    // end-of-utterance encoder has one per chunk. A tone of amplitude 0.3 that fills 4 of the 8
    // frames averages 0.15 and is heard; with 2 frames it averages 0.075 and is not.
    auto grouped = w.op(
        "reshape", {{"x", region}, {"shape", {1, kTones, static_cast<int>(frames), static_cast<int>(kEncoderStride)}}},
        "grouped");
    auto level = w.op("reduce_mean", {{"x", grouped}, {"axes", {3}}, {"keep_dims", false}}, "tone_level");
    auto loudest = w.op("reduce_max", {{"x", level}, {"axes", {1}}, {"keep_dims", false}}, "loudest_level");
    auto which = w.op("reduce_argmax", {{"x", level}, {"axis", 1}, {"keep_dims", false}}, "loudest_tone");
    auto wanted = wantedTokens(w, which, loudest, kAmplitudeThreshold, chunks, times, kNemotronBlank);
    auto values =
        w.op("expand_dims", {{"x", w.op("cast", {{"x", wanted}, {"dtype", "fp32"}}, "wanted_value")}, {"axes", {1}}},
             "wanted_row");
    // The wanted ids form a [1, 1, frames] row by now, so the product is [1, encoderDim, frames]
    // with the ids in channel 0.
    encoded = w.op("mul", {{"x", values}, {"y", unitColumn(w, "token_channel", options.encoderDim, 0)}}, "encoded");
  }
  w.output(encoded);
  w.output(nextChannelCache(w, channel, options.realisticEncoder, "cache_channel_out"));
  w.output(w.op("add", {{"x", time}, {"y", 1.0f}}, "cache_time_out"));
  // The count was already made for the probes; the identity op gives it the output's name.
  w.output(w.op("identity", {{"x", chunks}}, "cache_len_out"));
  w.write(bundle);
}

// Works like the end-of-utterance decoder, but the state has two layers, and the count of runs is
// read from the first.
void writeNemotronDecoder(const fs::path& bundle) {
  BundleWriter w;
  auto token = w.input("token", ScalarType::int32, {1, 1});
  w.input("token_length", ScalarType::int32, {1});
  auto h = w.input("h_in", ScalarType::fp32, {2, 1, kDecoderWidth});
  auto c = w.input("c_in", ScalarType::fp32, {2, 1, kDecoderWidth});
  auto fed =
      w.op("reshape", {{"x", w.op("cast", {{"x", token}, {"dtype", "fp32"}}, "fed_value")}, {"shape", {1, 1, 1}}},
           "fed_column");
  auto runs = w.op("slice_by_index", {{"x", h}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "runs");
  w.output(
      w.op("add",
           {{"x", w.op("mul", {{"x", fed}, {"y", unitColumn(w, "fed_channel", kDecoderWidth, 0)}}, "fed_part")},
            {"y", w.op("mul", {{"x", runs}, {"y", unitColumn(w, "runs_channel", kDecoderWidth, 1)}}, "runs_part")}},
           "decoder_out"));
  w.output(w.op("add", {{"x", h}, {"y", 1.0f}}, "h_out"));
  w.output(w.op("add", {{"x", c}, {"y", 1.0f}}, "c_out"));
  w.write(bundle);
}

void writeNemotronJoint(const fs::path& bundle, const NemotronOptions& options) {
  BundleWriter w;
  auto encoder = w.input("encoder", ScalarType::fp32, {1, options.encoderDim, 1});
  auto decoder = w.input("decoder", ScalarType::fp32, {1, kDecoderWidth, 1});
  auto wanted = w.op("slice_by_index", {{"x", encoder}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "wanted");
  Var chosen = wanted;
  // With alwaysEmit the echo is not compared, so a held tone is emitted at each step and the joint
  // answers the blank only where the encoder wants it.
  if (!options.alwaysEmit) {
    auto fed = w.op("slice_by_index", {{"x", decoder}, {"begin", {0, 0, 0}}, {"end", {1, 1, 1}}}, "fed");
    auto blank = w.constant("blank", Tensor::floats({static_cast<float>(kNemotronBlank)}, {1, 1, 1}));
    chosen = w.op("select",
                  {{"cond", w.op("not_equal", {{"x", wanted}, {"y", fed}}, "new_token")}, {"a", wanted}, {"b", blank}},
                  "chosen");
  }
  // The logits cover the ids 0 to 1024, blank included. The chosen id gets 1 and the others 0, so
  // the largest logit is at the token itself. Comparing floats for equality is exact for integers
  // of this size.
  std::vector<float> ids(kNemotronBlank + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<float>(i);
  auto classes = w.constant("classes", Tensor::floats(std::move(ids), {1, 1, 1, kNemotronBlank + 1}));
  auto column = w.op("reshape", {{"x", chosen}, {"shape", {1, 1, 1, 1}}}, "chosen_column");
  auto hit = w.op("equal", {{"x", classes}, {"y", column}}, "hit");
  w.output(w.op("cast", {{"x", hit}, {"dtype", "fp32"}}, "logits"));
  w.write(bundle);
}

}  // namespace

void writeNemotronBundle(const fs::path& folder, const NemotronOptions& options) {
  fs::create_directories(folder);
  if (options.withMetadata) {
    // The shapes and frame counts repeat the options the models below are built from, so a reader
    // of this file sizes its caches to match.
    nlohmann::ordered_json metadata = {
        {"sample_rate", 16000},
        {"mel_features", kMelBins},
        {"chunk_mel_frames", options.chunkMelFrames},
        {"chunk_ms", options.chunkMs},
        {"pre_encode_cache", options.preEncodeCache},
        {"total_mel_frames", options.totalMelFrames},
        {"vocab_size", 1024},
        {"blank_idx", kNemotronBlank},
        {"encoder_dim", options.encoderDim},
        {"decoder_hidden", kDecoderWidth},
        {"decoder_layers", 2},
        {"cache_channel_shape", options.cacheChannelShape},
        {"cache_time_shape", options.cacheTimeShape},
    };
    writeTextFile(folder / "metadata.json", metadata.dump(2));
  }
  writeNemotronPreprocessor(folder / "preprocessor.mlmodelc", options);
  // The encoder lies one folder deeper than the other models.
  writeNemotronEncoder(folder / "encoder" / "encoder_int8.mlmodelc", options);
  writeNemotronDecoder(folder / "decoder.mlmodelc");
  writeNemotronJoint(folder / "joint.mlmodelc", options);
  writeVocabulary(folder / "tokenizer.json");
}

// --- voice activity ------------------------------------------------------------------

void writeVadBundle(const fs::path& bundle, const VadOptions& options) {
  // The input of 4160 samples is 64 of context followed by a chunk of 4096. Each part drives a
  // different output, which makes a misplaced context visible.
  BundleWriter w;
  auto audio = w.input("audio_input", ScalarType::fp32, {1, 4160});
  auto hidden = w.input("hidden_state", ScalarType::fp32, {1, 128});
  auto cell = w.input("cell_state", ScalarType::fp32, {1, 128});
  auto chunk = w.op("slice_by_index", {{"x", audio}, {"begin", {0, 64}}, {"end", {1, 4160}}}, "chunk");
  auto context = w.op("slice_by_index", {{"x", audio}, {"begin", {0, 0}}, {"end", {1, 64}}}, "context");
  auto power = w.op("reduce_mean",
                    {{"x", w.op("square", {{"x", chunk}}, "squares")}, {"axes", {1}}, {"keep_dims", true}}, "power");
  // The factor 4 makes the probability reach 1 at an rms of 0.25. A sine of amplitude 0.2 has an
  // rms of about 0.141 and gives about 0.57.
  auto loudness = w.op("mul", {{"x", w.op("sqrt", {{"x", power}}, "rms")}, {"y", 4.0f}}, "loudness");
  // An op's name becomes its output's name, so the configured name goes to whichever op is last:
  // this one, or the cast that follows it.
  auto probability = w.op("clip", {{"x", loudness}, {"alpha", 0.0f}, {"beta", 1.0f}},
                          options.probabilityAsInt32 ? "probability" : options.probabilityOutput);
  w.output(options.probabilityAsInt32
               ? w.op("cast", {{"x", probability}, {"dtype", "int32"}}, options.probabilityOutput)
               : probability);
  // The hidden state counts the runs since it was zero. With a size other than 128 the count gets
  // an inner name, and the slice of its first values becomes the output.
  auto counted =
      w.op("add", {{"x", hidden}, {"y", 1.0f}}, options.hiddenOutputSize == 128 ? "new_hidden_state" : "counted");
  w.output(options.hiddenOutputSize == 128
               ? counted
               : w.op("slice_by_index",
                      {{"x", counted}, {"begin", {0, 0}}, {"end", {1, static_cast<int>(options.hiddenOutputSize)}}},
                      "new_hidden_state"));
  auto contextMean = w.op("reduce_mean", {{"x", context}, {"axes", {1}}, {"keep_dims", true}}, "context_mean");
  // Adds up the mean of each run's context, so the cell state shows whether the caller passed the
  // right 64 samples in front of the chunk.
  w.output(w.op("add", {{"x", cell}, {"y", contextMean}}, "new_cell_state"));
  w.write(bundle);
}

// Takes the chunk without its context, as the model's power does, and needs at least one sample
// because the mean divides by the count. The sum is kept in double while the model works in fp32,
// so the two agree closely but not bit for bit.
float vadProbability(std::span<const float> chunk) {
  double sum = 0;
  for (float v : chunk) sum += static_cast<double>(v) * v;
  const double rms = std::sqrt(sum / static_cast<double>(chunk.size()));
  return static_cast<float>(std::clamp(rms * 4.0, 0.0, 1.0));
}

}  // namespace vocalith::streamingfixture
