/*
 * Turns audio samples into rows of model input: log-mel frames, less their running mean, joined
 * with their neighbours and thinned out by subsampling. The offline extractor does this in one
 * pass over a recording. The streaming one holds the audio, mel frames and sums that later rows
 * still need, so push() can emit a row once its right context exists and finish() emits the rest,
 * with zeros for what is lacking. Samples have to arrive in order, since the running mean depends
 * on the frames before.
 */
#include "vocalith/diarization/LSEENDFeatures.hpp"

#include <algorithm>

#include "vocalith/diarization/LSEENDError.hpp"

namespace vocalith {
namespace {

// A natural logarithm times this factor is the base-10 logarithm, so the mel values coming in have
// to be natural ones.
constexpr float kLog10OfE = 0.4342945f;

// Base-10 values normalised by the running mean over frames first … first + count − 1.
void normalise(std::vector<float>& frames, std::int64_t first, std::int64_t count, std::int64_t mels,
               std::vector<double>& sums) {
  // sums must already cover frames 0 to first − 1, so successive calls have to join up without
  // gaps or repeats.
  for (std::int64_t i = 0; i < count; ++i) {
    // The mean takes in the current frame, hence the + 1. Base-10 values 2 and 4 in frames 0 and 1
    // give sums 2 and 6, means 2 and 3, and results 0 and 1.
    const double frames1 = static_cast<double>(first + i + 1);
    for (std::int64_t j = 0; j < mels; ++j) {
      float& value = frames[static_cast<std::size_t>(i * mels + j)];
      const float v = kLog10OfE * value;
      sums[static_cast<std::size_t>(j)] += static_cast<double>(v);
      value = v - static_cast<float>(sums[static_cast<std::size_t>(j)] / frames1);
    }
  }
}

// Rounds up for a ≥ 0 and b > 0: 99 frames at a subsampling of 10 give 108 / 10 = 10 rows.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

LSEENDFeatureConfig::LSEENDFeatureConfig(const LSEENDModelMetadata& m)
    : sampleRate(m.resolvedSampleRate()),
      winLength(m.resolvedWinLength()),
      hopLength(m.resolvedHopLength()),
      nFFT(m.resolvedNFFT()),
      nMels(m.resolvedNMels()),
      contextRecp(m.resolvedContextRecp()),
      subsampling(m.resolvedSubsampling()),
      inputDim(m.inputDim) {}

// Both extractors fall back on these settings when they are given no spectrogram. One that is
// passed in has to match them, or its frames will not fit the sizes computed from the config.
std::shared_ptr<AudioMelSpectrogram> LSEENDFeatureConfig::makeSpectrogram() const {
  AudioMelSpectrogram::Config c;
  c.sampleRate = static_cast<int>(sampleRate);
  c.nFFT = static_cast<int>(nFFT);
  c.hopLength = static_cast<int>(hopLength);
  c.winLength = static_cast<int>(winLength);
  c.nMels = static_cast<int>(nMels);
  c.padTo = 1;
  c.preemph = 0.0f;
  c.logFloor = 1e-10f;
  c.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
  c.windowPeriodic = true;
  return std::make_shared<AudioMelSpectrogram>(c);
}

// config_ has to be declared before spectrogram_ in the class, because the fallback calls
// makeSpectrogram() on it during construction.
LSEENDOfflineFeatureExtractor::LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                             std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(metadata), spectrogram_(spectrogram ? std::move(spectrogram) : config_.makeSpectrogram()) {}

LSEENDMatrix LSEENDOfflineFeatureExtractor::extract(std::span<const float> samples) const {
  const std::int64_t m = config_.nMels;
  const std::int64_t r = config_.contextRecp;
  const std::int64_t s = config_.subsampling;
  const std::int64_t block = config_.samplesPerModelFrame();
  // Leaves out a tail that does not fill a whole block; finish() cuts by the same rule.
  const std::int64_t used = block > 0 ? static_cast<std::int64_t>(samples.size()) / block * block : 0;
  if (used < 1) return LSEENDMatrix::empty(config_.inputDim);
  const std::int64_t q = used / config_.hopLength;
  // One frame fewer than there are hops is used, so fewer than two hops leave nothing. 16000
  // samples at a hop of 160 give q = 100 and 99 frames.
  if (q < 2) return LSEENDMatrix::empty(config_.inputDim);
  const std::int64_t frames = q - 1;
  AudioMelSpectrogram::Result mel =
      spectrogram_->computeFrameMajor(samples.first(static_cast<std::size_t>(used)),
                                      AudioMelSpectrogram::PaddingMode::center, static_cast<int>(frames), 0.0f);
  std::vector<float> base = std::move(mel.features);
  // Fixes the buffer at frames * m values, so the indexing below stays in range whatever length
  // came back.
  base.resize(static_cast<std::size_t>(frames * m));
  std::vector<double> sums(static_cast<std::size_t>(m), 0.0);
  normalise(base, 0, frames, m, sums);

  const std::int64_t width = (2 * r + 1) * m;
  const std::int64_t rows = ceilDiv(frames, s);
  std::vector<float> out(static_cast<std::size_t>(rows * width), 0.0f);
  // Row k is centred on frame k * s, and neighbour d goes into slot d + r. With s = 10 and r = 7,
  // row 1 takes frames 3 to 17. Slots beyond either end keep their zeros, which after
  // normalisation stand for a value equal to the mean.
  for (std::int64_t k = 0; k < rows; ++k) {
    for (std::int64_t d = -r; d <= r; ++d) {
      const std::int64_t f = k * s + d;
      if (f < 0 || f >= frames) continue;
      std::copy_n(base.begin() + f * m, m, out.begin() + k * width + (d + r) * m);
    }
  }
  return LSEENDMatrix(rows, width, std::move(out));
}

LSEENDStreamingFeatureExtractor::LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                                 std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(metadata),
      spectrogram_(spectrogram ? std::move(spectrogram) : config_.makeSpectrogram()),
      cumulativeFeatureSum_(static_cast<std::size_t>(std::max<std::int64_t>(config_.nMels, 0)), 0.0) {}

// spliceRow() grows the values by inputDim at a time, so the division leaves no remainder.
LSEENDMatrix LSEENDStreamingFeatureExtractor::rowsOf(std::vector<float> values) const {
  const std::int64_t rows = config_.inputDim > 0 ? static_cast<std::int64_t>(values.size()) / config_.inputDim : 0;
  return LSEENDMatrix(rows, config_.inputDim, std::move(values));
}

// Appends the normalised frames nextSTFTFrame_ to end − 1 to the feature buffer. Frame f covers
// nFFT samples centred on f * hopLength, so with nFFT 1024 frame 0 spans samples −512 to 511.
// Samples from limit on are not read.
void LSEENDStreamingFeatureExtractor::computeFrames(std::int64_t end, std::int64_t limit, bool final) {
  const std::int64_t a = nextSTFTFrame_;
  if (a >= end) return;
  const std::int64_t h = config_.hopLength;
  const std::int64_t n = config_.nFFT;
  const std::int64_t first = a * h - n / 2;
  const std::int64_t last = (end - 1) * h - n / 2 + n;
  const std::int64_t from = std::max<std::int64_t>(first, 0);
  // audioBuffer_ begins at sample audioStartSample_, and anything earlier has been dropped for
  // good.
  if (from < audioStartSample_) {
    throw LSEENDError::unsupportedAudio("Audio buffer underflow. Need sample " + std::to_string(from) +
                                        " but buffer starts at " + std::to_string(audioStartSample_) + ".");
  }
  // Left zeros, the held samples, and (final only) right zeros.
  std::vector<float> span(static_cast<std::size_t>(std::max<std::int64_t>(0, -first)), 0.0f);
  const std::int64_t copyEnd = std::min(last, limit);
  if (copyEnd > from) {
    span.insert(span.end(), audioBuffer_.begin() + (from - audioStartSample_),
                audioBuffer_.begin() + (copyEnd - audioStartSample_));
  }
  // For an even nFFT, push() asks just for frames that end within limit, so right zeros are needed
  // by finish() alone.
  if (final) span.resize(span.size() + static_cast<std::size_t>(std::max<std::int64_t>(0, last - limit)), 0.0f);
  AudioMelSpectrogram::Result mel = spectrogram_->computeFrameMajor(span, AudioMelSpectrogram::PaddingMode::prePadded,
                                                                    static_cast<int>(end - a), 0.0f);
  std::vector<float>& frames = mel.features;
  frames.resize(static_cast<std::size_t>((end - a) * config_.nMels));
  normalise(frames, a, end - a, config_.nMels, cumulativeFeatureSum_);
  baseFeatureBuffer_.insert(baseFeatureBuffer_.end(), frames.begin(), frames.end());
  baseFeatureRows_ += end - a;
  nextSTFTFrame_ = end;

  // Windows overlap, so audio is kept from the start of the next one. With hop 160, nFFT 1024 and
  // frame 4 next, that is 640 − 512 = 128.
  const std::int64_t keep = std::max<std::int64_t>(0, nextSTFTFrame_ * h - n / 2);
  if (keep > audioStartSample_) {
    const std::int64_t drop =
        std::min<std::int64_t>(keep - audioStartSample_, static_cast<std::int64_t>(audioBuffer_.size()));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
    audioStartSample_ += drop;
  }
}

// Appends one zero-filled row and copies in the frames around centre. inputDim has to equal (2 *
// contextRecp + 1) * nMels, or the slots would not fit the row.
void LSEENDStreamingFeatureExtractor::spliceRow(std::int64_t centre, std::int64_t lastFrame, std::vector<float>& out) {
  const std::int64_t m = config_.nMels;
  const std::int64_t r = config_.contextRecp;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(config_.inputDim), 0.0f);
  for (std::int64_t d = -r; d <= r; ++d) {
    const std::int64_t f = centre + d;
    // A frame outside the recording leaves its slot zero, while one inside it that is not held
    // throws.
    if (f < 0 || f > lastFrame) continue;
    const std::int64_t held = f - baseFeatureStart_;
    if (held < 0 || held >= baseFeatureRows_) {
      throw LSEENDError::unsupportedAudio("Feature buffer underflow. Need frame " + std::to_string(f) +
                                          ", buffer covers [" + std::to_string(baseFeatureStart_) + ", " +
                                          std::to_string(baseFeatureStart_ + baseFeatureRows_ - 1) + "].");
    }
    std::copy_n(baseFeatureBuffer_.begin() + held * m, m, out.begin() + static_cast<std::ptrdiff_t>(at) + (d + r) * m);
  }
}

void LSEENDStreamingFeatureExtractor::releaseFrames() {
  // The next row reaches back to this frame. With subsampling 10 and contextRecp 7, it is frame 3
  // once row 0 is out, so frames 0 to 2 can go.
  const std::int64_t keep = std::max<std::int64_t>(0, nextModelFrame_ * config_.subsampling - config_.contextRecp);
  if (keep <= baseFeatureStart_) return;
  // baseFeatureStart_ advances by what was really dropped, so frames appended later keep their
  // right numbers.
  const std::int64_t drop = std::min(keep - baseFeatureStart_, baseFeatureRows_);
  baseFeatureBuffer_.erase(baseFeatureBuffer_.begin(), baseFeatureBuffer_.begin() + drop * config_.nMels);
  baseFeatureRows_ -= drop;
  baseFeatureStart_ += drop;
}

LSEENDMatrix LSEENDStreamingFeatureExtractor::push(std::span<const float> samples) {
  if (samples.empty()) return LSEENDMatrix::empty(config_.inputDim);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  totalSamples_ += static_cast<std::int64_t>(samples.size());
  const std::int64_t halfFFT = config_.nFFT / 2;
  // Counts the frames whose right half has arrived. 1000 samples with hop 160 and nFFT 1024 give
  // 488 / 160 + 1 = 4, and frame 3 ends at 480 + 512 = 992.
  const std::int64_t ready =
      totalSamples_ > halfFFT ? std::max<std::int64_t>(0, (totalSamples_ - halfFFT) / config_.hopLength + 1) : 0;
  computeFrames(ready, totalSamples_, false);
  std::vector<float> out;
  // A row waits for its full right context: with subsampling 10 and contextRecp 7, row 0 needs
  // frame 7 and row 1 frame 17.
  while (nextSTFTFrame_ - 1 >= nextModelFrame_ * config_.subsampling + config_.contextRecp) {
    spliceRow(nextModelFrame_ * config_.subsampling, nextSTFTFrame_ - 1, out);
    ++nextModelFrame_;
    releaseFrames();
  }
  return rowsOf(std::move(out));
}

// Belongs after the last push(), because frames computed here may contain right zeros and are not
// computed again.
LSEENDMatrix LSEENDStreamingFeatureExtractor::finish() {
  const std::int64_t block = config_.samplesPerModelFrame();
  const std::int64_t used = block > 0 ? totalSamples_ / block * block : 0;
  // Follows the count in extract(): with a block of 1600 and a hop of 160, 17500 samples give used
  // = 16000 and 99 frames. If push() has already gone past that, computeFrames() returns at once.
  const std::int64_t frames = used >= 1 ? std::max<std::int64_t>(1, used / config_.hopLength) - 1 : 0;
  computeFrames(frames, used, true);
  std::vector<float> out;
  if (frames > 0) {
    while (nextModelFrame_ < ceilDiv(frames, config_.subsampling)) {
      // Stopping at frames − 1 keeps context past the counted frames zero, even where push() had
      // computed it.
      spliceRow(nextModelFrame_ * config_.subsampling, frames - 1, out);
      ++nextModelFrame_;
      releaseFrames();
    }
  }
  return rowsOf(std::move(out));
}

}  // namespace vocalith
