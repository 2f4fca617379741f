/*
 * Turns float samples into log-mel energies: pre-emphasis, Hann window, real FFT through FFTW,
 * power spectrum, mel bands, logarithm. The constructor prepares the window, the filterbank, the
 * non-zero bin range of each band and a scratch area. compute and computeFrameMajor share
 * frameLoop, which works on four frames at a time and writes either band by band or frame by
 * frame; computeNested runs its own plain loop without padding or pre-emphasis. FFT plans come
 * from one process-wide cache. A mutex guards the scratch area, so frameLoop calls on one object
 * take turns.
 */
#include "vocalith/audio/AudioMelSpectrogram.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace vocalith {
namespace {

// Single-precision constants of the window and the Slaney mel scale, written
// as their exact values.
constexpr float kTwoPi = 6.28318500518798828125f;           // 2π rounded toward zero, one ulp below
constexpr float kHzPerMel = 66.66666412353515625f;          // 200/3
constexpr float kMinLogMel = 15.00000095367431640625f;      // 1000 Hz in mels
constexpr float kLogStep = 0.068751774728298187255859375f;  // ln(6.4)/27

// The scale is linear below 1000 Hz and logarithmic from there on: 500 Hz is about 7.5 mels, and
// 6400 Hz is about 15 + 27 = 42.
float hzToMel(float f) { return f >= 1000.0f ? kMinLogMel + std::log(f / 1000.0f) / kLogStep : f / kHzPerMel; }
float melToHz(float m) { return m < kMinLogMel ? m * kHzPerMel : std::exp((m - kMinLogMel) * kLogStep) * 1000.0f; }

// A forward real-input transform plan per length, made once per process and
// shared: executing a plan on new arrays is thread-safe, planning is not.
// Plans live until the process ends.
class PlanCache {
 public:
  ~PlanCache() {
    for (auto& [n, plan] : plans_) {
      if (plan) fftwf_destroy_plan(plan);
    }
  }

  fftwf_plan plan(int n) {
    // The lock is held through planning as well as lookup, because the FFTW planner must not run
    // in two threads at once.
    std::lock_guard lock(mutex_);
    if (auto it = plans_.find(n); it != plans_.end()) return it->second;
    // These arrays serve planning only and are freed at once. The plan later runs on other arrays,
    // which must have the same alignment; that is why FrameBuffers also uses the FFTW allocators.
    float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    fftwf_plan made = in && out ? fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE) : nullptr;
    fftwf_free(in);
    fftwf_free(out);
    // A failed plan is stored as null too, so it is not tried again; users of a plan have to check
    // for null.
    plans_.emplace(n, made);
    return made;
  }

 private:
  std::mutex mutex_;
  std::map<int, fftwf_plan> plans_;
};

fftwf_plan sharedPlan(int n) {
  if (n < 1) return nullptr;
  static PlanCache cache;
  return cache.plan(n);
}

// One frame's transform buffers, aligned as the plans expect.
struct FrameBuffers {
  explicit FrameBuffers(int nFFT)
      : n(nFFT),
        frame(fftwf_alloc_real(static_cast<std::size_t>(std::max(nFFT, 1)))),
        spectrum(fftwf_alloc_complex(static_cast<std::size_t>(nFFT / 2 + 1))),
        power(static_cast<std::size_t>(nFFT / 2 + 1), 0.0f) {
    // The destructor does not run when a constructor throws, so whichever of the two arrays was
    // allocated has to be freed here.
    if (!frame || !spectrum) {
      fftwf_free(frame);
      fftwf_free(spectrum);
      throw std::bad_alloc();
    }
    std::fill_n(frame, std::max(nFFT, 1), 0.0f);
  }
  ~FrameBuffers() {
    fftwf_free(frame);
    fftwf_free(spectrum);
  }
  // The struct owns raw FFTW memory, and a copy would free it twice.
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;

  // power[k] = re² + im² of the unnormalised transform of `frame`; left as
  // it is without a plan.
  void transform(fftwf_plan plan) {
    if (!plan) return;
    fftwf_execute_dft_r2c(plan, frame, spectrum);
    for (std::size_t k = 0; k < power.size(); ++k) {
      const float re = spectrum[k][0];
      const float im = spectrum[k][1];
      power[k] = re * re + im * im;
    }
  }

  int n;
  float* frame;
  fftwf_complex* spectrum;
  std::vector<float> power;
};

// Four floats, multiplied and added lane by lane with the rounding of the
// scalar operations.
using Float4 = float __attribute__((vector_size(16)));

Float4 load4(const float* p) {
  Float4 v;
  // Copying instead of casting the pointer allows addresses that are not 16-byte aligned, which
  // the callers do pass.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out[k] = a[k] · b[k] for k < n.
void multiply(const float* a, const float* b, std::int64_t n, float* out) {
  std::int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const Float4 product = load4(a + k) * load4(b + k);
    std::memcpy(out + k, &product, sizeof product);
  }
  for (; k < n; ++k) out[k] = a[k] * b[k];
}

}  // namespace

// Scratch space that frameLoop reuses from call to call instead of allocating it each time; it may
// be touched only while workMutex_ is held.
struct AudioMelSpectrogram::Work {
  Work(int nFFT, int nMels)
      : plan(sharedPlan(nFFT)),
        buffers(nFFT),
        power(4 * static_cast<std::size_t>(nFFT / 2 + 1), 0.0f),
        energies(4 * static_cast<std::size_t>(std::max(nMels, 0)), 0.0f) {}
  fftwf_plan plan;
  FrameBuffers buffers;
  // The power spectra of four frames, interleaved: bin k of frame j at 4k + j.
  std::vector<float> power;
  // The mel energies of four frames, interleaved the same way.
  std::vector<float> energies;
};

// The filterbank is built from fMax_, and members are initialised in declaration order, so fMax_
// has to stay declared before melFilterbank_.
AudioMelSpectrogram::AudioMelSpectrogram(const Config& config)
    : sampleRate_(config.sampleRate),
      nFFT_(config.nFFT),
      hopLength_(config.hopLength),
      winLength_(config.winLength),
      fMax_(static_cast<float>(config.sampleRate) * 0.5f),
      preemph_(config.preemph),
      logFloor_(config.logFloor),
      logFloorMode_(config.logFloorMode),
      nMels_(config.nMels),
      padTo_(std::max(config.padTo, 1)),
      windowPeriodic_(config.windowPeriodic),
      hannWindow_(hannWindow(config.winLength, config.windowPeriodic)),
      melFilterbank_(melFilterbank(config.nFFT, config.nMels, config.sampleRate, 0.0f, fMax_)) {
  const int bins = nFFT_ / 2 + 1;
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(bins));
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    int begin = 0;
    int end = 0;
    // Finds the half-open range of bins that carry weight: weights at bins 3 to 5 give (3, 6). An
    // end of 0 means none has been seen yet, and an all-zero row keeps (0, 0), which makes the
    // band loops skip it.
    for (int k = 0; k < bins; ++k) {
      if (row[static_cast<std::size_t>(k)] != 0.0f) {
        if (end == 0) begin = k;
        end = k + 1;
      }
    }
    bandRanges_.emplace_back(begin, end);
  }
  work_ = std::make_unique<Work>(nFFT_, nMels_);
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Config{}) {}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

bool AudioMelSpectrogram::hasFftSetup() const { return work_->plan != nullptr; }

std::vector<float> AudioMelSpectrogram::hannWindow(int length, bool periodic) {
  if (length <= 0) return {};
  // A one-point symmetric window would divide by zero; it is the single peak.
  if (length == 1 && !periodic) return {1.0f};
  // A periodic window leaves out the closing zero: length 4 gives about 0, 0.5, 1, 0.5, while the
  // symmetric one gives about 0, 0.75, 0.75, 0.
  const auto d = static_cast<float>(periodic ? length : length - 1);
  std::vector<float> w(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    w[static_cast<std::size_t>(i)] = (1.0f - std::cos((static_cast<float>(i) * kTwoPi) / d)) * 0.5f;
  }
  return w;
}

std::vector<std::vector<float>> AudioMelSpectrogram::melFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                                   float fMax) {
  const int bins = nFFT / 2 + 1;
  const float mMin = hzToMel(fMin);
  const float mMax = hzToMel(fMax);
  // Each band needs three edges and shares two of them with its neighbour, so nMels bands take
  // nMels + 2 points, evenly spaced in mels.
  std::vector<float> hz(static_cast<std::size_t>(std::max(nMels + 2, 0)));
  for (int i = 0; i < nMels + 2; ++i) {
    hz[static_cast<std::size_t>(i)] =
        melToHz(mMin + ((mMax - mMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
  }
  std::vector<float> binHz(static_cast<std::size_t>(bins));
  // Bin j lies at j * sampleRate / nFFT: with 16000 Hz and 512 points, bin 32 is at 1000 Hz.
  for (int j = 0; j < bins; ++j) {
    binHz[static_cast<std::size_t>(j)] =
        (static_cast<float>(sampleRate) * static_cast<float>(j)) / static_cast<float>(nFFT);
  }
  std::vector<std::vector<float>> bank(static_cast<std::size_t>(std::max(nMels, 0)),
                                       std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (int i = 0; i < nMels; ++i) {
    const float left = hz[static_cast<std::size_t>(i)];
    const float centre = hz[static_cast<std::size_t>(i) + 1];
    const float right = hz[static_cast<std::size_t>(i) + 2];
    // Dividing by half the width gives every triangle an area of 1 in Hz, so wide high bands do
    // not outweigh narrow low ones.
    const float norm = 2.0f / (right - left);
    auto& row = bank[static_cast<std::size_t>(i)];
    for (int j = 0; j < bins; ++j) {
      const float f = binHz[static_cast<std::size_t>(j)];
      // The rising side excludes the centre and the falling side includes it, so a bin exactly on
      // the centre is weighted once, with the full norm.
      if (left <= f && f < centre) {
        row[static_cast<std::size_t>(j)] = (norm * (f - left)) / (centre - left);
      } else if (centre <= f && f <= right) {
        row[static_cast<std::size_t>(j)] = (norm * (right - f)) / (right - centre);
      }
    }
  }
  return bank;
}

std::vector<float> AudioMelSpectrogram::powerSpectrum(std::span<const float> frame) const {
  // Local buffers keep this independent of the shared scratch area, so no lock is taken. A short
  // frame is filled up with zeros, a long one is cut at nFFT, and no window is applied.
  FrameBuffers buffers(nFFT_);
  std::copy_n(frame.begin(), std::min<std::size_t>(frame.size(), static_cast<std::size_t>(std::max(nFFT_, 0))),
              buffers.frame);
  buffers.transform(work_->plan);
  return buffers.power;
}

float AudioMelSpectrogram::logOf(float energy) const {
  // The additive mode shifts every energy, the other one only lifts small ones: with a floor of
  // 0.01, an energy of 0.03 becomes log(0.04) or log(0.03).
  if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
  return energy <= logFloor_ ? std::log(logFloor_) : std::log(energy);
}

std::vector<float> AudioMelSpectrogram::preEmphasised(std::span<const float> samples, int pad,
                                                      float previousSample) const {
  std::vector<float> y(samples.size() + 2 * static_cast<std::size_t>(pad), 0.0f);
  float* out = y.data() + pad;
  // The samples must not be empty, which both callers check first. The first output uses
  // previousSample as its predecessor, so a signal passed in pieces can continue without a jump at
  // the seam.
  out[0] = samples[0] - previousSample * preemph_;
  const float factor = -preemph_;
  const Float4 factors = {factor, factor, factor, factor};
  const float* in = samples.data();
  std::size_t k = 1;
  for (; k + 4 <= samples.size(); k += 4) {
    // Each lane computes x[k] - preemph * x[k - 1]. Starting at k = 1 keeps the load at k - 1
    // inside the input.
    const Float4 v = load4(in + k - 1) * factors + load4(in + k);
    std::memcpy(out + k, &v, sizeof v);
  }
  for (; k < samples.size(); ++k) out[k] = samples[k - 1] * factor + samples[k];
  return y;
}

void AudioMelSpectrogram::frameLoop(const std::vector<float>& y, int frames, int columns, bool melMajor,
                                    std::vector<float>& out) const {
  std::lock_guard lock(workMutex_);
  FrameBuffers& buffers = work_->buffers;
  float* power = work_->power.data();
  float* energies = work_->energies.data();
  const int bins = nFFT_ / 2 + 1;
  // Centres the window in the FFT frame: nFFT 512 and winLength 400 leave 56 zeros on each side.
  // winLength must not exceed nFFT, or the offset turns negative.
  const int off = (nFFT_ - winLength_) / 2;
  const int frameSize = std::max(nFFT_, 1);
  const auto length = static_cast<std::int64_t>(y.size());
  const bool additive = logFloorMode_ == LogFloorMode::additive;
  // Four frames at a time: their transforms one by one, then every mel band
  // of the four at once, each frame's sum in the scalar order.
  for (int first = 0; first < frames; first += 4) {
    const int lanes = std::min(4, frames - first);
    for (int lane = 0; lane < 4; ++lane) {
      // Lanes beyond the last frame are zeroed, because the four-wide sums below read them all and
      // would otherwise pick up an earlier group. Without a plan, the untouched buffers.power
      // supplies the values.
      if (lane >= lanes || !work_->plan) {
        for (int k = 0; k < bins; ++k) power[4 * k + lane] = lane >= lanes ? 0.0f : buffers.power[k];
        continue;
      }
      // The windowed samples, zeros around them.
      const std::int64_t start = static_cast<std::int64_t>(first + lane) * hopLength_ + off;
      // A window that runs past the signal is shortened: 1000 values, a start at 800 and a window
      // of 400 leave 200. A start beyond the end gives 0, and the frame is silence.
      const std::int64_t len = std::clamp<std::int64_t>(length - start, 0, winLength_);
      std::fill(buffers.frame, buffers.frame + off, 0.0f);
      if (len > 0) multiply(y.data() + start, hannWindow_.data(), len, buffers.frame + off);
      std::fill(buffers.frame + off + len, buffers.frame + frameSize, 0.0f);
      fftwf_execute_dft_r2c(work_->plan, buffers.frame, buffers.spectrum);
      for (int k = 0; k < bins; ++k) {
        const float re = buffers.spectrum[k][0];
        const float im = buffers.spectrum[k][1];
        power[4 * k + lane] = re * re + im * im;
      }
    }
    for (int b = 0; b < nMels_; ++b) {
      const float* weights = melFilterbankFlat_.data() + static_cast<std::size_t>(b) * bins;
      Float4 energy = {0.0f, 0.0f, 0.0f, 0.0f};
      // Bins outside the range have zero weight, so leaving them out saves work without changing
      // the sum.
      for (int k = bandRanges_[static_cast<std::size_t>(b)].first; k < bandRanges_[static_cast<std::size_t>(b)].second;
           ++k) {
        const Float4 weight = {weights[k], weights[k], weights[k], weights[k]};
        energy += weight * load4(power + 4 * k);
      }
      std::memcpy(energies + 4 * b, &energy, sizeof energy);
    }
    for (int lane = 0; lane < lanes; ++lane) {
      const auto i = static_cast<std::size_t>(first + lane);
      // Band b of frame i lands at b * columns + i when melMajor is set, otherwise at i * nMels +
      // b. For b = 2, i = 3, 16 columns and 80 bands that is 35 or 242.
      float* row = out.data() + (melMajor ? i : i * static_cast<std::size_t>(nMels_));
      const std::size_t stride = melMajor ? static_cast<std::size_t>(columns) : 1;
      const float* energy = energies + lane;
      if (additive) {
        for (int b = 0; b < nMels_; ++b)
          row[static_cast<std::size_t>(b) * stride] = std::log(energy[4 * b] + logFloor_);
      } else {
        for (int b = 0; b < nMels_; ++b) row[static_cast<std::size_t>(b) * stride] = logOf(energy[4 * b]);
      }
    }
  }
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> samples, float previousSample) const {
  const auto count = static_cast<std::int64_t>(samples.size());
  const int pad = nFFT_ / 2;
  // The signal is counted with nFFT / 2 zeros on both sides: 16000 samples, nFFT 512, window 400
  // and hop 160 give 16112 / 160 + 1 = 101 frames.
  const std::int64_t frames64 = (count + 2 * pad - winLength_) / hopLength_ + 1;
  // With nothing to compute, the result is still one column of zeros, marked by a frame count of
  // 0.
  if (samples.empty() || frames64 <= 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
  const auto frames = static_cast<int>(frames64);
  // Rounds up to a multiple of padTo: 101 frames with padTo 16 make 112 columns. The extra columns
  // keep the 0.0 that out is filled with, not the log of the floor.
  const int columns = padTo_ * ((frames - 1) / padTo_ + 1);
  std::vector<float> out(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(columns), 0.0f);
  frameLoop(preEmphasised(samples, pad, previousSample), frames, columns, true, out);
  return {std::move(out), frames, columns};
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFrameMajor(std::span<const float> samples,
                                                                   PaddingMode paddingMode,
                                                                   std::optional<int> frameCount,
                                                                   float previousSample) const {
  const auto count = static_cast<std::int64_t>(samples.size());
  // Pre-padded input already contains its margins, so no zeros are added and whole FFT frames are
  // counted: 16000 samples, nFFT 512 and hop 160 give 97.
  std::int64_t frames64 = paddingMode == PaddingMode::prePadded
                              ? std::max<std::int64_t>(0, (count - nFFT_) / hopLength_ + 1)
                              : (count + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
  // A given count replaces the computed one, even a larger one; frameLoop treats frames past the
  // end of the samples as silence.
  if (frameCount) frames64 = *frameCount;
  if (samples.empty() || frames64 <= 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
  const auto frames = static_cast<int>(frames64);
  const int pad = paddingMode == PaddingMode::prePadded ? 0 : nFFT_ / 2;
  const int columns = padTo_ * ((frames + padTo_ - 1) / padTo_);
  std::vector<float> y;
  // Without pre-emphasis the samples are copied unchanged, and previousSample has no effect.
  if (preemph_ == 0.0f) {
    y.assign(samples.size() + 2 * static_cast<std::size_t>(pad), 0.0f);
    std::copy(samples.begin(), samples.end(), y.begin() + pad);
  } else {
    y = preEmphasised(samples, pad, previousSample);
  }
  std::vector<float> out(static_cast<std::size_t>(columns) * static_cast<std::size_t>(nMels_), 0.0f);
  frameLoop(y, frames, columns, false, out);
  return {std::move(out), frames, columns};
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::computeNested(std::span<const float> samples) const {
  const auto count = static_cast<std::int64_t>(samples.size());
  // Division truncates toward zero, so a signal a little shorter than the window still gives a
  // frame: 300 samples, window 400 and hop 160 give -100 / 160 + 1 = 1, while 240 samples give 0.
  const std::int64_t frames64 = (count - winLength_) / hopLength_ + 1;
  if (frames64 <= 0) return {{}, 0};
  const auto frames = static_cast<int>(frames64);
  FrameBuffers buffers(nFFT_);
  NestedResult result;
  result.frameCount = frames;
  result.features.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                            std::vector<float>(static_cast<std::size_t>(frames))));
  auto& bands = result.features[0];
  for (int i = 0; i < frames; ++i) {
    std::fill_n(buffers.frame, std::max(nFFT_, 1), 0.0f);
    const std::int64_t start = static_cast<std::int64_t>(i) * hopLength_;
    // The window starts at index 0 of the FFT frame, not centred as in frameLoop. The bounds check
    // leaves zeros where a short signal ends before the window does.
    for (int j = 0; j < winLength_; ++j) {
      if (start + j < count) {
        buffers.frame[j] = samples[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
      }
    }
    buffers.transform(work_->plan);
    for (int b = 0; b < nMels_; ++b) {
      const auto& row = melFilterbank_[static_cast<std::size_t>(b)];
      float energy = 0.0f;
      for (int k = bandRanges_[static_cast<std::size_t>(b)].first; k < bandRanges_[static_cast<std::size_t>(b)].second;
           ++k) {
        energy += row[static_cast<std::size_t>(k)] * buffers.power[static_cast<std::size_t>(k)];
      }
      // Results are stored by band and then by frame, inside a single outer element.
      bands[static_cast<std::size_t>(b)][static_cast<std::size_t>(i)] = logOf(energy);
    }
  }
  return result;
}

}  // namespace vocalith
