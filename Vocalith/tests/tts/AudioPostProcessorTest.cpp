/*
 * Checks the audio filters at 24 kHz: coefficients against fixed numbers, very short and constant
 * buffers, the gains for which the shelf runs, and the shelf's recurrence written out a second
 * time. The last test sends the same noise through sox's treble effect and compares the two
 * frequency responses. For that it writes a float WAV, reads sox's raw floats back and measures
 * both spectra one frequency at a time; without sox it is skipped.
 */
#include "vocalith/tts/AudioPostProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <vector>

#include "tts/PeerPrograms.hpp"

using namespace vocalith;

namespace {

constexpr float kRate = 24000.0f;

// process() filters in place; taking the samples by value keeps the caller's buffer as it was, so
// one input can serve several runs.
std::vector<float> filtered(std::vector<float> samples, float gainDb, bool lowPass) {
  AudioPostProcessor::process(samples, kRate, gainDb, lowPass);
  return samples;
}

}  // namespace

TEST(AudioPostProcessorTest, CoefficientsAtTheCallersValues) {
  EXPECT_NEAR(AudioPostProcessor::highPassAlpha(kRate, 80.0f), 0.9794857f, 1e-7);
  EXPECT_NEAR(AudioPostProcessor::lowPassAlpha(kRate, 10000.0f), 0.7236037f, 1e-7);
  const auto shelf = AudioPostProcessor::highShelfCoefficients(kRate, 6000.0f, -3.0f);
  EXPECT_NEAR(shelf.b0, 0.84139514f, 1e-7);
  EXPECT_NEAR(shelf.b1, 0.085031606f, 1e-7);
  EXPECT_NEAR(shelf.b2, 0.14581876f, 1e-7);
  EXPECT_NEAR(shelf.a1, -0.10106043f, 1e-7);
  EXPECT_NEAR(shelf.a2, 0.17330593f, 1e-7);
}

TEST(AudioPostProcessorTest, ShortBuffers) {
  EXPECT_TRUE(filtered({}, -3.0f, true).empty());
  EXPECT_EQ(filtered({0.5f}, -3.0f, true), std::vector<float>{0.5f});
  // Two samples pass the high-pass (first sample kept) but not the shelf.
  const float alpha = AudioPostProcessor::highPassAlpha(kRate, 80.0f);
  const std::vector<float> two = filtered({0.5f, 1.0f}, -3.0f, false);
  EXPECT_EQ(two[0], 0.5f);
  // Only the step from 0.5 to 1.0 counts: alpha * 0.5, about 0.49. If the kept first sample fed
  // the filter's memory, the result would be alpha * (0.5 + 0.5), about 0.98.
  EXPECT_FLOAT_EQ(two[1], alpha * 0.5f);
  const float lpAlpha = AudioPostProcessor::lowPassAlpha(kRate, 10000.0f);
  const std::vector<float> twoLowPassed = filtered({0.5f, 1.0f}, -3.0f, true);
  // The low-pass, unlike the high-pass, does start from the first sample: 0.276 * 0.5 + 0.724 *
  // 0.490 is about 0.493.
  EXPECT_FLOAT_EQ(twoLowPassed[1], (1.0f - lpAlpha) * 0.5f + lpAlpha * two[1]);
}

TEST(AudioPostProcessorTest, ConstantBufferLosesItsLevelAfterTheFirstSample) {
  const std::vector<float> out = filtered(std::vector<float>(64, 0.25f), 0.0f, false);
  EXPECT_EQ(out[0], 0.25f);
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

TEST(AudioPostProcessorTest, ShelfRunsOnlyForNegativeGains) {
  // An impulse through the filters.
  std::vector<float> impulse(32, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> noShelf = filtered(impulse, 0.0f, false);
  EXPECT_EQ(filtered(impulse, 3.0f, false), noShelf);
  // NaN is not less than 0, so it has to leave the shelf off just as a positive gain does.
  EXPECT_EQ(filtered(impulse, std::numeric_limits<float>::quiet_NaN(), false), noShelf);
  // With −3 dB the shelf also changes the first sample: b0 times it.
  const std::vector<float> shelved = filtered(impulse, -3.0f, false);
  EXPECT_FLOAT_EQ(shelved[0], 0.84139514f);
  EXPECT_NE(shelved, noShelf);
}

TEST(AudioPostProcessorTest, ShelfFiltersInTransposedDirectForm) {
  std::vector<float> samples = {1.0f, 0.5f, -0.25f, 0.0f};
  const auto c = AudioPostProcessor::highShelfCoefficients(kRate, 6000.0f, -3.0f);
  std::vector<float> expected;
  // The state starts at zero, and z1 must take the old z2 before z2 is overwritten. For the first
  // sample, 1.0, y is b0 = 0.841 and z1 becomes 0.085 + 0.101 * 0.841 = 0.170; the second then
  // gives 0.841 * 0.5 + 0.170 = 0.591.
  float z1 = 0.0f, z2 = 0.0f;
  for (const float x : samples) {
    const float y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    expected.push_back(y);
  }
  AudioPostProcessor::applyHighShelf(samples, kRate, 6000.0f, -3.0f);
  // The comparison is exact, so a filter that does the same sums in another order may round
  // differently and fail here.
  EXPECT_EQ(samples, expected);
}

// ---- Cross-check with sox -------------------------------------------------

namespace {

void writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data chunk's header make 36. The numbers go out in the machine's byte order, which has to be
  // little-endian for a valid WAV.
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(dataBytes);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(dataBytes));
}

std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The raw file has no header, and a rest of fewer than 4 bytes is dropped.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::complex<double> spectrumAt(const std::vector<float>& samples, double frequency, double rate) {
  // One term of a Fourier transform at any frequency: `turn` goes round by a fixed angle per
  // sample. At 1000 Hz and a rate of 24000 it is back at its start after 24 samples.
  const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * frequency / rate);
  std::complex<double> turn = 1.0, sum = 0.0;
  for (const float s : samples) {
    sum += static_cast<double>(s) * turn;
    turn *= step;
  }
  return sum;
}

}  // namespace

// sox's shelf uses √2 where ours uses 1.414; the responses must agree.
TEST(AudioPostProcessorTest, ShelfAgreesWithSoxTreble) {
  const auto sox = ttstest::findProgram("sox");
  if (!sox) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";

  // White noise, then silence so both filters ring out inside the file: the
  // output spectrum over the input spectrum is then the filter's response.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
  std::vector<float> input(24000);
  for (float& s : input) s = noise(random);
  input.resize(input.size() + 2000, 0.0f);
  const auto wav = ttstest::scratchDir() / "noise.wav";
  const auto soxOut = ttstest::scratchDir() / "noise-treble.f32";
  writeFloatWav(wav, input, 24000);
  // -D turns off sox's dithering, and raw 32-bit floats are the form readFloats() expects.
  ttstest::runProgram({sox->string(), "-D", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32",
                       soxOut.string(), "treble", "-3", "6000", "1s"});
  const std::vector<float> reference = readFloats(soxOut);
  ASSERT_EQ(reference.size(), input.size());

  std::vector<float> ours = input;
  AudioPostProcessor::applyHighShelf(ours, kRate, 6000.0f, -3.0f);

  double worst = 0.0;
  // Steps of 10 percent give 50 frequencies from 100 to about 10672 Hz, below the 12000 Hz limit
  // of this rate. Five of them lie under 150 Hz, and only the last is above 10000 Hz.
  for (double f = 100.0; f <= 11000.0; f *= 1.1) {
    const auto x = spectrumAt(input, f, kRate);
    // Dividing by the input's spectrum cancels the noise's own uneven levels and leaves the
    // filter's gain.
    const double oursDb = 20.0 * std::log10(std::abs(spectrumAt(ours, f, kRate) / x));
    const double soxDb = 20.0 * std::log10(std::abs(spectrumAt(reference, f, kRate) / x));
    worst = std::max(worst, std::abs(oursDb - soxDb));
    EXPECT_NEAR(oursDb, soxDb, 0.05) << f << " Hz";
    if (f < 150.0) {
      EXPECT_NEAR(oursDb, 0.0, 0.1) << "the shelf leaves low frequencies";
    }
    if (f > 10000.0) {
      EXPECT_LT(oursDb, -2.0) << "the shelf cuts high frequencies";
    }
  }
  RecordProperty("worstDifferenceDb", std::to_string(worst));
}
