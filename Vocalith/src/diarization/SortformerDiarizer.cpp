/*
 * Turns streamed audio into speaker predictions, one chunk at a time. Samples enter through
 * intake, become mel features in featureBuffer_, are cut into chunks with context on both sides,
 * and pass through the model and the state updater in step. runAvailableChunks gathers the
 * results, but its caller advances numFramesProcessed_ and feeds the timeline. The helpers take no
 * lock themselves, so they must be called with lock_ held, as the entry points here do. A model
 * has to be installed before a chunk can run.
 */
#include "vocalith/diarization/SortformerDiarizer.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "diarization/SortformerStreamFeatures.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/diarization/SortformerModels.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {

// A view of the next chunk's features in the feature buffer, valid until
// the consumed frames are dropped.
struct SortformerDiarizer::Chunk {
  std::span<const float> features;
  // In mel frames with both contexts included, so it equals features.size() divided by the mel
  // count.
  std::int64_t length = 0;
  // Frames at the front of the buffer no later chunk needs.
  std::int64_t consumed = 0;
};

namespace {

// The caller's numSpeakers is overwritten, because the timeline needs as many slots as there are
// prediction values per frame.
DiarizerTimelineConfig withSlots(DiarizerTimelineConfig config, int slots) {
  config.numSpeakers = slots;
  return config;
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config, const DiarizerTimelineConfig& timelineConfig)
    : StreamingDiarizer(LogCategory::sortformerDiarizer,
                        std::make_shared<DiarizerTimeline>(withSlots(timelineConfig, SortformerConfig::numSpeakers))),
      state_(config),
      config_(config),
      stateUpdater_(config),
      stream_(std::make_unique<sortformer::StreamFeatures>()) {}

// Defined here because destroying stream_ needs the complete StreamFeatures type, which the header
// included above provides.
SortformerDiarizer::~SortformerDiarizer() = default;

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  std::shared_ptr<SortformerModels> models = SortformerModels::load(config_, mainModelPath);
  // Read before the move below, which leaves models empty.
  const double duration = models->compilationDuration();
  {
    // Compiling and loading are done before the lock is taken, so other calls wait only for the
    // swap.
    std::lock_guard guard(lock_);
    install(std::move(models));
  }
  logger_.info(fmt::format("Sortformer initialized in {:.2f}s", duration));
}

void SortformerDiarizer::initialize(std::shared_ptr<SortformerModels> models) {
  std::lock_guard guard(lock_);
  install(std::move(models));
  logger_.info("Sortformer initialized with pre-loaded models");
}

// A new model never continues an old stream: the speaker cache, queue, buffers and timeline all
// start afresh with it.
void SortformerDiarizer::install(std::shared_ptr<SortformerModels> models) {
  models_ = std::move(models);
  state_ = SortformerStreamingState(config_);
  renewStateVersion();
  resetBuffers(false);
}

// Drops the audio side only. state_, the timeline and numFramesProcessed_ stay, which lets
// enrolment and finalizeStream clear leftover samples without losing the speaker cache.
void SortformerDiarizer::clearAudio() {
  stream_->clear();
  featureBuffer_.clear();  // capacity kept
  startFeat_ = 0;
  diarizerChunkIndex_ = 0;
  realSamplesReceived_ = 0;
}

void SortformerDiarizer::resetBuffers(bool keepingSpeakers) {
  clearAudio();
  numFramesProcessed_ = 0;
  timeline_->reset(keepingSpeakers);
  // Room for two chunks and both contexts. With chunkLen 6, contexts 1 and 7, subsampling 8 and
  // 128 mels that is 20 * 8 * 128 = 20480 floats.
  featureBuffer_.reserve(static_cast<std::size_t>(
      (config_.chunkLen + config_.chunkLeftContext + config_.chunkRightContext + config_.chunkLen) *
      config_.subsamplingFactor * config_.melFeatures));
}

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::int64_t SortformerDiarizer::bufferedSamples() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(stream_->audioBuffer().size());
}

std::int64_t SortformerDiarizer::bufferedFeatureFrames() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(featureBuffer_.size()) / config_.melFeatures;
}

std::vector<float> SortformerDiarizer::bufferedFeatures() const {
  std::lock_guard guard(lock_);
  return featureBuffer_;
}

// Counted from the front of featureBuffer_, not from the start of the stream, so it moves back
// whenever consumed frames are dropped.
std::int64_t SortformerDiarizer::nextChunkStart() const {
  std::lock_guard guard(lock_);
  return startFeat_;
}

void SortformerDiarizer::requireModel() const {
  if (!models_) throw SortformerError::notInitialized();
}

// Only real audio comes this way. The zeros of finalizeStream go straight to stream_, so
// realSamplesReceived_ does not count them.
void SortformerDiarizer::intake(std::span<const float> samples) {
  stream_->append(samples);
  realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
  stream_->extract(featureBuffer_);
}

// Works in mel frames. With a chunk of 48, left context 8 and right context 56, the first cut
// needs 104 frames, consumes 40 and sets startFeat_ to 48. Dropping those 40 moves startFeat_ to
// 8, and the next cut spans frames 0 to 112.
std::optional<SortformerDiarizer::Chunk> SortformerDiarizer::cutChunk() {
  const std::int64_t mels = config_.melFeatures;
  const std::int64_t total = static_cast<std::int64_t>(featureBuffer_.size()) / mels;
  const std::int64_t chunk = std::int64_t{config_.chunkLen} * config_.subsamplingFactor;
  const std::int64_t lc = std::int64_t{config_.chunkLeftContext} * config_.subsamplingFactor;
  const std::int64_t rc = std::int64_t{config_.chunkRightContext} * config_.subsamplingFactor;
  const std::int64_t end = std::min(total, startFeat_ + chunk);
  // The whole right context must be present. A chunk shorter than chunkLen can therefore pass only
  // when the right context is zero.
  if (startFeat_ >= end || total < end + rc) return std::nullopt;
  // At the start of a stream fewer frames than the left context exist, so the first chunk has
  // none.
  const std::int64_t left = std::min(startFeat_, lc);
  const std::int64_t first = startFeat_ - left;
  Chunk result;
  result.features =
      std::span<const float>(featureBuffer_)
          .subspan(static_cast<std::size_t>(first * mels), static_cast<std::size_t>((end + rc - first) * mels));
  result.length = end + rc - first;
  // The last lc frames before end are held back as the left context of the next chunk.
  result.consumed = std::max<std::int64_t>(0, end - lc);
  startFeat_ = end;
  return result;
}

// Erasing invalidates the span in a Chunk, so this may run only after the model has read it.
// startFeat_ shifts by the same amount and keeps pointing at the same frame.
void SortformerDiarizer::dropConsumed(std::int64_t frames) {
  if (frames < 1) return;
  featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + frames * config_.melFeatures);
  startFeat_ -= frames;
}

// Contexts are given in output frames, length in mel frames. The model sees the state as it was
// before this chunk; the updater then changes state_ in place.
StreamingUpdateResult SortformerDiarizer::step(std::span<const float> features, std::int64_t length,
                                               std::int64_t leftContext, std::int64_t rightContext) {
  const SortformerModels::MainModelOutput output = models_->runMainModel(
      features, length, state_.spkcache, state_.spkcacheLength, state_.fifo, state_.fifoLength, stateVersion_);
  // Embeddings beyond the length the model reports are cut off, and a negative length counts as
  // zero.
  const auto kept = std::min<std::size_t>(
      output.chunkEmbeddings.size(),
      static_cast<std::size_t>(std::max<std::int64_t>(output.chunkLength, 0)) * SortformerConfig::preEncoderDims);
  const std::int64_t queued = state_.fifoLength;
  const std::int64_t cached = state_.spkcacheLength;
  StreamingUpdateResult update;
  try {
    update = stateUpdater_.streamingUpdate(state_, std::span<const float>(output.chunkEmbeddings.data(), kept),
                                           output.predictions, leftContext, rightContext);
  } catch (...) {
    // The update may have changed part of state_ before it threw, so the model's input arrays can
    // no longer be assumed to match it.
    renewStateVersion();
    throw;
  }
  // Unless frames moved from the queue into the cache, the cache stayed and the queue grew at its end.
  if (state_.spkcacheLength != cached || state_.fifoLength != queued + update.confirmedFrameCount()) {
    // A new version makes the next model call rewrite cache and queue in full. If the queue goes
    // from 12 to 18 frames with 6 confirmed and the cache length is unchanged, the version stays
    // and only the new frames are copied.
    renewStateVersion();
  }
  return update;
}

void SortformerDiarizer::renewStateVersion() { stateVersion_ = SortformerModels::newStateVersion(); }

// Runs chunks until the buffer is too short for another. The result starts at numFramesProcessed_,
// which is not advanced here; the caller must do that before the next call, or two results would
// share a start frame.
std::optional<DiarizerChunkResult> SortformerDiarizer::runAvailableChunks() {
  requireModel();
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t frames = 0;
  while (std::optional<Chunk> chunk = cutChunk()) {
    // The model reads the features in place; they are dropped after the call, whatever its outcome.
    StreamingUpdateResult update;
    try {
      // The first chunk after a clear has no left context in its features, so the updater must be
      // told 0.
      update = step(chunk->features, chunk->length, diarizerChunkIndex_ < 1 ? 0 : config_.chunkLeftContext,
                    config_.chunkRightContext);
    } catch (...) {
      dropConsumed(chunk->consumed);
      throw;
    }
    dropConsumed(chunk->consumed);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
    frames += update.confirmedFrameCount();
    // Replaced, not appended: only the newest chunk's tentative frames are still open.
    tentative = update.tentative;
    ++diarizerChunkIndex_;
  }
  if (confirmed.empty()) return std::nullopt;
  const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / config_.numSpeakers;
  return DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), frames, std::move(tentative), tentativeFrames);
}

// Returns how many zero samples must follow the audio so that the mel frames up to target, plus
// the right context, can be extracted. Each product and sum is checked, so an extreme
// configuration or frame count throws instead of wrapping.
std::int64_t SortformerDiarizer::paddingFor(std::int64_t target) const {
  const auto overflow = [](std::int64_t a, std::int64_t b, std::int64_t& out, bool multiply) {
    return multiply ? __builtin_mul_overflow(a, b, &out) : __builtin_add_overflow(a, b, &out);
  };
  const std::int64_t remaining = std::max<std::int64_t>(0, target - numFramesProcessed_);
  std::int64_t remainingMel = 0;
  if (overflow(remaining, config_.subsamplingFactor, remainingMel, true)) {
    throw SortformerError::invalidState(
        fmt::format("Finalization remaining-frame expansion overflowed for {} frames.", remaining));
  }
  std::int64_t rightMel = 0;
  if (overflow(config_.chunkRightContext, config_.subsamplingFactor, rightMel, true)) {
    throw SortformerError::invalidState(
        fmt::format("Finalization right-context expansion overflowed for {} frames.", config_.chunkRightContext));
  }
  // In frames of the whole stream: the features already consumed lie before the buffer.
  const std::int64_t buffered = static_cast<std::int64_t>(featureBuffer_.size()) / config_.melFeatures;
  // With 480 frames extracted, 90 buffered and startFeat_ 8, the next chunk starts at stream frame
  // 398. Six output frames at subsampling 8 and a right context of 56 then give wanted = 398 + 48
  // + 56 = 502.
  const std::int64_t absoluteStart = stream_->framesExtracted() - buffered + startFeat_;
  std::int64_t wanted = 0;
  if (overflow(absoluteStart, remainingMel, wanted, false)) {
    throw SortformerError::invalidState(
        fmt::format("Finalization target feature frame calculation overflowed at startFeat={}.", startFeat_));
  }
  if (overflow(wanted, rightMel, wanted, false)) {
    throw SortformerError::invalidState(
        "Finalization target feature frame calculation overflowed after adding right context.");
  }
  if (wanted <= stream_->framesExtracted()) return 0;
  std::int64_t samples = 0;
  // The last wanted frame has index wanted - 1 and needs half a window beyond its position. For
  // 502 frames, stride 160 and window 400 that is 501 * 160 + 200 = 80360 samples; with 76900
  // received, 3460 zeros are missing.
  if (overflow(wanted - 1, config_.melStride, samples, true)) {
    throw SortformerError::invalidState(fmt::format("Finalization sample requirement overflowed for {} {}.", wanted,
                                                    buffered > 0 ? "buffered frames" : "feature frames"));
  }
  if (overflow(samples, config_.melWindow / 2, samples, false)) {
    throw SortformerError::invalidState("Finalization sample requirement overflowed after adding melWindow.");
  }
  return std::max<std::int64_t>(0, samples - stream_->received());
}

std::optional<DiarizerChunkResult> SortformerDiarizer::finalizeStream() {
  std::lock_guard guard(lock_);
  requireModel();
  std::optional<DiarizerChunkResult> last;
  std::int64_t pending = timeline_->numTentativeFrames();
  if (std::optional<DiarizerChunkResult> result = runAvailableChunks()) {
    numFramesProcessed_ = result->startFrame() + result->finalizedFrameCount();
    // Handed on without its tentative frames, which the padded run below is meant to confirm.
    last.emplace(result->startFrame(), result->finalizedPredictions(), result->finalizedFrameCount());
    timeline_->addChunk(*last);
    pending = result->tentativeFrameCount();
  }
  // At most one chunk length is added: with chunkLen 6 and 7 pending frames, target lies 6 frames
  // ahead.
  const std::int64_t target = numFramesProcessed_ + std::min<std::int64_t>(config_.chunkLen, pending);
  if (target > numFramesProcessed_) {
    // Zeros stand in for the audio after the end, only as far as the pending frames need.
    const std::vector<float> zeros(static_cast<std::size_t>(paddingFor(target)), 0.0f);
    stream_->append(zeros);
    stream_->extract(featureBuffer_);
  }
  while (numFramesProcessed_ < target) {
    const std::int64_t remaining = target - numFramesProcessed_;
    std::optional<DiarizerChunkResult> result = runAvailableChunks();
    if (!result || result->finalizedFrameCount() < 1) {
      logger_.warning(fmt::format("Sortformer finalize could not emit enough confirmed frames ({} / {} frames)",
                                  numFramesProcessed_, target));
      break;
    }
    // Frames past target come from padding alone and are cut. With 6 confirmed and 4 remaining,
    // only the values of the first 4 are kept.
    const std::int64_t taken = std::min(result->finalizedFrameCount(), remaining);
    const auto values = static_cast<std::size_t>(taken * config_.numSpeakers);
    last.emplace(numFramesProcessed_,
                 std::vector<float>(result->finalizedPredictions().begin(),
                                    result->finalizedPredictions().begin() + static_cast<std::ptrdiff_t>(values)),
                 taken);
    timeline_->addChunk(*last);
    numFramesProcessed_ += taken;
  }
  timeline_->finalize();
  // The stream has ended: no padding stays behind, and audio added later starts a new grid.
  const std::int64_t frames = numFramesProcessed_;
  clearAudio();
  numFramesProcessed_ = frames;
  return last;
}

void SortformerDiarizer::reset() {
  std::lock_guard guard(lock_);
  state_ = SortformerStreamingState(config_);
  renewStateVersion();
  resetBuffers(false);
  logger_.debug("Sortformer state reset");
}

// Unlike reset, this also lets go of the models, so requireModel throws until initialize is called
// again. The emptied state_ lacks even its silence embedding; install builds a new one.
void SortformerDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  models_.reset();
  state_.clear();
  renewStateVersion();
  resetBuffers(false);
  logger_.info("Sortformer resources cleaned up");
}

}  // namespace vocalith
