// What the streaming diarizers share (see Diarizer): the lock, the timeline,
// the count of finalized frames and the logger, and the run interface built
// on them. Audio is converted to the model's rate and buffered; a run hands
// what the model makes of the buffer to the timeline as one chunk; whole
// recordings and files go to the engine's own whole-recording run. Each
// engine supplies its model's part through the private hooks below, which
// are called with the lock held.
//
// Thread safety: one lock held for the whole of every operation here,
// conversions and model runs included. Lock order: this lock, the
// timeline's, a speaker's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vocalith/diarization/Diarizer.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class StreamingDiarizer : public Diarizer {
 public:
  bool isAvailable() const final;
  std::int64_t numFramesProcessed() const final;
  std::shared_ptr<DiarizerTimeline> timeline() const final;

  // Appends samples without conversion; no model runs.
  void addAudio(std::span<const float> samples);
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) final;
  std::optional<DiarizerTimelineUpdate> process() final;
  std::optional<DiarizerTimelineUpdate> processSamples(std::span<const float> samples,
                                                       std::optional<double> sourceSampleRate) final;
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) final;
  std::shared_ptr<DiarizerTimeline> processCompleteFile(const std::filesystem::path& file,
                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                        bool finalizeOnCompletion,
                                                        const ProgressCallback& progressCallback) final;

 protected:
  StreamingDiarizer(std::string_view logCategory, std::shared_ptr<DiarizerTimeline> timeline);

  // The samples at the model's rate: themselves, else their converted copy in `storage`.
  std::span<const float> atModelRate(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                     std::vector<float>& storage) const;
  // Counts the chunk's finalized frames and hands it to the timeline (counted
  // first: a chunk the timeline refuses leaves the count advanced).
  DiarizerTimelineUpdate handOver(const DiarizerChunkResult& chunk);

  mutable std::mutex lock_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  std::int64_t numFramesProcessed_ = 0;
  AppLogger logger_;

 private:
  virtual bool hasModel() const = 0;
  // Throws the engine's not-initialised error when no model is loaded.
  virtual void requireModel() const = 0;
  // The rate audio is converted to; none: audio is taken as it comes.
  virtual std::optional<std::int64_t> modelSampleRate() const = 0;
  virtual void bufferAudio(std::span<const float> samples) = 0;
  // Runs the model over the buffered audio as far as it allows; the frames
  // it gives for the timeline, none when it gave none.
  virtual std::optional<DiarizerChunkResult> runBufferedAudio() = 0;
  // Diarizes a whole recording at the model's rate (Diarizer::processComplete).
  virtual std::shared_ptr<DiarizerTimeline> runRecording(std::vector<float> samples,
                                                         std::optional<bool> keepingEnrolledSpeakers,
                                                         bool finalizeOnCompletion,
                                                         const ProgressCallback& progressCallback) = 0;

  std::optional<DiarizerTimelineUpdate> processLocked();
};

}  // namespace vocalith
