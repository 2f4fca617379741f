#include "vocalith/recognizers/WhisperMelSpectrogram.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "mlrt/Threads.hpp"

namespace vocalith {
namespace {

constexpr std::int64_t kBlockFrames = 256;
constexpr std::int64_t kBoth = 2 * WhisperMelSpectrogram::nFreqs;

}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(nFFT),
      melFilterbankFlat_(nMels * nFreqs, 0.0f),
      dftCos_(nFreqs * nFFT),
      dftSin_(nFreqs * nFFT),
      dftBoth_(kBoth * nFFT) {
  for (std::int64_t j = 0; j < nFFT; ++j) {
    hannWindow_[j] = (1.0f - std::cos(static_cast<float>(j) * 6.283185f / static_cast<float>(nFFT))) * 0.5f;
  }

  // The filter bank, in single precision: bin k stands for 16000·k/400 Hz,
  // 130 points evenly spaced on the HTK mel scale from 0 to 8000 Hz.
  std::vector<float> binHz(nFreqs);
  for (std::int64_t k = 0; k < nFreqs; ++k) binHz[k] = static_cast<float>(sampleRate * k) / static_cast<float>(nFFT);
  const float lo = 2595.0f * std::log10(1.0f + 0.0f / 700.0f);
  const float hi = 2595.0f * std::log10(1.0f + 8000.0f / 700.0f);
  constexpr std::int64_t points = nMels + 2;
  std::vector<float> h(points);
  for (std::int64_t i = 0; i < points; ++i) {
    const float mel = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(points - 1);
    h[i] = (std::pow(10.0f, mel / 2595.0f) - 1.0f) * 700.0f;
  }
  for (std::int64_t m = 0; m < nMels; ++m) {
    const float down = h[m + 1] - h[m], up = h[m + 2] - h[m + 1];
    const float scale = 2.0f / (h[m + 2] - h[m]);
    for (std::int64_t k = 0; k < nFreqs; ++k) {
      const float rising = (binHz[k] - h[m]) / down;
      const float falling = (h[m + 2] - binHz[k]) / up;
      melFilterbankFlat_[m * nFreqs + k] = std::max(0.0f, std::min(rising, falling)) * scale;
    }
  }

  // The transform's angles -2π·k·j/400, reduced exactly (k·j mod 400) before
  // the cosine and sine are taken, so that every entry is the nearest float to
  // its true value: a single-precision angle (k·c)·j drifts by up to 1e-4 rad
  // at the far corner of the matrix.
  for (std::int64_t k = 0; k < nFreqs; ++k) {
    for (std::int64_t j = 0; j < nFFT; ++j) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % nFFT) / static_cast<double>(nFFT);
      dftCos_[k * nFFT + j] = static_cast<float>(std::cos(angle));
      dftSin_[k * nFFT + j] = static_cast<float>(std::sin(angle));
    }
  }
  std::copy(dftCos_.begin(), dftCos_.end(), dftBoth_.begin());
  std::copy(dftSin_.begin(), dftSin_.end(), dftBoth_.begin() + nFreqs * nFFT);

  // The products here are small: OpenBLAS's own threads would cost more than
  // they save. The model runtime switches them off when its worker pool
  // starts (sized by what OpenBLAS would have used); starting it here keeps
  // that order.
  (void)mlrt::threadCount();

  windowedFrames_.assign(kBlockFrames * nFFT, 0.0f);
  spectrum_.assign(kBlockFrames * kBoth, 0.0f);
  powerSpec_.assign(kBlockFrames * nFreqs, 0.0f);
  melFrames_.assign(kBlockFrames * nMels, 0.0f);
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audioSamples) {
  const auto n = static_cast<std::int64_t>(audioSamples.size());
  if (n < hopLength) return {};
  const std::int64_t frames = n / hopLength;
  std::vector<std::vector<float>> rows(nMels, std::vector<float>(static_cast<std::size_t>(frames), 0.0f));

  for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
    const std::int64_t count = std::min(kBlockFrames, frames - first);
    for (std::int64_t f = 0; f < count; ++f) {
      const std::int64_t start = (first + f) * hopLength;
      float* frame = windowedFrames_.data() + f * nFFT;
      const std::int64_t available = std::clamp<std::int64_t>(n - start, 0, nFFT);
      for (std::int64_t j = 0; j < available; ++j) frame[j] = audioSamples[start + j] * hannWindow_[j];
      std::fill(frame + available, frame + nFFT, 0.0f);
    }
    // spectrum (count × 402) = frames (count × 400) · both (402 × 400)ᵀ
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(count), static_cast<blasint>(kBoth),
                static_cast<blasint>(nFFT), 1.0f, windowedFrames_.data(), static_cast<blasint>(nFFT), dftBoth_.data(),
                static_cast<blasint>(nFFT), 0.0f, spectrum_.data(), static_cast<blasint>(kBoth));
    for (std::int64_t f = 0; f < count; ++f) {
      const float* re = spectrum_.data() + f * kBoth;
      const float* im = re + nFreqs;
      float* power = powerSpec_.data() + f * nFreqs;
      for (std::int64_t k = 0; k < nFreqs; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    }
    // mel (count × 128) = power (count × 201) · bank (128 × 201)ᵀ
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(count), static_cast<blasint>(nMels),
                static_cast<blasint>(nFreqs), 1.0f, powerSpec_.data(), static_cast<blasint>(nFreqs),
                melFilterbankFlat_.data(), static_cast<blasint>(nFreqs), 0.0f, melFrames_.data(),
                static_cast<blasint>(nMels));
    for (std::int64_t f = 0; f < count; ++f) {
      const float* mel = melFrames_.data() + f * nMels;
      for (std::int64_t m = 0; m < nMels; ++m) {
        const float clamped = std::clamp(mel[m], 1e-10f, std::numeric_limits<float>::max());
        rows[m][first + f] = std::log10(clamped);
      }
    }
  }

  float peak = -std::numeric_limits<float>::infinity();
  for (const auto& row : rows)
    for (const float v : row) peak = std::max(peak, v);
  const float floor = peak - 8.0f;
  for (auto& row : rows)
    for (float& v : row) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return rows;
}

}  // namespace vocalith
