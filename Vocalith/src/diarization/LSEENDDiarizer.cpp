#include "vocalith/diarization/LSEENDDiarizer.hpp"

#include <set>

#include <fmt/format.h>

#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/diarization/LSEENDError.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

const char* const kNotInitialized = "LS-EEND processor not initialized. Call initialize() first.";

std::vector<float> valuesOf(const LSEENDMatrix& m) {
  return m.rows() >= 1 && m.columns() >= 1 ? m.values() : std::vector<float>{};
}

std::string label(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

}  // namespace

LSEENDDiarizer::LSEENDDiarizer(mlrt::ComputeUnits computeUnits, float onsetThreshold, float offsetThreshold,
                               std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                               std::int64_t minFramesOff, std::optional<std::int64_t> maxStoredFrames)
    : LSEENDDiarizer(computeUnits,
                     DiarizerTimelineConfig::withFrames(1, 0.1f, onsetThreshold, offsetThreshold, onsetPadFrames,
                                                        offsetPadFrames, minFramesOn, minFramesOff, maxStoredFrames)) {}

LSEENDDiarizer::LSEENDDiarizer(mlrt::ComputeUnits computeUnits, const DiarizerTimelineConfig& timelineConfig)
    : logger_(LogCategory::lseendDiarizer),
      computeUnits_(computeUnits),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)),
      timelineConfig_(timelineConfig) {}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant) {
  const LSEENDModelDescriptor descriptor = LSEENDModelDescriptor::download(variant);
  std::shared_ptr<LSEENDInferenceHelper> engine = LSEENDInferenceHelper::load(descriptor, computeUnits_);
  std::lock_guard guard(lock_);
  install(engine);
  logger_.info(fmt::format("Initialized LS-EEND {}: {} speakers, {:.1f} Hz, {:.2f}s latency",
                           ModelNames::LSEEND::rawValue(variant), engine->metadata().realOutputDim,
                           engine->modelFrameHz(), engine->streamingLatencySeconds()));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDInferenceHelper> engine) {
  std::lock_guard guard(lock_);
  install(std::move(engine));
  logger_.info("Initialized LS-EEND with pre-loaded engine");
}

void LSEENDDiarizer::install(std::shared_ptr<LSEENDInferenceHelper> engine) {
  timelineConfig_.numSpeakers = engine->metadata().realOutputDim;
  timelineConfig_.frameDurationSeconds = static_cast<float>(1.0 / engine->modelFrameHz());
  melSpectrogram_ = engine->featureConfig().makeSpectrogram();
  engine_ = std::move(engine);
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  dropSession();
  pendingAudio_.clear();
  numFramesProcessed_ = 0;
}

void LSEENDDiarizer::dropSession() {
  session_.reset();
  // The offset counts frames of the dropped session.
  visibleStartFrameOffset_ = 0;
}

void LSEENDDiarizer::requireEngine() const {
  if (!engine_) throw LSEENDError::modelPredictionFailed(kNotInitialized);
}

std::unique_ptr<LSEENDStreamingSession> LSEENDDiarizer::newSession() const {
  return engine_->makeStreamingSession(engine_->targetSampleRate(), melSpectrogram_);
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
  std::lock_guard guard(lock_);
  return timeline_->config();
}

std::optional<double> LSEENDDiarizer::streamingLatencySeconds() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional(engine_->streamingLatencySeconds()) : std::nullopt;
}

std::optional<std::int64_t> LSEENDDiarizer::decodeMaxSpeakers() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional(engine_->decodeMaxSpeakers()) : std::nullopt;
}

bool LSEENDDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return engine_ != nullptr;
}

std::int64_t LSEENDDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional(engine_->targetSampleRate()) : std::nullopt;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional(engine_->modelFrameHz()) : std::nullopt;
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
  std::lock_guard guard(lock_);
  return engine_ ? std::optional(engine_->metadata().realOutputDim) : std::nullopt;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

std::int64_t LSEENDDiarizer::visibleStartFrameOffset() const {
  std::lock_guard guard(lock_);
  return visibleStartFrameOffset_;
}

std::vector<float> LSEENDDiarizer::converted(std::span<const float> samples,
                                             std::optional<double> sourceSampleRate) const {
  if (!engine_ || !sourceSampleRate || *sourceSampleRate == static_cast<double>(engine_->targetSampleRate())) {
    return {samples.begin(), samples.end()};
  }
  const auto rate = static_cast<double>(engine_->targetSampleRate());
  return AudioConverter(rate, false).resample(samples, *sourceSampleRate, rate);
}

void LSEENDDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  pendingAudio_.insert(pendingAudio_.end(), samples.begin(), samples.end());
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  const std::vector<float> audio = converted(samples, sourceSampleRate);
  pendingAudio_.insert(pendingAudio_.end(), audio.begin(), audio.end());
}

DiarizerChunkResult LSEENDDiarizer::chunkOf(const LSEENDStreamingUpdate& update, bool withPreview) const {
  std::vector<float> tentative = withPreview ? valuesOf(update.previewProbabilities) : std::vector<float>{};
  const std::int64_t tentativeRows = tentative.empty() ? 0 : update.previewProbabilities.rows();
  return DiarizerChunkResult(std::max<std::int64_t>(0, update.startFrame - visibleStartFrameOffset_),
                             valuesOf(update.probabilities), update.probabilities.rows(), std::move(tentative),
                             tentativeRows);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processLocked() {
  requireEngine();
  if (pendingAudio_.empty()) return std::nullopt;
  if (!session_) session_ = newSession();
  std::optional<LSEENDStreamingUpdate> update;
  try {
    update = session_->pushAudio(pendingAudio_);
  } catch (...) {
    pendingAudio_.clear();
    throw;
  }
  pendingAudio_.clear();
  if (!update) return std::nullopt;
  const DiarizerChunkResult chunk = chunkOf(*update, true);
  numFramesProcessed_ += chunk.finalizedFrameCount();
  return timeline_->addChunk(chunk);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processSamples(std::span<const float> samples,
                                                                     std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  const std::vector<float> audio = converted(samples, sourceSampleRate);
  pendingAudio_.insert(pendingAudio_.end(), audio.begin(), audio.end());
  return processLocked();
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  std::vector<float> audio = converted(samples, sourceSampleRate);
  return processCompleteLocked(std::move(audio), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteLocked(std::vector<float> audio,
                                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        const ProgressCallback& progressCallback) {
  requireEngine();
  const bool keep = keepingEnrolledSpeakers.value_or(numFramesProcessed_ == 0 && pendingAudio_.empty());
  timeline_->reset(keep);
  numFramesProcessed_ = 0;
  pendingAudio_.clear();
  std::unique_ptr<LSEENDStreamingSession> session;
  if (keep && session_) {
    session = std::move(session_);  // continues an enrolment's state
  } else {
    dropSession();
    session = newSession();
  }
  if (const auto update = session->pushAudio(audio)) {
    const DiarizerChunkResult chunk = chunkOf(*update, true);
    numFramesProcessed_ += chunk.finalizedFrameCount();
    timeline_->addChunk(chunk);
  }
  const auto total = static_cast<std::int64_t>(audio.size());
  if (progressCallback) progressCallback(total, total, 1);
  if (const auto update = session->finalize()) {
    const DiarizerChunkResult chunk = chunkOf(*update, false);
    numFramesProcessed_ += chunk.finalizedFrameCount();
    timeline_->addChunk(chunk);
  }
  // The session is gone, and the offset that referred to it with it.
  visibleStartFrameOffset_ = 0;
  if (finalizeOnCompletion) timeline_->finalize();
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteFile(const std::filesystem::path& file,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  requireEngine();
  const auto rate = static_cast<double>(engine_->targetSampleRate());
  std::vector<float> audio = AudioConverter(rate, false).resampleAudioFile(file);
  return processCompleteLocked(std::move(audio), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::optional<DiarizerChunkResult> LSEENDDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  if (!engine_ || !session_) return std::nullopt;
  std::optional<DiarizerChunkResult> last;
  const auto add = [&](const std::optional<LSEENDStreamingUpdate>& update) {
    if (!update) return;
    last.emplace(numFramesProcessed_, valuesOf(update->probabilities), update->probabilities.rows());
    numFramesProcessed_ += last->finalizedFrameCount();
    timeline_->addChunk(*last);
  };
  if (!pendingAudio_.empty()) {
    std::vector<float> pending;
    pending.swap(pendingAudio_);
    add(session_->pushAudio(pending));
  }
  add(session_->finalize());
  timeline_->finalize();
  dropSession();
  return last;
}

void LSEENDDiarizer::reset() {
  std::lock_guard guard(lock_);
  dropSession();
  timeline_->reset(false);
  pendingAudio_.clear();
  numFramesProcessed_ = 0;
  logger_.debug("LS-EEND state reset");
}

void LSEENDDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  engine_.reset();
  dropSession();
  melSpectrogram_.reset();
  timeline_->reset(false);
  pendingAudio_.clear();
  numFramesProcessed_ = 0;
  logger_.info("LS-EEND resources cleaned up");
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
  std::lock_guard guard(lock_);
  requireEngine();
  const std::vector<float> samples = converted(audio, sourceSampleRate);
  const std::string desc = label(name);
  if (samples.empty()) {
    logger_.warning("Failed to enroll speaker " + desc + " because no speech detected");
    return nullptr;
  }
  if (timeline_->hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  timeline_->reset(true);
  std::set<std::int64_t> known;
  for (const auto& [slot, speaker] : timeline_->speakers()) known.insert(slot);
  numFramesProcessed_ = 0;
  visibleStartFrameOffset_ = 0;
  pendingAudio_.clear();
  if (!session_) session_ = newSession();
  const std::optional<LSEENDStreamingUpdate> update = session_->pushAudio(samples);
  if (!update || (update->probabilities.isEmpty() && update->previewProbabilities.isEmpty())) {
    logger_.warning(fmt::format(
        "Failed to enroll speaker {}: not enough audio was provided. Please provide at least {:.2f} seconds of speech.",
        desc, engine_->streamingLatencySeconds()));
    return nullptr;
  }
  const DiarizerChunkResult chunk = chunkOf(*update, true);
  numFramesProcessed_ += chunk.finalizedFrameCount();
  timeline_->addChunk(chunk);

  std::shared_ptr<DiarizerSpeaker> best;
  std::int64_t bestCount = 0;
  for (const auto& [slot, speaker] : timeline_->speakers()) {
    const std::int64_t count = speaker->speechFrameCount();
    if (!best || count > bestCount) {
      best = speaker;
      bestCount = count;
    }
  }
  const auto hideEnrolment = [&] {
    visibleStartFrameOffset_ = session_->inferenceResult().logits.rows();
    numFramesProcessed_ = 0;
    timeline_->reset([&](const DiarizerSpeaker& speaker) { return known.count(speaker.index()) > 0; });
    pendingAudio_.clear();
  };
  std::shared_ptr<DiarizerSpeaker> enrolled;
  if (!best || !best->hasSegments()) {
    logger_.warning("Failed to enroll speaker " + desc + " because no speech detected");
  } else {
    if (const std::optional<std::string> old = best->name()) {
      if (!overwritingAssignedSpeakerName) {
        logger_.warning(
            fmt::format("Failed to enroll speaker {}: diarizer matched existing speaker '{}' at index {} and "
                        "overwritingAssignedSpeakerName=false",
                        desc, *old, best->index()));
        hideEnrolment();
        return nullptr;
      }
      logger_.warning(fmt::format("Newly-enrolled speaker {} will overwrite the old one named {} at index {}", desc,
                                  *old, best->index()));
    }
    best->setName(name);
    known.insert(best->index());
    enrolled = best;
  }
  hideEnrolment();
  logger_.info(fmt::format("Enrolled speaker {} from {} samples ({:.1f}s), visible offset={}", desc, samples.size(),
                           static_cast<float>(samples.size()) / static_cast<float>(engine_->targetSampleRate()),
                           visibleStartFrameOffset_));
  return enrolled;
}

}  // namespace vocalith
