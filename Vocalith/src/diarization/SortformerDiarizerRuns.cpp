// The Sortformer diarizer's whole-recording runs and enrolment.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "diarization/SortformerStreamFeatures.hpp"
#include "diarization/SpeakerEnrolment.hpp"
#include "vocalith/diarization/SortformerDiarizer.hpp"
#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/diarization/SortformerFeatureLoader.hpp"
#include "vocalith/diarization/SortformerModels.hpp"

namespace vocalith {

// Runs a complete recording through step, taking chunks from a loader instead of the stream
// buffers, and then hands all predictions to the timeline at once. It takes no lock itself, yet
// changes members the other methods guard with lock_, so the caller must hold it.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::runRecording(std::vector<float> audio,
                                                                   std::optional<bool> keepingEnrolledSpeakers,
                                                                   bool finalizeOnCompletion,
                                                                   const ProgressCallback& progressCallback) {
  requireModel();
  // Must be read before resetBuffers clears these members. enrollSpeaker leaves all three empty or
  // zero, so a run right after enrolment does not count as streamed.
  const bool streamed = !featureBuffer_.empty() || !stream_->audioBuffer().empty() || diarizerChunkIndex_ != 0;
  bool keep = true;
  // An explicit choice wins. Left unset, the speakers are kept unless streamed audio is still
  // around, as its cache would mix into this recording.
  if (keepingEnrolledSpeakers == false || (!keepingEnrolledSpeakers && streamed)) {
    state_ = SortformerStreamingState(config_);
    renewStateVersion();
    keep = false;
  }
  resetBuffers(keep);

  const std::int64_t sub = config_.subsamplingFactor;
  const auto total = static_cast<std::int64_t>(audio.size());
  // Frames that start inside the recording; the last partial chunk runs on
  // features padded with silence up to its end and its right context.
  const std::int64_t samplesPerFrame = sub * config_.melStride;
  // Both divisions round up. With subsampling 8 and stride 160 a frame covers 1280 samples, so
  // 100000 samples give 79 frames and, at chunkLen 6, 14 chunks. With a right context of 7 the
  // loader is padded to (84 + 7) * 8 = 728 mel frames.
  const std::int64_t realFrames = (total + samplesPerFrame - 1) / samplesPerFrame;
  const std::int64_t chunkCount = (realFrames + config_.chunkLen - 1) / config_.chunkLen;
  SortformerFeatureLoader loader(config_, audio);
  if (realFrames > 0) loader.padWithSilence((chunkCount * config_.chunkLen + config_.chunkRightContext) * sub);

  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t chunksRun = 0;
  while (std::optional<SortformerFeatureLoader::Chunk> chunk = loader.next()) {
    // Offsets return from mel to output frames: the left one is rounded to nearest, the right one
    // up. At subsampling 8, offsets of 8 and 56 become 1 and 7.
    const StreamingUpdateResult update =
        step(chunk->features, chunk->length, (chunk->leftOffset + sub / 2) / sub, (chunk->rightOffset + sub - 1) / sub);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
    tentative = update.tentative;
    ++diarizerChunkIndex_;
    ++chunksRun;
    if (progressCallback) {
      // Capped because the last chunk may reach past the recording: 14 chunks of 6 frames cover
      // 107520 samples, but 100000 are reported.
      progressCallback(std::min(total, diarizerChunkIndex_ * config_.chunkLen * sub * config_.melStride), total,
                       chunksRun);
    }
  }
  // Only frames of real audio reach the timeline.
  const auto n = static_cast<std::size_t>(config_.numSpeakers);
  const auto realValues = static_cast<std::size_t>(realFrames) * n;
  // With 79 real frames, 84 confirmed ones are cut to 79 and no tentative frame survives; with 76
  // confirmed, up to 3 tentative ones stay.
  if (confirmed.size() > realValues) confirmed.resize(realValues);
  tentative.resize(std::min(tentative.size(), realValues - std::min(realValues, confirmed.size())));

  // Counts tentative frames too, unlike streaming, and must be computed before the vectors are
  // moved away below.
  numFramesProcessed_ = static_cast<std::int64_t>((confirmed.size() + tentative.size()) / n);
  if (config_.debugMode) {
    std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
              << ", totalProbs=" << confirmed.size() + tentative.size() << ", totalFrames=" << numFramesProcessed_
              << std::endl;
  }
  timeline_->loadPredictions(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
  return timeline_;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
  std::lock_guard guard(lock_);
  SpeakerEnrolment enrolment(logger_, std::move(name));
  // Empty audio is answered before the model is needed.
  if (audio.empty()) {
    enrolment.warnNoSpeech();
    return nullptr;
  }
  std::vector<float> converted;
  // samples may point into converted, so converted has to live until the last use of samples.
  const std::span<const float> samples = atModelRate(audio, sourceSampleRate, converted);
  // Checked before anything is cleared, so a missing model throws while the buffered audio is
  // still intact.
  requireModel();
  enrolment.start(*timeline_);

  // The streaming state stays: the enrolment audio enters the queue and the cache like streamed audio.
  clearAudio();
  intake(samples);
  // Shared by the exits after intake, so the next stream starts at frame 0 with empty buffers.
  // state_ is left alone, since the cache and queue carry what was learned.
  const auto finish = [&] {
    enrolment.resetTimeline();
    clearAudio();
    numFramesProcessed_ = 0;
  };
  std::optional<DiarizerChunkResult> result = runAvailableChunks();
  // One chunk plus its right context is the minimum: 13 frames of 0.08 s, for instance, ask for
  // 1.04 s of audio.
  if (!result) {
    enrolment.warnNotEnoughAudio(config_.frameDurationSeconds() *
                                 static_cast<float>(config_.chunkLen + config_.chunkRightContext));
    // The samples must not become the start of the next stream.
    finish();
    return nullptr;
  }
  while (result) {
    handOver(*result);
    result = runAvailableChunks();
  }
  // Has to come before finish, which resets the timeline.
  const SpeakerEnrolment::Outcome outcome = enrolment.nameBestSpeaker(overwritingAssignedSpeakerName);
  finish();
  if (outcome == SpeakerEnrolment::Outcome::refused) return nullptr;
  logger_.info(fmt::format("Enrolled speaker {} with {} samples ({:.1f}s), spkcache={}, fifo={}",
                           enrolment.description(), samples.size(),
                           static_cast<float>(samples.size()) / static_cast<float>(config_.sampleRate),
                           state_.spkcacheLength, state_.fifoLength));
  return enrolment.speaker();
}

}  // namespace vocalith
