// Log-mel spectrogram features of mono float samples: a Hann window, a
// Slaney-scale triangular mel filterbank, the power spectrum of each frame
// and a floored natural logarithm. Models receive exactly these values, so
// the constants and the order of operations are fixed.
//
// Built once per model geometry; the transform plan is made once per length
// and shared. Calls on one instance may overlap: they take turns on its work
// buffers (computeNested and powerSpectrum use buffers of their own).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

class AudioMelSpectrogram {
 public:
  // center: the computation pads the signal itself; prePadded: the caller did.
  enum class PaddingMode : std::uint8_t { center, prePadded };
  // additive: ln(value + floor); clamped: ln(max(value, floor)).
  enum class LogFloorMode : std::uint8_t { additive, clamped };

  struct Config {
    int sampleRate = 16000;
    int nMels = 128;
    int nFFT = 512;
    int hopLength = 160;
    int winLength = 400;  // at most nFFT
    int padTo = 1;        // column count rounded up to a multiple of this
    LogFloorMode logFloorMode = LogFloorMode::additive;
    bool windowPeriodic = false;
    float preemph = 0.97f;
    float logFloor = 0x1p-24f;
  };

  struct Result {
    std::vector<float> features;
    int frameCount = 0;
    int columnCount = 0;
  };

  struct NestedResult {
    std::vector<std::vector<std::vector<float>>> features;  // [1][nMels][frames]
    int frameCount = 0;
  };

  AudioMelSpectrogram();  // the defaults of Config
  explicit AudioMelSpectrogram(const Config& config);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  static std::vector<float> hannWindow(int length, bool periodic);
  // nMels rows of nFFT/2 + 1 weights.
  static std::vector<std::vector<float>> melFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax);

  // |X[k]|^2 for k = 0 ... nFFT/2 of one nFFT-long frame (unnormalised
  // forward transform); zeros when there is no transform for this length.
  std::vector<float> powerSpectrum(std::span<const float> frame) const;

  // Mel-major: nMels rows of columnCount values, padded with a half
  // transform of zeros on both sides, pre-emphasised from previousSample
  // (the sample before the first one; 0 at the start of a signal).
  Result compute(std::span<const float> samples, float previousSample = 0.0f) const;
  // Frame-major: columnCount rows of nMels values. A given frame count
  // replaces the computed one; frames past the signal hold ln(floor).
  Result computeFrameMajor(std::span<const float> samples, PaddingMode paddingMode = PaddingMode::center,
                           std::optional<int> frameCount = std::nullopt, float previousSample = 0.0f) const;
  // No padding, no pre-emphasis, the window at the start of each frame.
  NestedResult computeNested(std::span<const float> samples) const;

  int sampleRate() const { return sampleRate_; }
  int nFFT() const { return nFFT_; }
  int hopLength() const { return hopLength_; }
  int winLength() const { return winLength_; }
  float fMin() const { return fMin_; }
  float fMax() const { return fMax_; }
  float preemph() const { return preemph_; }
  float logFloor() const { return logFloor_; }
  LogFloorMode logFloorMode() const { return logFloorMode_; }
  float padValue() const { return padValue_; }
  int nMels() const { return nMels_; }
  int padTo() const { return padTo_; }
  bool windowPeriodic() const { return windowPeriodic_; }
  const std::vector<float>& hannWindow() const { return hannWindow_; }
  const std::vector<std::vector<float>>& melFilterbank() const { return melFilterbank_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }
  bool hasFftSetup() const;

 private:
  struct Work;

  float logOf(float energy) const;
  void frameLoop(const std::vector<float>& y, int frames, int columns, bool melMajor, std::vector<float>& out) const;
  std::vector<float> preEmphasised(std::span<const float> samples, int pad, float previousSample) const;

  int sampleRate_;
  int nFFT_;
  int hopLength_;
  int winLength_;
  float fMin_ = 0.0f;
  float fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  float padValue_ = 0.0f;
  int nMels_;
  int padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // The non-zero stretch [begin, end) of each filterbank row.
  std::vector<std::pair<int, int>> bandRanges_;
  std::unique_ptr<Work> work_;
  mutable std::mutex workMutex_;
};

}  // namespace vocalith
