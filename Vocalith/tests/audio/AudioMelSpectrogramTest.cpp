/*
 * Checks the mel spectrogram against a slow double-precision evaluation of the same formulas.
 * Reference takes the same Config as the object under test, and its steps chain: preEmphasised
 * builds the padded signal, then frameFeatures windows a piece of it and sends it through power,
 * filters and log. The tests compare the mel-major, frame-major and nested layouts with that
 * result, then cover frame counts, silence, chunked input, concurrent calls and a configuration
 * without a transform. Random input comes from noise with fixed seeds, so a failure repeats.
 */
#include "vocalith/audio/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

using vocalith::AudioMelSpectrogram;
using Mode = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

namespace {

// The formulas evaluated directly in double precision: window, Slaney mel
// filters, a plain O(n²) DFT and the floored logarithm.
struct Reference {
  AudioMelSpectrogram::Config c;

  std::vector<double> window() const {
    std::vector<double> w(static_cast<std::size_t>(c.winLength));
    // A symmetric window divides by its length minus one and so ends on zero; a periodic one
    // divides by its length and stops one step short of that zero. For 50 samples, d is 49 or 50.
    const double d = c.windowPeriodic ? c.winLength : c.winLength - 1;
    for (int i = 0; i < c.winLength; ++i) w[i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / d));
    return w;
  }
  // Linear below 1000 Hz and logarithmic from there on. The two pieces meet at mel 15, since 1000
  // * 3 / 200 = 15, and 6400 Hz lies 27 mels higher, at 42.
  static double hzToMel(double f) { return f >= 1000 ? 15 + std::log(f / 1000) / (std::log(6.4) / 27) : f * 3 / 200; }
  // The inverse of hzToMel, so its branch point has to stay at the same 15.
  static double melToHz(double m) { return m < 15 ? m * 200 / 3 : std::exp((m - 15) * (std::log(6.4) / 27)) * 1000; }
  std::vector<std::vector<double>> filters() const {
    const int bins = c.nFFT / 2 + 1;
    const double mMax = hzToMel(c.sampleRate / 2.0);
    std::vector<std::vector<double>> bank(c.nMels, std::vector<double>(bins, 0.0));
    // The triangles overlap: each band's centre is the next one's left edge. That takes nMels + 2
    // edges, evenly spaced in mel from 0 Hz to half the sample rate, hence the division by nMels +
    // 1. Twelve bands use 14 edges and 13 steps.
    for (int i = 0; i < c.nMels; ++i) {
      const double left = melToHz(mMax * i / (c.nMels + 1));
      const double centre = melToHz(mMax * (i + 1) / (c.nMels + 1));
      const double right = melToHz(mMax * (i + 2) / (c.nMels + 1));
      for (int j = 0; j < bins; ++j) {
        const double f = static_cast<double>(c.sampleRate) * j / c.nFFT;
        // A triangle of height 2 / width has area 1, so the wide bands at high frequencies do not
        // outweigh the narrow ones.
        const double norm = 2 / (right - left);
        // A bin exactly on the centre takes the second branch, where it gets the full height. Bins
        // outside the triangle keep the zero they were created with.
        if (left <= f && f < centre)
          bank[i][j] = norm * (f - left) / (centre - left);
        else if (centre <= f && f <= right)
          bank[i][j] = norm * (right - f) / (right - centre);
      }
    }
    return bank;
  }
  std::vector<double> power(const std::vector<double>& frame) const {
    const int n = c.nFFT;
    std::vector<double> p(n / 2 + 1);
    // The spectrum of real input is mirrored, so bins 0 to n / 2 describe it fully: 33 bins for a
    // transform of 64.
    for (int k = 0; k <= n / 2; ++k) {
      double re = 0;
      double im = 0;
      for (int t = 0; t < n; ++t) {
        re += frame[t] * std::cos(2 * std::numbers::pi * k * t / n);
        im -= frame[t] * std::sin(2 * std::numbers::pi * k * t / n);
      }
      p[k] = re * re + im * im;
    }
    return p;
  }
  double log(double e) const {
    // Additive mode shifts every energy, while clamped mode changes only those below the floor.
    // Both give log(logFloor) for zero energy, which is why the silence test can expect one value
    // for the two modes.
    if (c.logFloorMode == Floor::additive) return std::log(e + c.logFloor);
    return std::log(std::max<double>(e, c.logFloor));
  }
  // The zeros are placed around the signal after filtering. The first sample is therefore filtered
  // against `previous` and not against a padding zero, and no filter tail leaks into the padding
  // at the end. With preemph 0.97 and previous 0.25, the first value is x[0] - 0.2425.
  std::vector<double> preEmphasised(const std::vector<float>& x, int pad, double previous) const {
    std::vector<double> y(x.size() + 2 * pad, 0.0);
    for (std::size_t k = 0; k < x.size(); ++k) y[pad + k] = x[k] - c.preemph * (k ? x[k - 1] : previous);
    return y;
  }
  // Features of frame i: an nFFT frame with the window placed at `place`,
  // reading y from `start`.
  std::vector<double> frameFeatures(const std::vector<double>& y, long start, int place) const {
    const auto w = window();
    std::vector<double> frame(c.nFFT, 0.0);
    for (int k = 0; k < c.winLength; ++k) {
      // `start` may be negative or reach past the end. Such positions stay zero, as do the nFFT -
      // winLength cells that the window does not cover.
      if (start + k >= 0 && start + k < static_cast<long>(y.size())) frame[place + k] = y[start + k] * w[k];
    }
    const auto p = power(frame);
    const auto bank = filters();
    std::vector<double> out(c.nMels);
    for (int b = 0; b < c.nMels; ++b) {
      double e = 0;
      for (std::size_t k = 0; k < p.size(); ++k) e += bank[b][k] * p[k];
      out[b] = log(e);
    }
    return out;
  }
};

// The same seed repeats the same input within a build. The standard does not fix the output of
// normal_distribution across libraries, so expected values are computed from the returned vector
// and not stored as numbers.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 0.3f);
  std::vector<float> v(n);
  for (auto& s : v) s = dist(rng);
  return v;
}

// Small enough for the plain DFT. The window is shorter than the transform, so its place in the
// frame matters: centred, it starts at (64 - 50) / 2 = 7.
AudioMelSpectrogram::Config smallConfig() {
  AudioMelSpectrogram::Config c;
  c.sampleRate = 8000;
  c.nMels = 12;
  c.nFFT = 64;
  c.hopLength = 16;
  c.winLength = 50;
  return c;
}

// A difference of natural logarithms is a relative error, so this allows about 0.2 percent of a
// band's floored energy.
constexpr double kTolerance = 2e-3;  // in the log domain

}  // namespace

TEST(AudioMelSpectrogramTest, DefaultWindowsAndFilterbank) {
  const AudioMelSpectrogram mel;
  EXPECT_EQ(mel.fMax(), 8000.0f);
  EXPECT_EQ(mel.fMin(), 0.0f);
  EXPECT_EQ(mel.preemph(), 0.97f);
  EXPECT_EQ(mel.logFloor(), 5.9604645e-8f);
  EXPECT_TRUE(mel.hasFftSetup());

  const auto& w = mel.hannWindow();
  ASSERT_EQ(w.size(), 400u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[399], 0.0f);
  // A symmetric window of even length has two equal middle samples and neither reaches 1. The
  // periodic window of the same length below peaks at exactly 1 on sample 200.
  EXPECT_EQ(w[199], w[200]);
  EXPECT_LT(w[200], 1.0f);
  EXPECT_EQ(*std::max_element(w.begin(), w.end()), w[200]);
  const auto periodic = AudioMelSpectrogram::hannWindow(400, true);
  EXPECT_EQ(periodic[200], 1.0f);
  EXPECT_GT(periodic[399], 0.0f);
  EXPECT_LT(periodic[399], 1e-3f);
  EXPECT_TRUE(AudioMelSpectrogram::hannWindow(0, false).empty());
  // The symmetric formula would divide by zero at length 1, so the expected result is a single 1.
  EXPECT_EQ(AudioMelSpectrogram::hannWindow(1, false), std::vector<float>{1.0f});

  const auto& bank = mel.melFilterbank();
  ASSERT_EQ(bank.size(), 128u);
  ASSERT_EQ(mel.melFilterbankFlat().size(), 128u * 257u);
  const auto reference = Reference{AudioMelSpectrogram::Config{}}.filters();
  for (std::size_t b = 0; b < bank.size(); ++b) {
    ASSERT_EQ(bank[b].size(), 257u);
    EXPECT_EQ(bank[b][0], 0.0f) << b;
    // Bands get lower as they get wider, so the tolerance follows each band's own peak. The added
    // constant keeps it above zero for a band that covers no bin.
    const double peak = *std::max_element(reference[b].begin(), reference[b].end());
    for (std::size_t k = 0; k < 257; ++k) {
      EXPECT_NEAR(bank[b][k], reference[b][k], 1e-4 * peak + 1e-7) << b << " " << k;
      // The flat copy holds the bands one after another, 257 bins each: bin 3 of band 2 is at 2 *
      // 257 + 3 = 517.
      EXPECT_EQ(mel.melFilterbankFlat()[b * 257 + k], bank[b][k]);
    }
  }
}

TEST(AudioMelSpectrogramTest, PowerSpectrumIsTheUnnormalisedTransform) {
  auto config = smallConfig();
  const AudioMelSpectrogram mel(config);
  const auto frame = noise(64, 3);
  const auto p = mel.powerSpectrum(frame);
  const auto expected = Reference{config}.power(std::vector<double>(frame.begin(), frame.end()));
  ASSERT_EQ(p.size(), 33u);
  for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(p[k], expected[k], 1e-4 * (1 + expected[k])) << k;
}

TEST(AudioMelSpectrogramTest, EveryLayoutMatchesTheFormulas) {
  const auto x = noise(301, 7);
  struct Case {
    const char* name;
    Floor floor;
    bool periodic;
    float preemph;
    int padTo;
  };
  const Case cases[] = {
      {"additive, symmetric", Floor::additive, false, 0.97f, 1},
      {"clamped, periodic, no pre-emphasis", Floor::clamped, true, 0.0f, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = smallConfig();
    config.logFloorMode = c.floor;
    config.windowPeriodic = c.periodic;
    config.preemph = c.preemph;
    config.padTo = c.padTo;
    config.logFloor = c.floor == Floor::clamped ? 1e-10f : 0x1p-24f;
    const AudioMelSpectrogram mel(config);
    const Reference ref{config};
    const int off = (config.nFFT - config.winLength) / 2;

    // Mel-major, centred: band b of frame i at b * columns + i.
    const auto melMajor = mel.compute(x, 0.25f);
    // Padding adds 32 samples on each side, and a frame counts once its 50 window samples fit: 315
    // / 16 is 19, plus 1 gives 20 frames.
    const int frames = (301 + 64 - 50) / 16 + 1;
    ASSERT_EQ(melMajor.frameCount, frames);
    EXPECT_EQ(melMajor.columnCount % c.padTo, 0);
    const auto y = ref.preEmphasised(x, 32, 0.25);
    for (int i = 0; i < melMajor.columnCount; ++i) {
      // Frame i begins at i * 16 in the padded signal and its window sits `off` = 7 samples in, so
      // the reading position and the place in the frame shift together. Frame 2 reads from sample
      // 39.
      const auto expected = i < frames ? ref.frameFeatures(y, i * 16L + off, off) : std::vector<double>(12, 0.0);
      for (int b = 0; b < 12; ++b) {
        EXPECT_NEAR(melMajor.features[b * melMajor.columnCount + i], expected[b], kTolerance) << i << " " << b;
      }
    }

    // Frame-major, centred and pre-padded: band b of frame i at i * nMels + b.
    for (Mode mode : {Mode::center, Mode::prePadded}) {
      const auto result = mel.computeFrameMajor(x, mode, std::nullopt, 0.25f);
      const int pad = mode == Mode::center ? 32 : 0;
      // Without padding a whole transform of 64 has to fit: 237 / 16 is 14, plus 1 gives 15
      // frames.
      const int expectedFrames = mode == Mode::center ? frames : (301 - 64) / 16 + 1;
      ASSERT_EQ(result.frameCount, expectedFrames);
      const auto yy = c.preemph == 0.0f ? ref.preEmphasised(x, pad, 0.0) : ref.preEmphasised(x, pad, 0.25);
      for (int i = 0; i < result.columnCount; ++i) {
        const auto expected =
            i < expectedFrames ? ref.frameFeatures(yy, i * 16L + off, off) : std::vector<double>(12, 0.0);
        for (int b = 0; b < 12; ++b) {
          EXPECT_NEAR(result.features[i * 12 + b], expected[b], kTolerance) << i << " " << b;
        }
      }
    }

    // Nested: no padding, no pre-emphasis, the window at the frame's start.
    const auto nested = mel.computeNested(x);
    // Only the 50 window samples have to fit here: 251 / 16 is 15, plus 1 gives 16 frames, one
    // more than the pre-padded mode finds in the same signal.
    const int nestedFrames = (301 - 50) / 16 + 1;
    ASSERT_EQ(nested.frameCount, nestedFrames);
    ASSERT_EQ(nested.features.size(), 1u);
    ASSERT_EQ(nested.features[0].size(), 12u);
    // Unfiltered on purpose, even for the first case, whose config asks for a pre-emphasis of
    // 0.97.
    const std::vector<double> raw(x.begin(), x.end());
    for (int i = 0; i < nestedFrames; ++i) {
      const auto expected = ref.frameFeatures(raw, i * 16L, 0);
      for (int b = 0; b < 12; ++b) EXPECT_NEAR(nested.features[0][b][i], expected[b], kTolerance) << i << " " << b;
    }
  }
}

TEST(AudioMelSpectrogramTest, FrameAndColumnCounts) {
  const AudioMelSpectrogram mel;
  struct Case {
    std::size_t samples;
    int frames;
  };
  // These follow (samples + 512 - 400) / 160 + 1: 16112 / 160 is 100, giving 101 frames, and a
  // single sample still gives one.
  for (const Case& c : {Case{16000, 101}, Case{160, 2}, Case{1, 1}}) {
    const auto r = mel.compute(std::vector<float>(c.samples, 0.1f));
    EXPECT_EQ(r.frameCount, c.frames) << c.samples;
    EXPECT_EQ(r.columnCount, c.frames);
    EXPECT_EQ(r.features.size(), 128u * c.frames);
  }
  // Empty input yields one column of zeros but no frames, so frameCount is what tells it from real
  // output.
  const auto none = mel.compute({});
  EXPECT_EQ(none.features, std::vector<float>(128, 0.0f));
  EXPECT_EQ(none.frameCount, 0);
  EXPECT_EQ(none.columnCount, 1);

  // These follow (samples - 512) / 160 + 1 with division that truncates toward zero. So 500
  // samples give 0 + 1 = 1 frame although they do not fill a transform, and 300 samples give -1 +
  // 1 = 0.
  for (const Case& c : {Case{500, 1}, Case{300, 0}, Case{672, 2}}) {
    const auto r = mel.computeFrameMajor(std::vector<float>(c.samples, 0.1f), Mode::prePadded);
    EXPECT_EQ(r.frameCount, c.frames) << c.samples;
    EXPECT_EQ(r.columnCount, c.frames ? c.frames : 1);
  }
  EXPECT_EQ(mel.computeNested({}).frameCount, 0);
  // Shorter than one window of 400. Unlike the other layouts, the nested one then returns no
  // features at all, not a column of zeros.
  EXPECT_TRUE(mel.computeNested(std::vector<float>(100, 0.1f)).features.empty());
}

TEST(AudioMelSpectrogramTest, SilenceExtraFramesAndPaddingColumns) {
  AudioMelSpectrogram::Config config;
  config.padTo = 16;
  const float lnFloor = std::log(0x1p-24f);
  // The logarithm of 2^-24 is -24 * 0.693147 = -16.6355.
  EXPECT_NEAR(lnFloor, -16.6355, 1e-4);
  for (Floor floor : {Floor::additive, Floor::clamped}) {
    config.logFloorMode = floor;
    const AudioMelSpectrogram mel(config);
    const auto r = mel.compute(std::vector<float>(16000, 0.0f));
    ASSERT_EQ(r.frameCount, 101);
    // 101 frames rounded up to a multiple of 16 make 112 columns. The 11 added ones hold plain 0
    // and not the floor, so they differ from silent frames.
    ASSERT_EQ(r.columnCount, 112);
    for (int b = 0; b < 128; ++b) {
      for (int i = 0; i < 112; ++i) EXPECT_EQ(r.features[b * 112 + i], i < 101 ? lnFloor : 0.0f);
    }
  }

  // Frames asked for beyond the signal see nothing but the floor.
  const AudioMelSpectrogram mel;
  const auto signal = noise(1000, 11);
  const auto computed = mel.computeFrameMajor(signal, Mode::prePadded);
  ASSERT_EQ(computed.frameCount, 4);
  const auto more = mel.computeFrameMajor(signal, Mode::prePadded, 9);
  ASSERT_EQ(more.frameCount, 9);
  for (int i = 0; i < 9; ++i) {
    for (int b = 0; b < 128; ++b) {
      const float v = more.features[i * 128 + b];
      // Frames 4 to 6 begin at samples 640, 800 and 960, still inside the signal, so their values
      // are not checked. Frames 7 and 8 begin at 1120 and 1280, past its end.
      if (i < 4) {
        EXPECT_EQ(v, computed.features[i * 128 + b]);
      } else if (i * 160 >= 1000) {
        EXPECT_EQ(v, lnFloor) << i;
      }
    }
  }
  // An explicit 0 is a request for no frames, unlike leaving the argument out.
  EXPECT_EQ(mel.computeFrameMajor(signal, Mode::center, 0).frameCount, 0);
}

TEST(AudioMelSpectrogramTest, PreviousSampleCarriesPreEmphasisAcrossChunks) {
  const auto config = smallConfig();
  const AudioMelSpectrogram mel(config);
  const Reference ref{config};
  const auto x = noise(256, 5);
  // The second half, pre-emphasised as part of the whole signal, then padded.
  const auto wholeY = ref.preEmphasised(x, 0, 0.0);
  // Zeros take the place of the first half's last samples: only the pre-emphasis carries over the
  // chunk edge, not the signal itself.
  std::vector<double> y(32, 0.0);
  y.insert(y.end(), wholeY.begin() + 128, wholeY.end());
  y.insert(y.end(), 32, 0.0);

  const std::vector<float> second(x.begin() + 128, x.end());
  // x[127] is the sample just before the chunk, so the chunk's first filtered value becomes x[128]
  // - preemph * x[127], as in the whole signal.
  const auto joined = mel.compute(second, x[127]);
  const auto cold = mel.compute(second, 0.0f);
  const int off = (64 - 50) / 2;
  // Frame 0 covers samples 7 to 56 of y, which includes position 32, the one value that depends on
  // the previous sample.
  const auto first = ref.frameFeatures(y, off, off);
  for (int b = 0; b < 12; ++b) EXPECT_NEAR(joined.features[b * joined.columnCount], first[b], kTolerance) << b;
  EXPECT_NE(cold.features, joined.features);
}

TEST(AudioMelSpectrogramTest, ConcurrentCallsOnOneInstanceGiveTheSerialResult) {
  const AudioMelSpectrogram mel;
  const auto x = noise(16000, 9);
  const auto expected = mel.compute(x).features;
  const auto expectedFrameMajor = mel.computeFrameMajor(x).features;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Alternating on t + i makes the threads mix both layouts on the shared object. The
        // comparison is exact, and mismatches are only counted here and checked once all threads
        // have joined.
        if ((t + i) % 2 ? mel.compute(x).features != expected
                        : mel.computeFrameMajor(x).features != expectedFrameMajor) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(AudioMelSpectrogramTest, WithoutATransformEveryBandIsTheFloor) {
  AudioMelSpectrogram::Config config;
  config.nFFT = 0;
  config.winLength = 0;
  config.nMels = 4;
  const AudioMelSpectrogram mel(config);
  EXPECT_FALSE(mel.hasFftSetup());
  const auto r = mel.computeFrameMajor(noise(480, 1));
  // With no transform and no window the count is 480 / 160 + 1 = 4. The frames still exist, but
  // each has zero energy in every band.
  ASSERT_EQ(r.frameCount, 4);
  for (float v : r.features) EXPECT_EQ(v, std::log(0x1p-24f));
}
