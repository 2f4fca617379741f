/*
 * Puts a locked interface around model steps such as bufferAudio, runBufferedAudio and
 * runRecording. Incoming audio is first brought to the model's sample rate, then either buffered
 * and run piece by piece, or handed over whole as one recording. A chunk that comes out of the
 * buffered path is counted and added to the shared timeline. Entry points take lock_ themselves,
 * while processLocked, atModelRate and handOver rely on the caller holding it.
 */
#include "vocalith/diarization/StreamingDiarizer.hpp"

#include "vocalith/audio/AudioConverter.hpp"

namespace vocalith {

StreamingDiarizer::StreamingDiarizer(std::string_view logCategory, std::shared_ptr<DiarizerTimeline> timeline)
    : timeline_(std::move(timeline)), logger_(logCategory) {}

bool StreamingDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return hasModel();
}

std::int64_t StreamingDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> StreamingDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

// The returned span views either samples or storage, so both must outlive its use. storage is left
// untouched when nothing is converted. With a model rate of 16000, a source of 48000 is resampled,
// while 16000, a missing source rate or a missing model rate passes the samples through as they
// are.
std::span<const float> StreamingDiarizer::atModelRate(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::vector<float>& storage) const {
  const std::optional<std::int64_t> rate = modelSampleRate();
  if (!rate || !sourceSampleRate || *sourceSampleRate == static_cast<double>(*rate)) return samples;
  const auto target = static_cast<double>(*rate);
  storage = AudioConverter(target, false).resample(samples, *sourceSampleRate, target);
  return storage;
}

DiarizerTimelineUpdate StreamingDiarizer::handOver(const DiarizerChunkResult& chunk) {
  // Counts finalized frames only, so numFramesProcessed() does not include anything the chunk
  // holds beyond them.
  numFramesProcessed_ += chunk.finalizedFrameCount();
  return timeline_->addChunk(chunk);
}

void StreamingDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  bufferAudio(samples);
}

void StreamingDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  // Declared outside the call because the span from atModelRate may point into it until
  // bufferAudio returns.
  std::vector<float> converted;
  bufferAudio(atModelRate(samples, sourceSampleRate, converted));
}

// Kept apart from process() so that processSamples can run it under a lock it already holds. When
// no chunk comes out, the result is nullopt, and neither the frame count nor the timeline is
// touched here.
std::optional<DiarizerTimelineUpdate> StreamingDiarizer::processLocked() {
  const std::optional<DiarizerChunkResult> chunk = runBufferedAudio();
  if (!chunk) return std::nullopt;
  return handOver(*chunk);
}

std::optional<DiarizerTimelineUpdate> StreamingDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> StreamingDiarizer::processSamples(std::span<const float> samples,
                                                                        std::optional<double> sourceSampleRate) {
  // One lock spans buffering and running, so audio from another thread cannot slip in between.
  std::lock_guard guard(lock_);
  std::vector<float> converted;
  bufferAudio(atModelRate(samples, sourceSampleRate, converted));
  return processLocked();
}

std::shared_ptr<DiarizerTimeline> StreamingDiarizer::processComplete(std::span<const float> samples,
                                                                     std::optional<double> sourceSampleRate,
                                                                     std::optional<bool> keepingEnrolledSpeakers,
                                                                     bool finalizeOnCompletion,
                                                                     const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  std::vector<float> converted;
  const std::span<const float> audio = atModelRate(samples, sourceSampleRate, converted);
  // Samples taken as they came are copied: the run keeps its recording.
  if (converted.empty()) converted.assign(audio.begin(), audio.end());
  return runRecording(std::move(converted), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> StreamingDiarizer::processCompleteFile(const std::filesystem::path& file,
                                                                         std::optional<bool> keepingEnrolledSpeakers,
                                                                         bool finalizeOnCompletion,
                                                                         const ProgressCallback& progressCallback) {
  std::lock_guard guard(lock_);
  const std::optional<std::int64_t> rate = modelSampleRate();
  // Should requireModel() return normally, rate.value() below still throws
  // std::bad_optional_access instead of reading an empty optional.
  if (!rate) requireModel();
  const auto target = static_cast<double>(rate.value());
  std::vector<float> audio = AudioConverter(target, false).resampleAudioFile(file);
  return runRecording(std::move(audio), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

}  // namespace vocalith
