/*
 * Computes the mel features of a whole recording up front and hands them out as overlapping
 * chunks, and also sets up and empties the streaming state. Padding, if wanted, is added after
 * construction and before next is called, since next stops once the right context is no longer
 * complete.
 */
#include "vocalith/diarization/SortformerFeatureLoader.hpp"

#include <algorithm>

#include "diarization/SortformerFrontEnd.hpp"
#include "vocalith/diarization/SortformerStreamingState.hpp"

namespace vocalith {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
  const auto dims = static_cast<std::size_t>(SortformerConfig::preEncoderDims);
  // Reserves room for one update beyond the nominal length, so that growth need not reallocate;
  // negative sums count as zero.
  spkcache.reserve(static_cast<std::size_t>(std::max(0, config.spkcacheLen + config.spkcacheUpdatePeriod)) * dims);
  fifo.reserve(static_cast<std::size_t>(std::max(0, config.fifoLen + config.chunkLen)) * dims);
}

void SortformerStreamingState::clear() {
  spkcache.clear();
  fifo.clear();
  meanSilenceEmbedding.clear();
  spkcacheLength = 0;
  fifoLength = 0;
  silenceFrameCount = 0;
  spkcachePreds.reset();
  fifoPreds.reset();
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio) {
  {
    const AudioMelSpectrogram frontEnd(sortformer::frontEndConfig());
    AudioMelSpectrogram::Result mel = frontEnd.computeFrameMajor(audio, AudioMelSpectrogram::PaddingMode::center);
    featLength_ = mel.frameCount;
    featSeqLength_ = mel.columnCount;
    featSeq_ = std::move(mel.features);
    // Trimmed to exactly featLength_ frames, so that silence added later starts right at that
    // frame.
    featSeq_.resize(static_cast<std::size_t>(featLength_) * SortformerConfig::melFeatures);
  }
  lc_ = std::int64_t{config.chunkLeftContext} * config.subsamplingFactor;
  rc_ = std::int64_t{config.chunkRightContext} * config.subsamplingFactor;
  chunkLen_ = std::int64_t{config.chunkLen} * config.subsamplingFactor;
  melFeatures_ = config.melFeatures;
  numChunks_ = chunkLen_ > 0 ? std::max<std::int64_t>(0, (featLength_ - rc_) / chunkLen_) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat_ = std::min(featLength_, startFeat_ + chunkLen_);
  if (startFeat_ >= endFeat_) return std::nullopt;
  if (featLength_ < endFeat_ + rc_) return std::nullopt;
  const std::int64_t left = std::min(startFeat_, lc_);
  const std::int64_t first = startFeat_ - left;
  const std::int64_t last = endFeat_ + rc_;
  Chunk chunk;
  chunk.features.assign(featSeq_.begin() + first * melFeatures_, featSeq_.begin() + last * melFeatures_);
  // Counts only valid frames. With featSeqLength_ 100, a start of 48 and 8 frames of left context,
  // a chunk spanning 112 frames reports 60.
  chunk.length = std::max<std::int64_t>(0, std::min(last - first, featSeqLength_ - startFeat_ + left));
  chunk.leftOffset = left;
  chunk.rightOffset = rc_;
  startFeat_ = endFeat_;
  return chunk;
}

void SortformerFeatureLoader::padWithSilence(std::int64_t melFrames) {
  if (melFrames <= featLength_) return;
  featSeq_.resize(static_cast<std::size_t>(melFrames * melFeatures_), sortformer::silenceFeature());
  featLength_ = melFrames;
  // Raised too, so that next counts the silence as valid input.
  featSeqLength_ = std::max(featSeqLength_, melFrames);
}

}  // namespace vocalith
