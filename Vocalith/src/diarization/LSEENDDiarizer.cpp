/*
 * Turns audio into speaker activity on a DiarizerTimeline by pushing samples through an LS-EEND
 * streaming session. Audio gathered by bufferAudio() reaches the session in runBufferedAudio(),
 * while runRecording() pushes a whole recording at once; both shape the session's updates with
 * chunkOf(). An engine has to be installed through initialize() before audio is run or a speaker
 * enrolled. After a successful enrollSpeaker() the session stays, so later audio continues from
 * its state, and visibleStartFrameOffset_ keeps the enrolment's frames off the timeline. Engine,
 * session, offset, pending audio and frame count are shared state that belongs under lock_.
 */
#include "vocalith/diarization/LSEENDDiarizer.hpp"

#include <fmt/format.h>

#include "diarization/SpeakerEnrolment.hpp"
#include "vocalith/diarization/LSEENDError.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

const char* const kNotInitialized = "LS-EEND processor not initialized. Call initialize() first.";

// Gives an empty vector for a matrix without rows or columns, so callers can test the vector
// alone.
std::vector<float> valuesOf(const LSEENDMatrix& m) {
  return m.rows() >= 1 && m.columns() >= 1 ? m.values() : std::vector<float>{};
}

}  // namespace

// The 1 and 0.1f hold until install() puts the engine's speaker count and frame duration in their
// place; the thresholds and frame limits given here stay.
LSEENDDiarizer::LSEENDDiarizer(mlrt::ComputeUnits computeUnits, float onsetThreshold, float offsetThreshold,
                               std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                               std::int64_t minFramesOff, std::optional<std::int64_t> maxStoredFrames)
    : LSEENDDiarizer(computeUnits,
                     DiarizerTimelineConfig::withFrames(1, 0.1f, onsetThreshold, offsetThreshold, onsetPadFrames,
                                                        offsetPadFrames, minFramesOn, minFramesOff, maxStoredFrames)) {}

LSEENDDiarizer::LSEENDDiarizer(mlrt::ComputeUnits computeUnits, const DiarizerTimelineConfig& timelineConfig)
    : StreamingDiarizer(LogCategory::lseendDiarizer, std::make_shared<DiarizerTimeline>(timelineConfig)),
      computeUnits_(computeUnits),
      timelineConfig_(timelineConfig) {}

// Downloads and loads before taking lock_, so other threads can go on using the present engine,
// and a failure in either step leaves the diarizer as it was.
void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant) {
  const LSEENDModelDescriptor descriptor = LSEENDModelDescriptor::download(variant);
  std::shared_ptr<LSEENDInferenceHelper> engine = LSEENDInferenceHelper::load(descriptor, computeUnits_);
  std::lock_guard guard(lock_);
  // Passes a copy of the pointer, because the log line below still reads engine.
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

// Expects lock_ to be held and engine to be non-null. The timeline is replaced by a new object, so
// a pointer returned earlier by runRecording() keeps showing the old one.
void LSEENDDiarizer::install(std::shared_ptr<LSEENDInferenceHelper> engine) {
  timelineConfig_.numSpeakers = engine->metadata().realOutputDim;
  // A frame lasts the inverse of the frame rate: 10 Hz gives 0.1 s.
  timelineConfig_.frameDurationSeconds = static_cast<float>(1.0 / engine->modelFrameHz());
  melSpectrogram_ = engine->featureConfig().makeSpectrogram();
  // Moved after the reads above, which would otherwise go through a null pointer.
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

void LSEENDDiarizer::requireModel() const {
  if (!engine_) throw LSEENDError::modelPredictionFailed(kNotInitialized);
}

// Uses engine_ unchecked, so callers run requireModel() first. The session is told the engine's
// own rate, so samples have to be at that rate already.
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

std::int64_t LSEENDDiarizer::visibleStartFrameOffset() const {
  std::lock_guard guard(lock_);
  return visibleStartFrameOffset_;
}

// Takes no lock, unlike numSpeakers(), so the caller has to hold lock_ wherever initialize() or
// cleanup() may run at the same time.
std::optional<std::int64_t> LSEENDDiarizer::modelSampleRate() const {
  return engine_ ? std::optional(engine_->targetSampleRate()) : std::nullopt;
}

void LSEENDDiarizer::bufferAudio(std::span<const float> samples) {
  pendingAudio_.insert(pendingAudio_.end(), samples.begin(), samples.end());
}

// An update counts frames from the start of its session. Subtracting the offset makes the count
// begin after an enrolment: with an offset of 30, startFrame 45 becomes 15, and a start inside the
// enrolment is clamped to 0.
DiarizerChunkResult LSEENDDiarizer::chunkOf(const LSEENDStreamingUpdate& update, bool withPreview) const {
  std::vector<float> tentative = withPreview ? valuesOf(update.previewProbabilities) : std::vector<float>{};
  const std::int64_t tentativeRows = tentative.empty() ? 0 : update.previewProbabilities.rows();
  return DiarizerChunkResult(std::max<std::int64_t>(0, update.startFrame - visibleStartFrameOffset_),
                             valuesOf(update.probabilities), update.probabilities.rows(), std::move(tentative),
                             tentativeRows);
}

// Throws without an engine even when nothing is pending. A nullopt means that no audio was waiting
// or that the session gave no update; in the second case it has already been given the samples.
std::optional<DiarizerChunkResult> LSEENDDiarizer::runBufferedAudio() {
  requireModel();
  if (pendingAudio_.empty()) return std::nullopt;
  if (!session_) session_ = newSession();
  std::optional<LSEENDStreamingUpdate> update;
  try {
    update = session_->pushAudio(pendingAudio_);
  } catch (...) {
    // Drops the samples on failure, or the next call would push the same audio again.
    pendingAudio_.clear();
    throw;
  }
  pendingAudio_.clear();
  if (!update) return std::nullopt;
  return chunkOf(*update, true);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::runRecording(std::vector<float> audio,
                                                               std::optional<bool> keepingEnrolledSpeakers,
                                                               bool finalizeOnCompletion,
                                                               const ProgressCallback& progressCallback) {
  requireModel();
  // Without an explicit choice, speakers are kept when no frames are counted and no audio is
  // pending. enrollSpeaker() leaves exactly that state, so a recording run right after it keeps
  // the enrolled speakers.
  const bool keep = keepingEnrolledSpeakers.value_or(numFramesProcessed_ == 0 && pendingAudio_.empty());
  timeline_->reset(keep);
  numFramesProcessed_ = 0;
  pendingAudio_.clear();
  std::unique_ptr<LSEENDStreamingSession> session;
  // Moving the session out leaves session_ null, so later streaming starts a new one. The offset
  // stays in force for the chunkOf() calls below.
  if (keep && session_) {
    session = std::move(session_);  // continues an enrolment's state
  } else {
    dropSession();
    session = newSession();
  }
  if (const auto update = session->pushAudio(audio)) handOver(chunkOf(*update, true));
  const auto total = static_cast<std::int64_t>(audio.size());
  if (progressCallback) progressCallback(total, total, 1);
  // Preview rows are left out here, since no further audio follows that could settle them.
  if (const auto update = session->finalize()) handOver(chunkOf(*update, false));
  // The session is gone, and the offset that referred to it with it.
  visibleStartFrameOffset_ = 0;
  if (finalizeOnCompletion) timeline_->finalize();
  // Hands out the live timeline and not a copy, so a later reset() acts on the caller's object
  // too.
  return timeline_;
}

std::optional<DiarizerChunkResult> LSEENDDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  if (!engine_ || !session_) return std::nullopt;
  std::optional<DiarizerChunkResult> last;
  // Takes the chunk's start from the running frame count, not from the update, and leaves previews
  // out.
  const auto add = [&](const std::optional<LSEENDStreamingUpdate>& update) {
    if (!update) return;
    last.emplace(numFramesProcessed_, valuesOf(update->probabilities), update->probabilities.rows());
    handOver(*last);
  };
  if (!pendingAudio_.empty()) {
    std::vector<float> pending;
    // Swapped out first, so pendingAudio_ is empty even if pushAudio() throws.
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

// After this, requireModel() throws until initialize() runs again. The timeline is reset but not
// released, so timelineConfig() keeps working.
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
  requireModel();
  // Declared at method level because samples may be a view of it and is read until the last log
  // line.
  std::vector<float> converted;
  const std::span<const float> samples = atModelRate(audio, sourceSampleRate, converted);
  SpeakerEnrolment enrolment(logger_, std::move(name));
  if (samples.empty()) {
    enrolment.warnNoSpeech();
    return nullptr;
  }
  enrolment.start(*timeline_);
  numFramesProcessed_ = 0;
  visibleStartFrameOffset_ = 0;
  pendingAudio_.clear();
  // Reuses a session that is already there, so speakers enrolled one after another build up a
  // single state.
  if (!session_) session_ = newSession();
  const std::optional<LSEENDStreamingUpdate> update = session_->pushAudio(samples);
  // A preview alone is enough to go on, since short audio may not have produced settled rows yet.
  if (!update || (update->probabilities.isEmpty() && update->previewProbabilities.isEmpty())) {
    enrolment.warnNotEnoughAudio(engine_->streamingLatencySeconds());
    return nullptr;
  }
  handOver(chunkOf(*update, true));
  const SpeakerEnrolment::Outcome outcome = enrolment.nameBestSpeaker(overwritingAssignedSpeakerName);
  // The enrolment's frames stay in the session but out of the timeline.
  visibleStartFrameOffset_ = session_->inferenceResult().logits.rows();
  numFramesProcessed_ = 0;
  enrolment.resetTimeline();
  pendingAudio_.clear();
  // Tested after the clean-up, so a refused enrolment's frames are kept off the timeline as well.
  if (outcome == SpeakerEnrolment::Outcome::refused) return nullptr;
  logger_.info(fmt::format(
      "Enrolled speaker {} from {} samples ({:.1f}s), visible offset={}", enrolment.description(), samples.size(),
      static_cast<float>(samples.size()) / static_cast<float>(engine_->targetSampleRate()), visibleStartFrameOffset_));
  return enrolment.speaker();
}

}  // namespace vocalith
