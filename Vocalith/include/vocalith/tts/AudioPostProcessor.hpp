// The optional tone filter of both synthesis engines: a first-order high-pass
// at 80 Hz, a second-order high-shelf at 6 kHz applied only with a negative
// gain, and an optional first-order low-pass at 10 kHz.
//
// Every operation works in place on samples the caller owns, in 32-bit float
// arithmetic, and starts each stage from zero state. No shared state: any
// thread may call it on a buffer no other thread touches meanwhile.
#pragma once

#include <span>

namespace vocalith {

struct AudioPostProcessor {
  static constexpr float highPassCutoff = 80.0f;
  static constexpr float shelfFrequency = 6000.0f;
  static constexpr float lowPassCutoff = 10000.0f;

  // The three stages in order; the shelf runs only for a gain below 0 dB
  // (never for NaN), the low-pass only when asked for.
  static void process(std::span<float> samples, float sampleRate, float shelfGainDb, bool lowPass);

  // First-order high-pass; the first sample stays as it was. Needs 2 samples.
  static void applyHighPass(std::span<float> samples, float sampleRate, float cutoff);
  // Second-order high-shelf with slope 1 (transposed direct form II). Needs 3 samples.
  static void applyHighShelf(std::span<float> samples, float sampleRate, float frequency, float gainDb);
  // First-order low-pass; the first sample stays as it was. Needs 2 samples.
  static void applyLowPass(std::span<float> samples, float sampleRate, float cutoff);

  // The stages' coefficients. The shelf's come divided by a0.
  struct Biquad {
    float b0, b1, b2, a1, a2;
  };
  static float highPassAlpha(float sampleRate, float cutoff);
  static Biquad highShelfCoefficients(float sampleRate, float frequency, float gainDb);
  static float lowPassAlpha(float sampleRate, float cutoff);
};

}  // namespace vocalith
