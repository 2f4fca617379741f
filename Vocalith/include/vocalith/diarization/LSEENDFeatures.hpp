// The LS-EEND model's input rows: log-mel base frames normalised by the
// running mean of every frame up to and including them (base-10 logarithms),
// spliced with contextRecp neighbouring frames on each side, taken at every
// subsampling-th frame. The offline extractor makes the rows of a whole
// signal; the streaming extractor takes audio in pieces of any size, keeps
// only what later rows need and hands out each row as soon as its right
// context exists.
//
// Thread safety: an extractor and its front end belong to one caller at a
// time (every frame rewrites the front end's work buffers).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vocalith/audio/AudioMelSpectrogram.hpp"
#include "vocalith/diarization/LSEENDMatrix.hpp"
#include "vocalith/diarization/LSEENDModelMetadata.hpp"

namespace vocalith {

struct LSEENDFeatureConfig {
  std::int64_t sampleRate = 0;
  std::int64_t winLength = 0;
  std::int64_t hopLength = 0;
  std::int64_t nFFT = 0;
  std::int64_t nMels = 0;
  std::int64_t contextRecp = 0;
  std::int64_t subsampling = 0;
  std::int64_t inputDim = 0;

  LSEENDFeatureConfig() = default;
  explicit LSEENDFeatureConfig(const LSEENDModelMetadata& metadata);
  std::int64_t samplesPerModelFrame() const { return hopLength * subsampling; }
  bool operator==(const LSEENDFeatureConfig&) const = default;

  // The front end: no pre-emphasis, ln with a clamped floor of 1e-10, a
  // periodic Hann window, mel bands from 0 to half the sample rate.
  std::shared_ptr<AudioMelSpectrogram> makeSpectrogram() const;
};

class LSEENDOfflineFeatureExtractor {
 public:
  explicit LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                         std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);
  const LSEENDFeatureConfig& config() const { return config_; }
  // ⌈T / subsampling⌉ rows of (2·contextRecp + 1)·nMels values, T base frames
  // of the whole blocks of hop × subsampling samples; never fails.
  LSEENDMatrix extract(std::span<const float> samples) const;

 private:
  LSEENDFeatureConfig config_;
  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
};

class LSEENDStreamingFeatureExtractor {
 public:
  explicit LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                           std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);
  const LSEENDFeatureConfig& config() const { return config_; }
  // The rows that became complete, inputDim values each. Throws LSEENDError
  // unsupportedAudio when a release rule dropped what a frame needs.
  LSEENDMatrix push(std::span<const float> samples);
  // Ends the stream: the remaining rows of the whole blocks received.
  LSEENDMatrix finish();

  std::int64_t heldSamples() const { return static_cast<std::int64_t>(audioBuffer_.size()); }
  std::int64_t heldFrames() const { return baseFeatureRows_; }
  std::int64_t nextSTFTFrame() const { return nextSTFTFrame_; }
  std::int64_t nextModelFrame() const { return nextModelFrame_; }

 private:
  void computeFrames(std::int64_t end, std::int64_t limit, bool final);
  void spliceRow(std::int64_t centre, std::int64_t lastFrame, std::vector<float>& out);
  void releaseFrames();
  LSEENDMatrix rowsOf(std::vector<float> values) const;

  LSEENDFeatureConfig config_;
  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
  std::vector<float> audioBuffer_;
  std::int64_t audioStartSample_ = 0;
  std::int64_t totalSamples_ = 0;
  std::int64_t nextSTFTFrame_ = 0;
  std::int64_t nextModelFrame_ = 0;
  std::int64_t baseFeatureStart_ = 0;
  std::vector<float> baseFeatureBuffer_;
  std::int64_t baseFeatureRows_ = 0;
  std::vector<double> cumulativeFeatureSum_;
};

}  // namespace vocalith
