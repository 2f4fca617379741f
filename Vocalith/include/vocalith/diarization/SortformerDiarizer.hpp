// The streaming speaker diarizer built on the Sortformer model (see Diarizer
// for what every engine provides). Audio (16 kHz mono, resampled when the
// caller gives another rate) is buffered and turned into log-mel features as
// it arrives; whenever the features cover a whole chunk plus its right
// context, the chunk is cut with its left context and run through the main
// model with the speaker cache and the queue of recent frame embeddings; the
// state updater keeps that memory bounded; the chunk's own frames go to the
// timeline as finalized rows and its right-context frames as tentative rows.
// Up to four speakers, one per output slot. A whole recording can be
// diarized in one call, and a named speaker enrolled from a sample of their
// voice, which seeds the speaker cache.
//
// The streaming features continue the whole-recording frame grid, so a
// recording fed in any pieces gives the features of the whole-recording
// loader. With the default preset the first chunk (6 finalized frames from
// frame 0 and 7 tentative ones) needs 16680 samples (103 · 160 + 200), after
// which the feature buffer keeps 64 mel frames with the next chunk's start
// at 8. finalizeStream() pads with zeros only for pending frames (a stream
// with nothing pending gets no padding) and then starts the audio afresh.
// A whole recording's last partial chunk is run on features padded with
// silence; only frames of real audio (⌈samples / 1280⌉) reach the timeline.
//
// Thread safety: one lock guards the whole object; every operation but
// config(), targetSampleRate(), modelFrameHz() and numSpeakers() holds it
// for its whole course, model calls, conversions and whole-recording runs
// included. Lock order: this lock, then the timeline's, then a speaker's.
// Model loading runs before the lock is taken; the progress callback runs
// on the caller's thread with the lock held. The run interface is
// StreamingDiarizer's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vocalith/diarization/DiarizerTimelineConfig.hpp"
#include "vocalith/diarization/SortformerStateUpdater.hpp"
#include "vocalith/diarization/SortformerStreamingState.hpp"
#include "vocalith/diarization/StreamingDiarizer.hpp"
#include "vocalith/foundation/SortformerConfig.hpp"

namespace vocalith {

class SortformerModels;
namespace sortformer {
class StreamFeatures;
}

class SortformerDiarizer final : public StreamingDiarizer {
 public:
  explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::defaultPreset(),
                              const DiarizerTimelineConfig& timelineConfig = {});
  ~SortformerDiarizer() override;

  // Compiles and loads a model package, then installs it.
  void initialize(const std::filesystem::path& mainModelPath);
  // Installs a store the caller loaded.
  void initialize(std::shared_ptr<SortformerModels> models);

  const SortformerConfig& config() const { return config_; }
  SortformerStreamingState state() const;
  // Confirms the remaining tentative frames at the end of a stream (at most
  // chunkLen of them) and finalizes the timeline; the last chunk handed to
  // the timeline, none when there was none.
  std::optional<DiarizerChunkResult> finalizeStream();

  std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
  std::optional<double> modelFrameHz() const override {
    return 1.0 / static_cast<double>(config_.frameDurationSeconds());
  }
  std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }

  void reset() override;
  void cleanup() override;
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> name,
                                                 bool overwritingAssignedSpeakerName) override;

  // What the buffers hold (for tests and tools): samples not yet dropped,
  // mel frames not yet consumed, the next chunk's start among them.
  std::int64_t bufferedSamples() const;
  std::int64_t bufferedFeatureFrames() const;
  std::vector<float> bufferedFeatures() const;
  std::int64_t nextChunkStart() const;

 private:
  struct Chunk;

  bool hasModel() const override { return models_ != nullptr; }
  void requireModel() const override;
  std::optional<std::int64_t> modelSampleRate() const override { return config_.sampleRate; }
  void bufferAudio(std::span<const float> samples) override { intake(samples); }
  std::optional<DiarizerChunkResult> runBufferedAudio() override { return runAvailableChunks(); }
  std::shared_ptr<DiarizerTimeline> runRecording(std::vector<float> samples,
                                                 std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                 const ProgressCallback& progressCallback) override;

  void install(std::shared_ptr<SortformerModels> models);
  void resetBuffers(bool keepingSpeakers);
  void clearAudio();
  void intake(std::span<const float> samples);
  std::optional<Chunk> cutChunk();
  void dropConsumed(std::int64_t frames);
  // One model call and the state update after it.
  StreamingUpdateResult step(std::span<const float> features, std::int64_t length, std::int64_t leftContext,
                             std::int64_t rightContext);
  // Called whenever the state changes other than by frames joining the end of the queue.
  void renewStateVersion();
  std::optional<DiarizerChunkResult> runAvailableChunks();
  std::int64_t paddingFor(std::int64_t target) const;

  SortformerStreamingState state_;
  std::int64_t realSamplesReceived_ = 0;
  SortformerConfig config_;
  SortformerStateUpdater stateUpdater_;
  std::shared_ptr<SortformerModels> models_;
  std::unique_ptr<sortformer::StreamFeatures> stream_;
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::int64_t diarizerChunkIndex_ = 0;
  // Numbers the contents of state_'s cache and queue for the store, which
  // then writes only what it does not hold yet.
  std::uint64_t stateVersion_ = 0;
};

}  // namespace vocalith
