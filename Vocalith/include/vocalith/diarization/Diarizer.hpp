// The interface of the streaming speaker diarizers. A caller feeds audio in
// pieces or as a whole recording, lets the engine run its model, and reads who
// speaks when from the engine's DiarizerTimeline; it can also enrol a named
// speaker from a sample of that speaker's voice, reset the stream and release
// the model.
//
// What every engine provides:
// - isAvailable(): true while a model is loaded (from the engine's
//   initialisation until cleanup()).
// - numFramesProcessed(): finalized model frames handed to the timeline since
//   the last reset point (reset, cleanup, model installation, enrolment);
//   after a whole-recording run, the frames of that recording.
// - targetSampleRate(), modelFrameHz(), numSpeakers(): the model's sample
//   rate, output frames per second and speaker slots (equal to the timeline's
//   numSpeakers once a model is loaded). An engine whose values come from the
//   loaded model answers none while none is loaded; one with configured
//   values always answers them.
// - timeline(): the engine's current timeline. The object may be replaced
//   when a model is installed; callers read it again after initialisation.
// - addAudio(): converts the samples to targetSampleRate when a source rate is
//   given and differs (with the shared AudioConverter) and appends them to the
//   engine's buffer; no model runs. A converter error leaves the buffer as it was.
// - process(): runs the model over the buffered audio as far as it allows,
//   hands the frames to the timeline as one DiarizerChunkResult
//   (DiarizerTimeline::addChunk), adds the finalized row count to
//   numFramesProcessed and returns the timeline's update; none when no frame
//   was produced. Fails without a model (the engine's not-initialised error),
//   with a model error or with DiarizerTimelineError.
// - processSamples(): addAudio then process() in one call.
// - processComplete(): diarizes a whole recording and returns the timeline,
//   which then holds the recording's result. keepingEnrolledSpeakers true
//   keeps the timeline's speakers (names and ids; segments emptied) and the
//   engine's enrolment state, false discards both, none keeps them only when
//   nothing was streamed since the last reset point. finalizeOnCompletion
//   finalizes the timeline at the end. The progress callback (samples
//   processed, total samples, chunks processed) is called during or after the run.
// - processCompleteFile(): reads and converts the file (shared AudioConverter)
//   and continues as processComplete with no source rate.
// - reset(): drops streaming state and buffered audio, zeroes
//   numFramesProcessed and resets the timeline without its speakers; the
//   model stays loaded.
// - cleanup(): releases the model and all streaming state and resets the
//   timeline without its speakers; isAvailable() becomes false. The timeline
//   object itself remains.
// - enrollSpeaker(): learns a speaker from audio of that speaker alone.
//   Without a model it fails with the not-initialised error. When the timeline
//   has segments it logs the warning "Trying to enroll a speaker while
//   timeline has segments; timeline will be reset"; the timeline is reset
//   keeping its speakers and the occupied slots are noted. The audio runs
//   through the model into the timeline; no speech gives a warning beginning
//   "Failed to enroll speaker " and none. The slot with the most speech frames
//   is the enrolled one; when it is named already and
//   overwritingAssignedSpeakerName is false, a warning "Failed to enroll
//   speaker … : diarizer matched existing speaker '…' at index … and
//   overwritingAssignedSpeakerName=false" and none; with true, a warning
//   "Newly-enrolled speaker … will overwrite the old one named …". The speaker
//   gets the name (none clears it), the timeline is reset keeping the noted
//   slots and the new one (DiarizerTimeline::reset with a predicate), the
//   counters return to zero, and the speaker is returned. A speaker is written
//   "named '<name>'" or "(no name)" in these messages.
//
// Thread safety: an engine serialises its calls with one lock held for the
// whole of every call that touches mutable state, so long runs block other
// calls. Inside, it enters the timeline's lock and, through the timeline, one
// speaker's (diarizer, then timeline, then speaker; never the reverse). The
// timeline handed out may be read from any thread at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vocalith/diarization/DiarizerChunkResult.hpp"
#include "vocalith/diarization/DiarizerSpeaker.hpp"
#include "vocalith/diarization/DiarizerTimeline.hpp"

namespace vocalith {

class Diarizer {
 public:
  // Samples processed so far, total samples, chunks processed so far.
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  virtual ~Diarizer() = default;

  virtual bool isAvailable() const = 0;
  virtual std::int64_t numFramesProcessed() const = 0;
  virtual std::optional<std::int64_t> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<std::int64_t> numSpeakers() const = 0;
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // Samples are mono 32-bit floats at sourceSampleRate Hz; none: already at
  // the model's rate.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  virtual std::optional<DiarizerTimelineUpdate> processSamples(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processCompleteFile(const std::filesystem::path& file,
                                                                std::optional<bool> keepingEnrolledSpeakers,
                                                                bool finalizeOnCompletion,
                                                                const ProgressCallback& progressCallback) = 0;
  virtual void reset() = 0;
  virtual void cleanup() = 0;
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> name,
                                                         bool overwritingAssignedSpeakerName) = 0;

 protected:
  Diarizer() = default;
  Diarizer(const Diarizer&) = delete;
  Diarizer& operator=(const Diarizer&) = delete;
};

}  // namespace vocalith
