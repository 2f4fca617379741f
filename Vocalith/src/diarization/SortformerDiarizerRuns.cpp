// The Sortformer diarizer's whole-recording runs and enrolment.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "diarization/SortformerStreamFeatures.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/diarization/SortformerDiarizer.hpp"
#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/diarization/SortformerFeatureLoader.hpp"
#include "vocalith/diarization/SortformerModels.hpp"

namespace vocalith {

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  const std::vector<float> audio = converted(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  const bool streamed = !featureBuffer_.empty() || !stream_->audioBuffer().empty() || diarizerChunkIndex_ != 0;
  bool keep = true;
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
  const std::int64_t realFrames = (total + samplesPerFrame - 1) / samplesPerFrame;
  const std::int64_t chunkCount = (realFrames + config_.chunkLen - 1) / config_.chunkLen;
  SortformerFeatureLoader loader(config_, audio);
  if (realFrames > 0) loader.padWithSilence((chunkCount * config_.chunkLen + config_.chunkRightContext) * sub);

  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t chunksRun = 0;
  while (std::optional<SortformerFeatureLoader::Chunk> chunk = loader.next()) {
    const StreamingUpdateResult update =
        step(chunk->features, chunk->length, (chunk->leftOffset + sub / 2) / sub, (chunk->rightOffset + sub - 1) / sub);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
    tentative = update.tentative;
    ++diarizerChunkIndex_;
    ++chunksRun;
    if (progressCallback) {
      progressCallback(std::min(total, diarizerChunkIndex_ * config_.chunkLen * sub * config_.melStride), total,
                       chunksRun);
    }
  }
  // Only frames of real audio reach the timeline.
  const auto n = static_cast<std::size_t>(config_.numSpeakers);
  const auto realValues = static_cast<std::size_t>(realFrames) * n;
  if (confirmed.size() > realValues) confirmed.resize(realValues);
  tentative.resize(std::min(tentative.size(), realValues - std::min(realValues, confirmed.size())));

  numFramesProcessed_ = static_cast<std::int64_t>((confirmed.size() + tentative.size()) / n);
  if (config_.debugMode) {
    std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
              << ", totalProbs=" << confirmed.size() + tentative.size() << ", totalFrames=" << numFramesProcessed_
              << std::endl;
  }
  timeline_->loadPredictions(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteFile(const std::filesystem::path& file,
                                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                                          bool finalizeOnCompletion,
                                                                          const ProgressCallback& progressCallback) {
  const AudioConverter converter(static_cast<double>(config_.sampleRate), false);
  const std::vector<float> audio = converter.resampleAudioFile(file);
  return processComplete(audio, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
  const std::string desc = name ? "named '" + *name + "'" : "(no name)";
  if (audio.empty()) {
    logger_.warning("Failed to enroll speaker " + desc + " because no speech detected");
    return nullptr;
  }
  const std::vector<float> samples = converted(audio, sourceSampleRate);
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  if (timeline_->hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  timeline_->reset(true);
  std::set<std::int64_t> known;
  for (const auto& [slot, speaker] : timeline_->speakers()) known.insert(slot);

  // The streaming state stays: the enrolment audio enters the queue and the cache like streamed audio.
  clearAudio();
  intake(samples);
  const auto finish = [&] {
    timeline_->reset([&](const DiarizerSpeaker& speaker) { return known.count(speaker.index()) > 0; });
    clearAudio();
    numFramesProcessed_ = 0;
  };

  std::optional<DiarizerChunkResult> result = runAvailableChunks();
  if (!result) {
    logger_.warning(fmt::format(
        "Failed to enroll speaker {}: not enough audio was provided. Please provide at least {:.2f} seconds of speech.",
        desc, config_.frameDurationSeconds() * static_cast<float>(config_.chunkLen + config_.chunkRightContext)));
    // The samples must not become the start of the next stream.
    finish();
    return nullptr;
  }
  while (result) {
    numFramesProcessed_ += result->finalizedFrameCount();
    timeline_->addChunk(*result);
    result = runAvailableChunks();
  }

  std::shared_ptr<DiarizerSpeaker> best;
  std::int64_t bestCount = 0;
  for (const auto& [slot, speaker] : timeline_->speakers()) {
    const std::int64_t count = speaker->speechFrameCount();
    if (!best || count > bestCount) {
      best = speaker;
      bestCount = count;
    }
  }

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
        finish();
        return nullptr;
      }
      logger_.warning(fmt::format("Newly-enrolled speaker {} will overwrite the old one named {} at index {}", desc,
                                  *old, best->index()));
    }
    best->setName(name);
    known.insert(best->index());
    enrolled = best;
  }
  finish();
  logger_.info(fmt::format("Enrolled speaker {} with {} samples ({:.1f}s), spkcache={}, fifo={}", desc, samples.size(),
                           static_cast<float>(samples.size()) / static_cast<float>(config_.sampleRate),
                           state_.spkcacheLength, state_.fifoLength));
  return enrolled;
}

}  // namespace vocalith
