// The Qwen3 recognizer's log-mel front end: 16 kHz samples to 128 mel bins,
// one frame every 160 samples from the first sample on (no centring), a
// periodic 400-sample Hann window, a direct Fourier transform through two
// precomputed 201 × 400 matrices of cosines and sines, the power spectrum, a
// Slaney-normalised filter bank on the HTK mel scale, base-10 logarithms
// floored at 1e-10, a floor 8 below the largest value, and (x + 4) / 4.
// The computation is single precision; the products go through CBLAS, a
// block of frames at a time.
//
// Thread safety: the tables never change, but every computation overwrites
// the scratch buffers: one object serves one computation at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

class WhisperMelSpectrogram {
 public:
  static constexpr std::int64_t nFFT = 400;
  static constexpr std::int64_t hopLength = 160;
  static constexpr std::int64_t nMels = 128;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t nFreqs = nFFT / 2 + 1;  // 201

  WhisperMelSpectrogram();

  // 128 rows (one per mel bin) of one value per frame; the frame count is
  // the number of whole hops in the samples, and a frame that runs past the
  // end reads zeros there. Empty for fewer than 160 samples.
  std::vector<std::vector<float>> compute(std::span<const float> audioSamples);

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  // Row m, frequency bin k at m × 201 + k.
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }
  // Bin k, sample j at k × 400 + j.
  const std::vector<float>& dftCos() const { return dftCos_; }
  const std::vector<float>& dftSin() const { return dftSin_; }

 private:
  std::vector<float> hannWindow_;
  std::vector<float> melFilterbankFlat_;
  std::vector<float> dftCos_;
  std::vector<float> dftSin_;
  // The cosine rows then the sine rows: one product gives both parts.
  std::vector<float> dftBoth_;
  // Scratch for one block of frames.
  std::vector<float> windowedFrames_;  // frames × 400
  std::vector<float> spectrum_;        // frames × 402: real parts, then imaginary parts
  std::vector<float> powerSpec_;       // frames × 201
  std::vector<float> melFrames_;       // frames × 128
};

}  // namespace vocalith
