/*
 * Builds two small model bundles out of fixed linear algebra and synthesises the audio they answer
 * to. Both graphs cut the window into 270-sample frames and share toneAmplitudes, which measures
 * how loud each tone is in a frame. The segmentation graph turns these amplitudes into seven class
 * scores; the embedding graph averages them under a mask and maps them to toneDirection vectors.
 * speak uses the same toneFrequency as the measuring basis, so audio and models agree as long as
 * both go through that function.
 */
#include "DiarizationFixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "FixtureWav.hpp"
#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;

namespace vocalith::diarfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

constexpr int kBins[kTones] = {8, 13, 18};                      // cycles per 270-sample frame
// The last 970 of the 160,000 samples fill no whole frame, so both graphs slice them off before
// reshaping; a reshape needs the exact element count.
constexpr std::int64_t kUsedSamples = kFrames * kFrameSamples;  // 159,030: the frames' reach
constexpr float kGain = 10.0f;                                  // class score per unit of tone amplitude
constexpr float kSilenceScore = 1.0f;                           // beaten by a tone above 0.1
constexpr float kPairPenalty = 1.5f;                            // a pair's class needs both tones
constexpr float kEmbeddingLength = 30.0f;

// Rows: the cosine, then the sine projection of each tone, scaled to give amplitudes.
Tensor toneBasis() {
  // Row-major [6, 270]: rows 0-2 hold the cosines and rows 3-5 the sines. toneAmplitudes relies on
  // this order when it splits the six projections into 2 by 3.
  std::vector<float> basis(static_cast<std::size_t>(2 * kTones * kFrameSamples));
  for (int k = 0; k < kTones; ++k) {
    const double w = 2 * std::numbers::pi * toneFrequency(k) / kSampleRate;
    for (std::int64_t n = 0; n < kFrameSamples; ++n) {
      // Over whole cycles cos² sums to 270 / 2, so a factor of 2 / 270 makes the projection of a
      // sine equal its amplitude. The other tones also complete whole cycles in a frame and
      // project to zero.
      const double scale = 2.0 / static_cast<double>(kFrameSamples);
      basis[static_cast<std::size_t>(k * kFrameSamples + n)] = static_cast<float>(scale * std::cos(w * double(n)));
      basis[static_cast<std::size_t>((kTones + k) * kFrameSamples + n)] =
          static_cast<float>(scale * std::sin(w * double(n)));
    }
  }
  return Tensor::floats(std::move(basis), {2 * kTones, kFrameSamples});
}

// frames [..., 589, 270] → each tone's amplitude per frame [..., 589, 3].
Var toneAmplitudes(BundleWriter& w, const Var& frames, int rank) {
  auto basis = w.constant("tone_basis", toneBasis());
  auto projections = w.op("linear", {{"x", frames}, {"weight", basis}}, "projections");
  auto squares = w.op("square", {{"x", projections}}, "squares");
  // The axis of length 2 separates cosine from sine and sits just before the tones. Rank 3 has the
  // three waveform rows in front, which moves the axis to be summed from 1 to 2.
  const std::vector<std::int64_t> pairShape =
      rank == 2 ? std::vector<std::int64_t>{kFrames, 2, kTones} : std::vector<std::int64_t>{3, kFrames, 2, kTones};
  auto pairs = w.op("reshape", {{"x", squares}, {"shape", pairShape}}, "pairs");
  auto power = w.op("reduce_sum", {{"x", pairs}, {"axes", {rank == 2 ? 1 : 2}}}, "power");
  return w.op("sqrt", {{"x", power}}, "amplitude");
}

}  // namespace

double toneFrequency(int tone) {
  return static_cast<double>(kBins[tone]) * kSampleRate / static_cast<double>(kFrameSamples);
}

std::vector<float> toneDirection(int tone) {
  // Three fixed pseudo-random directions, made orthonormal.
  static const std::vector<std::vector<float>> directions = [] {
    // The fixed seed repeats the same directions on each run with one standard library. The output
    // of normal_distribution is implementation-defined, so the values can differ between
    // libraries, but they stay orthonormal.
    std::mt19937 random(256);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> basis;
    for (int k = 0; k < kTones; ++k) {
      std::vector<double> v(static_cast<std::size_t>(kEmbeddingSize));
      for (double& x : v) x = normal(random);
      // Gram-Schmidt: remove the part along each direction already accepted, then normalise. The
      // subtraction relies on the vectors in basis having unit length, so a vector is stored after
      // its division by the length.
      for (const auto& u : basis) {
        double dot = 0;
        for (std::size_t i = 0; i < v.size(); ++i) dot += v[i] * u[i];
        for (std::size_t i = 0; i < v.size(); ++i) v[i] -= dot * u[i];
      }
      double length = 0;
      for (double x : v) length += x * x;
      for (double& x : v) x /= std::sqrt(length);
      basis.push_back(v);
    }
    std::vector<std::vector<float>> out;
    for (const auto& v : basis) out.emplace_back(v.begin(), v.end());
    return out;
  }();
  return directions[static_cast<std::size_t>(tone)];
}

void writeSegmentationModel(const fs::path& bundle) {
  BundleWriter w;
  auto audio = w.input("audio", ScalarType::fp32, {1, 1, kWindowSamples});
  auto flat = w.op("reshape", {{"x", audio}, {"shape", {static_cast<int>(kWindowSamples)}}}, "flat");
  auto used = w.op("slice_by_size", {{"x", flat}, {"begin", {0}}, {"size", {static_cast<int>(kUsedSamples)}}}, "used");
  auto frames =
      w.op("reshape", {{"x", used}, {"shape", {static_cast<int>(kFrames), static_cast<int>(kFrameSamples)}}}, "frames");
  auto amplitude = toneAmplitudes(w, frames, 2);
  // Class 0 silence; 1-3 one tone; 4-6 the pairs (0, 1), (0, 2), (1, 2).
  std::vector<float> weight(static_cast<std::size_t>(kClasses * kTones), 0.0f);
  // All classes start with the pair penalty; class 0 and the single-tone classes then overwrite
  // theirs, which leaves -1.5 on classes 4-6.
  std::vector<float> bias(static_cast<std::size_t>(kClasses), -kPairPenalty);
  bias[0] = kSilenceScore;
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  // k serves as tone index and as pair index at once, which works because three tones form exactly
  // three pairs. For k = 1, class 2 listens to tone 1 and class 5 to tones 0 and 2.
  for (int k = 0; k < kTones; ++k) {
    weight[static_cast<std::size_t>((1 + k) * kTones + k)] = kGain;
    bias[static_cast<std::size_t>(1 + k)] = 0;
    for (int j : pairs[k]) weight[static_cast<std::size_t>((4 + k) * kTones + j)] = kGain;
  }
  auto wt = w.constant("class_weight", Tensor::floats(std::move(weight), {kClasses, kTones}));
  auto bt = w.constant("class_bias", Tensor::floats(std::move(bias), {kClasses}));
  auto scores = w.op("linear", {{"x", amplitude}, {"weight", wt}, {"bias", bt}}, "scores");
  // Puts back the batch axis that the flattening removed: [589, 7] becomes [1, 589, 7].
  w.output(w.op("expand_dims", {{"x", scores}, {"axes", {0}}}, "segments"));
  w.describe("audio", "10 s of 16 kHz mono samples");
  w.describe("segments", "powerset class scores per frame");
  w.write(bundle);
}

// Computes a masked mean of the tone amplitudes per row, then mixes the voice directions by it. As
// the directions are orthonormal, the embedding's length is 30 times the length of the
// mean-amplitude vector.
void writeEmbeddingModel(const fs::path& bundle) {
  BundleWriter w;
  auto waveform = w.input("waveform", ScalarType::fp32, {3, kWindowSamples});
  auto mask = w.input("mask", ScalarType::fp32, {3, kFrames});
  auto used = w.op("slice_by_size", {{"x", waveform}, {"begin", {0, 0}}, {"size", {3, static_cast<int>(kUsedSamples)}}},
                   "used");
  auto frames = w.op(
      "reshape", {{"x", used}, {"shape", {3, static_cast<int>(kFrames), static_cast<int>(kFrameSamples)}}}, "frames");
  auto amplitude = toneAmplitudes(w, frames, 3);
  // The mask becomes [3, 589, 1] so that one weight per frame broadcasts over the three tones.
  auto weights = w.op("expand_dims", {{"x", mask}, {"axes", {2}}}, "mask_weights");
  auto heard = w.op("mul", {{"x", amplitude}, {"y", weights}}, "heard");
  auto energy = w.op("reduce_sum", {{"x", heard}, {"axes", {1}}}, "energy");
  // Keeping the summed axis gives [3, 1], which divides the [3, 3] energies row by row.
  auto total = w.op("reduce_sum", {{"x", mask}, {"axes", {1}}, {"keep_dims", true}}, "mask_total");
  // The added 1 keeps an all-zero mask from dividing by zero and yields a zero embedding. It also
  // shortens results for small masks: at amplitude 0.3, nine frames give 2.7 / 10 = 0.27, a length
  // of 8.1, while all 589 give about 8.98.
  auto denominator = w.op("add", {{"x", total}, {"y", 1.0f}}, "denominator");
  auto mean = w.op("real_div", {{"x", energy}, {"y", denominator}}, "mean_amplitude");
  std::vector<float> projection(static_cast<std::size_t>(kEmbeddingSize * kTones));
  for (int k = 0; k < kTones; ++k) {
    const std::vector<float> direction = toneDirection(k);
    for (std::int64_t i = 0; i < kEmbeddingSize; ++i) {
      // Column k of the [256, 3] matrix is direction k, so the linear op sums the directions
      // weighted by the tones' mean amplitudes.
      projection[static_cast<std::size_t>(i * kTones + k)] = kEmbeddingLength * direction[static_cast<std::size_t>(i)];
    }
  }
  auto pt = w.constant("voice_directions", Tensor::floats(std::move(projection), {kEmbeddingSize, kTones}));
  w.output(w.op("linear", {{"x", mean}, {"weight", pt}}, "embedding"));
  w.describe("waveform", "three rows of 10 s of 16 kHz samples");
  w.describe("mask", "per-frame weights of each row");
  w.write(bundle);
}

void writeModelSet(const fs::path& folder) {
  fs::create_directories(folder);
  writeSegmentationModel(folder / "pyannote_segmentation.mlmodelc");
  writeEmbeddingModel(folder / "wespeaker_v2.mlmodelc");
}

std::vector<float> speak(const std::vector<Turn>& turns, double seconds, float amplitude) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * kSampleRate)), 0.0f);
  for (const Turn& turn : turns) {
    const double w = 2 * std::numbers::pi * toneFrequency(turn.tone) / kSampleRate;
    const auto first = static_cast<std::size_t>(std::llround(turn.start * kSampleRate));
    // Turns running past the recording are cut at its end, and one that starts at or beyond the
    // end adds nothing.
    const auto last = std::min(samples.size(), static_cast<std::size_t>(std::llround(turn.end * kSampleRate)));
    for (std::size_t n = first; n < last; ++n) {
      // The phase comes from the absolute sample index, not from the turn's start, so back-to-back
      // turns of one tone join without a jump.
      samples[n] += amplitude * static_cast<float>(std::sin(w * static_cast<double>(n)));
    }
  }
  return samples;
}

std::vector<Turn> alternating(int first, int second, double turnSeconds, double seconds) {
  std::vector<Turn> turns;
  int i = 0;
  // The last turn is cut to fit: turns of 4 s over 10 s give 0-4, 4-8 and 8-10, with the first
  // tone speaking again at the end. turnSeconds must be positive, or t never reaches the end.
  for (double t = 0; t < seconds; t += turnSeconds, ++i) {
    turns.push_back({i % 2 == 0 ? first : second, t, std::min(seconds, t + turnSeconds)});
  }
  return turns;
}

void writeWav(const fs::path& path, std::span<const float> samples, int sampleRate) {
  fixturewav::writePcm16(path, samples, sampleRate);
}

}  // namespace vocalith::diarfixture
