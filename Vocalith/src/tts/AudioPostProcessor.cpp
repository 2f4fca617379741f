/*
 * Filters audio samples in place with up to three passes: a high-pass, a high-shelf cut and a
 * low-pass. process runs them in that order, each on the output of the one before. The filters
 * keep no state between calls, so each call treats its span as a complete signal, and spans too
 * short for a filter pass through it unchanged.
 */
#include "vocalith/tts/AudioPostProcessor.hpp"

#include <cmath>

namespace vocalith {
namespace {

// 2π as the filters' single-precision constant.
constexpr float kTwoPi = 6.283185f;
// The square root of 2 of the shelf's slope term.
constexpr float kSqrtTwo = 1.414f;

}  // namespace

void AudioPostProcessor::process(std::span<float> samples, float sampleRate, float shelfGainDb, bool lowPass) {
  applyHighPass(samples, sampleRate, highPassCutoff);
  // Only a negative gain runs the shelf, so it can cut the high frequencies but not boost them.
  if (shelfGainDb < 0.0f) applyHighShelf(samples, sampleRate, shelfFrequency, shelfGainDb);
  if (lowPass) applyLowPass(samples, sampleRate, lowPassCutoff);
}

void AudioPostProcessor::applyHighPass(std::span<float> samples, float sampleRate, float cutoff) {
  if (samples.size() < 2) return;
  const float alpha = highPassAlpha(sampleRate, cutoff);
  float y = 0.0f;
  // Holds the unfiltered input, which must be kept apart because samples[i] is overwritten. The
  // first sample itself stays as it is.
  float previous = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float x = samples[i];
    y = alpha * (y + x - previous);
    previous = x;
    samples[i] = y;
  }
}

void AudioPostProcessor::applyHighShelf(std::span<float> samples, float sampleRate, float frequency, float gainDb) {
  if (samples.size() < 3) return;
  const auto [b0, b1, b2, a1, a2] = highShelfCoefficients(sampleRate, frequency, gainDb);
  float z1 = 0.0f;
  float z2 = 0.0f;
  for (float& sample : samples) {
    const float x = sample;
    const float y = b0 * x + z1;
    // z1 has to be updated before z2, because it needs the z2 of the previous sample.
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    sample = y;
  }
}

void AudioPostProcessor::applyLowPass(std::span<float> samples, float sampleRate, float cutoff) {
  if (samples.size() < 2) return;
  const float alpha = lowPassAlpha(sampleRate, cutoff);
  // Starting from the first sample instead of 0 avoids a fade-in at the beginning.
  float y = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    y = (1.0f - alpha) * y + alpha * samples[i];
    samples[i] = y;
  }
}

// The closer to 1, the less is removed: a cutoff of 80 at a rate of 24000 gives about 0.979. The
// cutoff must be above 0, as it is divided by.
float AudioPostProcessor::highPassAlpha(float sampleRate, float cutoff) {
  const float rc = 1.0f / (cutoff * kTwoPi);
  const float dt = 1.0f / sampleRate;
  return rc / (rc + dt);
}

// The high-shelf of the published audio-EQ biquad formulas with slope 1.
AudioPostProcessor::Biquad AudioPostProcessor::highShelfCoefficients(float sampleRate, float frequency, float gainDb) {
  // The filter's gain at the top end is a squared, hence 40 and not 20: -6 dB gives a of about
  // 0.708 and a top gain of about 0.5. Low frequencies keep a gain of 1.
  const float a = std::pow(10.0f, gainDb / 40.0f);
  const float w0 = frequency * kTwoPi / sampleRate;
  const float c = std::cos(w0);
  const float s = std::sin(w0);
  const float beta = (s / kSqrtTwo) * 2.0f * std::sqrt(a);

  const float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + beta);
  const float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
  const float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - beta);
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + beta;
  const float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
  const float a2 = (a + 1.0f) - (a - 1.0f) * c - beta;
  // Dividing by a0 lets the filter loop work without a sixth coefficient.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The weight of the new sample: a cutoff of 8000 at a rate of 24000 gives about 0.677.
float AudioPostProcessor::lowPassAlpha(float sampleRate, float cutoff) {
  const float rc = 1.0f / (cutoff * kTwoPi);
  const float dt = 1.0f / sampleRate;
  return dt / (dt + rc);
}

}  // namespace vocalith
