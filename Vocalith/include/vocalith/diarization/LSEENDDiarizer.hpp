// The streaming speaker diarizer built on the LS-EEND model (see Diarizer
// for what every engine provides). It owns an engine once a model is loaded,
// a streaming session for the current stream, a mel front end of its own for
// its sessions, the audio not yet processed and the timeline. Answered
// frames go to the timeline as finalized rows, the preview of frames taken
// in but not yet answered as tentative rows. An enrolment runs its audio
// through the session and hides those frames: the first frame answered after
// it becomes the timeline's frame 0 (the visible start offset). That offset
// returns to 0 whenever the session it refers to is dropped.
//
// Thread safety: one lock held for the whole of every public operation
// (computeUnits() is read without it; initialize(variant) loads without it
// and takes it to install). Lock order: this lock, the timeline's, a
// speaker's; model steps take the engine's lock for each step inside.
// The run interface is StreamingDiarizer's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/ModelConfiguration.hpp"
#include "vocalith/diarization/DiarizerTimelineConfig.hpp"
#include "vocalith/diarization/LSEENDInferenceHelper.hpp"
#include "vocalith/diarization/LSEENDStreamingSession.hpp"
#include "vocalith/diarization/StreamingDiarizer.hpp"

namespace vocalith {

class LSEENDDiarizer final : public StreamingDiarizer {
 public:
  // One slot of 0.1 s frames with these settings until a model is installed.
  LSEENDDiarizer(mlrt::ComputeUnits computeUnits, float onsetThreshold, float offsetThreshold,
                 std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
                 std::int64_t minFramesOff, std::optional<std::int64_t> maxStoredFrames);
  explicit LSEENDDiarizer(mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all,
                          const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig(1, 0.1f));

  // Finds or downloads the variant (default models folder), loads it and installs it.
  void initialize(ModelNames::LSEEND::Variant variant);
  void initialize(std::shared_ptr<LSEENDInferenceHelper> engine);

  mlrt::ComputeUnits computeUnits() const { return computeUnits_; }
  DiarizerTimelineConfig timelineConfig() const;
  std::optional<double> streamingLatencySeconds() const;
  std::optional<std::int64_t> decodeMaxSpeakers() const;
  // Pushes what is pending, finalizes the session and the timeline, and drops
  // the session; the last chunk handed to the timeline, none without one.
  std::optional<DiarizerChunkResult> finalizeSession();

  std::optional<std::int64_t> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<std::int64_t> numSpeakers() const override;

  void reset() override;
  void cleanup() override;
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> name,
                                                 bool overwritingAssignedSpeakerName) override;

  // The frame of the current session that the timeline counts as its frame 0.
  std::int64_t visibleStartFrameOffset() const;

 private:
  bool hasModel() const override { return engine_ != nullptr; }
  void requireModel() const override;
  std::optional<std::int64_t> modelSampleRate() const override;
  void bufferAudio(std::span<const float> samples) override;
  std::optional<DiarizerChunkResult> runBufferedAudio() override;
  std::shared_ptr<DiarizerTimeline> runRecording(std::vector<float> samples,
                                                 std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                 const ProgressCallback& progressCallback) override;

  void install(std::shared_ptr<LSEENDInferenceHelper> engine);
  std::unique_ptr<LSEENDStreamingSession> newSession() const;
  void dropSession();
  DiarizerChunkResult chunkOf(const LSEENDStreamingUpdate& update, bool withPreview) const;

  const mlrt::ComputeUnits computeUnits_;
  std::shared_ptr<LSEENDInferenceHelper> engine_;
  std::unique_ptr<LSEENDStreamingSession> session_;
  std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
  DiarizerTimelineConfig timelineConfig_;
  std::int64_t visibleStartFrameOffset_ = 0;
  std::vector<float> pendingAudio_;
};

}  // namespace vocalith
