/*
 * Builds a small, repeatable world for offline diarization in which each voice is a pure sine
 * tone, so the right answer is known in advance. The segmentation and filter-bank models both
 * project audio onto the cosine and sine of each voice and so recover its amplitude. The embedding
 * model averages those amplitudes under a speaker's frame weights and turns them into a fixed
 * direction per voice, which the PLDA model projects on to rho. The audio from speak() uses the
 * same frequencies, so the frequencies, frame sizes and score constants have to stay in step.
 */
#include "OfflineDiarizationFixture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "FixtureWav.hpp"
#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;

namespace vocalith::offlinefixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

constexpr float kGain = 1000.0f;         // class score per unit of tone amplitude
constexpr float kSilenceScore = 120.0f;  // beaten by a tone above 0.12
// With tones of 0.3 and 0.1 the pair scores 300 + 100 - 150 = 250 and loses to the single voice's
// 300; with 0.3 and 0.3 it scores 450 and wins. The weaker tone must therefore exceed 0.15.
constexpr float kPairPenalty = 150.0f;   // a pair's class needs both tones
constexpr float kAbsent = -10000.0f;     // classes no voice reaches
// Multiplies a unit direction, so a voice heard at a mean amplitude of 0.3 gives an embedding of
// length 9.
constexpr float kEmbeddingLength = 30.0f;
constexpr float kRhoScale = 2.0f;

// Rows: cosine and sine of each voice over `samples` samples, scaled to give amplitudes.
std::vector<float> voiceBasis(std::int64_t samples, std::int64_t rows) {
  // Needs at least two rows per voice. Rows beyond those stay zero for the caller to fill.
  std::vector<float> basis(static_cast<std::size_t>(rows * samples), 0.0f);
  // Over whole periods the squares of a sine sum to half the sample count, so 2 / samples turns
  // the projection into the amplitude itself. Having both cosine and sine makes the result
  // independent of the tone's phase.
  const double scale = 2.0 / static_cast<double>(samples);
  for (int v = 0; v < kVoices; ++v) {
    const double w = 2 * std::numbers::pi * voiceFrequency(v) / kSampleRate;
    for (std::int64_t n = 0; n < samples; ++n) {
      basis[static_cast<std::size_t>((2 * v) * samples + n)] = static_cast<float>(scale * std::cos(w * double(n)));
      basis[static_cast<std::size_t>((2 * v + 1) * samples + n)] = static_cast<float>(scale * std::sin(w * double(n)));
    }
  }
  return basis;
}

// [..., 4] squared projections → each voice's amplitude [..., 2].
Var amplitudes(BundleWriter& w, const Var& squares, std::vector<std::int64_t> pairShape, int axis,
               const std::string& prefix) {
  // Splits the four values into one cosine and sine pair per voice. A tone of amplitude a gives
  // squares that add up to a², whatever its phase, and the root brings back a. The axis must name
  // the last dimension of pairShape.
  auto pairs = w.op("reshape", {{"x", squares}, {"shape", pairShape}}, prefix + "_pairs");
  auto power = w.op("reduce_sum", {{"x", pairs}, {"axes", {axis}}}, prefix + "_power");
  return w.op("sqrt", {{"x", power}}, prefix + "_amplitude");
}

// Frame f starts at ⌊f × 160000 / 589⌋, so its time is f × the pipeline's frame duration.
std::int64_t frameStart(std::int64_t frame) { return frame * kWindowSamples / kFrames; }

}  // namespace

// 1600 and 3200 Hz have periods of 10 and 5 samples at 16 kHz. Any frame that is a multiple of 10
// samples long holds whole periods of both, so neither voice leaks into the other's projection.
double voiceFrequency(int voice) { return 1600.0 * (voice + 1); }

// Unit vectors at right angles to each other, built once on the first call and then shared. The
// voice must be below kVoices, as the index is not checked.
std::vector<float> voiceDirection(int voice) {
  static const std::vector<std::vector<float>> directions = [] {
    // The seed is fixed, so repeated runs agree. Another standard library may draw other normal
    // values, but the directions are still orthogonal.
    std::mt19937 random(2024);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> basis;
    for (int v = 0; v < kVoices; ++v) {
      std::vector<double> d(static_cast<std::size_t>(kEmbeddingSize));
      for (double& x : d) x = normal(random);
      // Takes away the part along each earlier direction. The first voice has none before it and
      // is only scaled to length 1.
      for (const auto& u : basis) {
        double dot = 0;
        for (std::size_t i = 0; i < d.size(); ++i) dot += d[i] * u[i];
        for (std::size_t i = 0; i < d.size(); ++i) d[i] -= dot * u[i];
      }
      double length = 0;
      for (double x : d) length += x * x;
      for (double& x : d) x /= std::sqrt(length);
      basis.push_back(d);
    }
    std::vector<std::vector<float>> out;
    for (const auto& d : basis) out.emplace_back(d.begin(), d.end());
    return out;
  }();
  return directions[static_cast<std::size_t>(voice)];
}

// Positive and falling: 20 at index 0 and about 7.4 at index 40.
std::vector<double> psi() {
  std::vector<double> values(static_cast<std::size_t>(kRhoSize));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 20.0 * std::exp(-static_cast<double>(i) / 40.0);
  return values;
}

// Cuts each window into frames, measures both voices in each frame and scores the speaker classes
// by a linear layer, so that the highest score names who is speaking.
void writeSegmentationModel(const fs::path& bundle) {
  BundleWriter w;
  auto audio = w.input("audio", ScalarType::fp32, {-1, 1, kWindowSamples}, {2, 1, kWindowSamples});
  auto flat = w.op("reshape", {{"x", audio}, {"shape", {-1, static_cast<int>(kWindowSamples)}}}, "flat");
  std::vector<std::int32_t> indices(static_cast<std::size_t>(kFrames * kFrameSamples));
  for (std::int64_t f = 0; f < kFrames; ++f) {
    for (std::int64_t n = 0; n < kFrameSamples; ++n) {
      // Frames start about 271.6 samples apart, at 0, 271, 543 and so on, which a plain reshape
      // cannot express; hence the gather. The last one starts at 159728, so a frame may be at most
      // 272 samples long to stay inside the window.
      indices[static_cast<std::size_t>(f * kFrameSamples + n)] = static_cast<std::int32_t>(frameStart(f) + n);
    }
  }
  auto it = w.constant("frame_samples", Tensor::ints(std::move(indices), {kFrames, kFrameSamples}));
  auto frames = w.op("gather", {{"x", flat}, {"indices", it}, {"axis", 1}}, "frames");
  auto basis = w.constant("voice_basis", Tensor::floats(voiceBasis(kFrameSamples, 4), {4, kFrameSamples}));
  auto projections = w.op("linear", {{"x", frames}, {"weight", basis}}, "projections");
  auto squares = w.op("square", {{"x", projections}}, "squares");
  auto amplitude = amplitudes(w, squares, {-1, kFrames, 2, 2}, 3, "voice");
  // Class 0 silence; 1 voice 0; 2 voice 1; 4 both; the classes of a third speaker never win.
  std::vector<float> weight(static_cast<std::size_t>(kClasses * kVoices), 0.0f);
  // Every class starts out of reach, and only the four set below can win.
  std::vector<float> bias(static_cast<std::size_t>(kClasses), kAbsent);
  bias[0] = kSilenceScore;
  bias[1] = 0;
  bias[2] = 0;
  bias[4] = -kPairPenalty;
  // Voice 0 alone at 0.3 scores 120 for silence, 300 for class 1, 0 for class 2 and 150 for class
  // 4, so class 1 wins.
  weight[1 * kVoices + 0] = kGain;
  weight[2 * kVoices + 1] = kGain;
  weight[4 * kVoices + 0] = kGain;
  weight[4 * kVoices + 1] = kGain;
  auto wt = w.constant("class_weight", Tensor::floats(std::move(weight), {kClasses, kVoices}));
  auto bt = w.constant("class_bias", Tensor::floats(std::move(bias), {kClasses}));
  w.output(w.op("linear", {{"x", amplitude}, {"weight", wt}, {"bias", bt}}, "segments"));
  w.setShapeRange("audio", {{1, 32}, {1, 1}, {kWindowSamples, kWindowSamples}});
  w.describe("audio", "windows of 10 s of 16 kHz mono samples");
  w.describe("segments", "powerset class scores per frame");
  w.write(bundle);
}

void writeFbankModel(const fs::path& bundle) {
  BundleWriter w;
  auto audio = w.input("audio", ScalarType::fp32, {1, 1, kWindowSamples});
  // Hops do not overlap, so a reshape is enough: 160000 samples make 1000 rows of 160, and the
  // slice keeps the first kFbankFrames of them.
  const auto hops = static_cast<int>(kWindowSamples / kFbankHop);
  auto frames = w.op("reshape", {{"x", audio}, {"shape", {hops, static_cast<int>(kFbankHop)}}}, "frames");
  auto used =
      w.op("slice_by_size",
           {{"x", frames}, {"begin", {0, 0}}, {"size", {static_cast<int>(kFbankFrames), static_cast<int>(kFbankHop)}}},
           "used");
  // The first four bins measure the voices; the others are plain cosine bins.
  std::vector<float> basis = voiceBasis(kFbankHop, kFbankBins);
  // Starts after the two rows of each voice that voiceBasis() has filled.
  for (std::int64_t b = 4; b < kFbankBins; ++b) {
    for (std::int64_t n = 0; n < kFbankHop; ++n) {
      basis[static_cast<std::size_t>(b * kFbankHop + n)] = static_cast<float>(
          std::cos(std::numbers::pi * static_cast<double>(b) * (static_cast<double>(n) + 0.5) / kFbankHop) / kFbankHop);
    }
  }
  auto bt = w.constant("filter_basis", Tensor::floats(std::move(basis), {kFbankBins, kFbankHop}));
  auto projections = w.op("linear", {{"x", used}, {"weight", bt}}, "projections");
  // The voice bins leave here already squared, which is why the embedding model passes them to
  // amplitudes() without a square step.
  auto power = w.op("square", {{"x", projections}}, "power");
  // Adds the leading batch dimension that the embedding model's input has.
  w.output(w.op("expand_dims", {{"x", power}, {"axes", {0}}}, "fbank_features"));
  w.describe("audio", "10 s of 16 kHz mono samples");
  w.describe("fbank_features", "filter-bank power per 10 ms frame");
  w.write(bundle);
}

// The embedding is the weighted mean amplitude of each voice times that voice's direction, so a
// speaker mask that covers one voice points along that voice, and a mixed one lies between the
// two.
void writeEmbeddingModel(const fs::path& bundle) {
  BundleWriter w;
  auto features = w.input("fbank_features", ScalarType::fp32, {1, kFbankFrames, kFbankBins});
  auto weights = w.input("weights", ScalarType::fp32, {1, kFrames});
  // Each filter-bank frame's share of each segmentation frame.
  std::vector<float> spread(static_cast<std::size_t>(kFbankFrames * kFrames), 0.0f);
  for (std::int64_t g = 0; g < kFbankFrames; ++g) {
    for (std::int64_t f = 0; f < kFrames; ++f) {
      // Overlap in samples, divided by the hop. Filter-bank frame 1 covers 160 to 320 and
      // segmentation frame 1 starts at 271, so they share 49 samples, a weight of 49 / 160 ≈ 0.31,
      // provided the segmentation frame is at least that long.
      const std::int64_t lo = std::max(g * kFbankHop, frameStart(f));
      const std::int64_t hi = std::min((g + 1) * kFbankHop, frameStart(f) + kFrameSamples);
      if (hi > lo) spread[static_cast<std::size_t>(g * kFrames + f)] = static_cast<float>(hi - lo) / kFbankHop;
    }
  }
  auto st = w.constant("frame_spread", Tensor::floats(std::move(spread), {kFbankFrames, kFrames}));
  auto frameWeights = w.op("linear", {{"x", weights}, {"weight", st}}, "frame_weights");
  auto rows = w.op(
      "reshape", {{"x", features}, {"shape", {static_cast<int>(kFbankFrames), static_cast<int>(kFbankBins)}}}, "rows");
  auto voices =
      w.op("slice_by_size", {{"x", rows}, {"begin", {0, 0}}, {"size", {static_cast<int>(kFbankFrames), 4}}}, "voices");
  auto amplitude = amplitudes(w, voices, {kFbankFrames, 2, 2}, 2, "voice");
  auto heard = w.op("matmul", {{"x", frameWeights}, {"y", amplitude}}, "heard");
  auto total = w.op("reduce_sum", {{"x", frameWeights}, {"axes", {1}}, {"keep_dims", true}}, "total");
  // Keeps a mask of all zeros from dividing 0 by 0; it then gives a zero embedding.
  auto denominator = w.op("add", {{"x", total}, {"y", 1e-6f}}, "denominator");
  auto mean = w.op("real_div", {{"x", heard}, {"y", denominator}}, "mean_amplitude");
  std::vector<float> projection(static_cast<std::size_t>(kEmbeddingSize * kVoices));
  for (int v = 0; v < kVoices; ++v) {
    const auto direction = voiceDirection(v);
    for (std::int64_t i = 0; i < kEmbeddingSize; ++i) {
      // One row per embedding value and one column per voice, as the linear layer expects.
      projection[static_cast<std::size_t>(i * kVoices + v)] = kEmbeddingLength * direction[static_cast<std::size_t>(i)];
    }
  }
  auto pt = w.constant("voice_directions", Tensor::floats(std::move(projection), {kEmbeddingSize, kVoices}));
  w.output(w.op("linear", {{"x", mean}, {"weight", pt}}, "embedding"));
  w.describe("weights", "per-frame weights of one local speaker");
  w.write(bundle);
}

// A fixed random projection without bias: the seed makes it repeatable, and a zero embedding stays
// zero.
void writePldaRhoModel(const fs::path& bundle) {
  BundleWriter w;
  auto embeddings = w.input("embeddings", ScalarType::fp32, {-1, kEmbeddingSize}, {2, kEmbeddingSize});
  std::mt19937 random(128);
  std::normal_distribution<double> normal;
  std::vector<float> projection(static_cast<std::size_t>(kRhoSize * kEmbeddingSize));
  // Dividing by the root of the input size keeps the scale of rho from growing with the
  // embedding's dimension.
  for (float& x : projection) x = static_cast<float>(kRhoScale * normal(random) / std::sqrt(double(kEmbeddingSize)));
  auto pt = w.constant("plda_projection", Tensor::floats(std::move(projection), {kRhoSize, kEmbeddingSize}));
  w.output(w.op("linear", {{"x", embeddings}, {"weight", pt}}, "rho"));
  w.setShapeRange("embeddings", {{1, 32}, {kEmbeddingSize, kEmbeddingSize}});
  w.write(bundle);
}

// Standard padded base64: three bytes become four characters. Missing bytes count as zero and
// their characters become '='. The single byte 0x4D gives "TQ==", and empty input gives an empty
// string.
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

std::string pldaParametersJson(const std::vector<double>& values) {
  std::vector<std::uint8_t> bytes;
  for (double v : values) {
    // Narrowed to float to match the declared dtype, then written low byte first whatever the
    // host's order: 20.0 is 0x41A00000 and becomes 00 00 A0 41.
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return "{\"tensors\": {\"psi\": {\"dtype\": \"float32\", \"shape\": [" + std::to_string(values.size()) +
         "], \"data_base64\": \"" + base64(bytes) + "\"}}}\n";
}

void writePldaParameters(const fs::path& file, const std::vector<double>& values) {
  // An ofstream does not create folders, so the parent has to exist first.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << pldaParametersJson(values);
}

void writeRepository(const fs::path& folder) {
  fs::create_directories(folder);
  writeSegmentationModel(folder / "Segmentation.mlmodelc");
  writeFbankModel(folder / "FBank.mlmodelc");
  writeEmbeddingModel(folder / "Embedding.mlmodelc");
  writePldaRhoModel(folder / "PldaRho.mlmodelc");
  // psi() has kRhoSize values, one for each output of the PLDA projection written above.
  writePldaParameters(folder / "plda-parameters.json", psi());
}

// Turns are added, so overlapping voices sound together, and the sum is not clipped. No turns give
// silence.
std::vector<float> speak(const std::vector<Turn>& turns, double seconds, float amplitude) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * kSampleRate)), 0.0f);
  for (const Turn& turn : turns) {
    const double w = 2 * std::numbers::pi * voiceFrequency(turn.voice) / kSampleRate;
    // The end is exclusive and cut to the recording's length, so a turn that starts past the end
    // adds nothing. Starts must not be negative, because the cast would turn them into huge
    // indices.
    const auto first = static_cast<std::size_t>(std::llround(turn.start * kSampleRate));
    const auto last = std::min(samples.size(), static_cast<std::size_t>(std::llround(turn.end * kSampleRate)));
    for (std::size_t n = first; n < last; ++n) {
      // The phase runs from the start of the recording, not of the turn.
      samples[n] += amplitude * static_cast<float>(std::sin(w * static_cast<double>(n)));
    }
  }
  return samples;
}

// The voices overlap from 5 to 6 s, and there is silence before 0.5 s, from 10 to 12 s and from 16
// to 17 s.
std::vector<Turn> conversation() { return {{0, 0.5, 6.0}, {1, 5.0, 10.0}, {0, 12.0, 16.0}, {1, 17.0, 22.0}}; }

// One second longer than the last turn, so the recording ends in silence.
double conversationSeconds() { return 23.0; }

// The same conversation without overlap: the shared second from 5 to 6 s goes to voice 0, and
// voice 1 starts at 6 s.
std::vector<Turn> conversationSegments() { return {{0, 0.5, 6.0}, {1, 6.0, 10.0}, {0, 12.0, 16.0}, {1, 17.0, 22.0}}; }

void writeWav(const fs::path& path, std::span<const float> samples, int sampleRate) {
  fixturewav::writePcm16(path, samples, sampleRate);
}

}  // namespace vocalith::offlinefixture
