// The result of one whole diarization, and the outcome of checking a
// recording before one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vocalith/diarization/PipelineTimings.hpp"
#include "vocalith/diarization/TimedSpeakerSegment.hpp"

namespace vocalith {

class DiarizationResult {
 public:
  using SpeakerDatabase = std::map<std::string, std::vector<float>>;

  explicit DiarizationResult(std::vector<TimedSpeakerSegment> segments,
                             std::optional<SpeakerDatabase> speakerDatabase = std::nullopt,
                             std::optional<PipelineTimings> timings = std::nullopt)
      : segments_(std::move(segments)), speakerDatabase_(std::move(speakerDatabase)), timings_(std::move(timings)) {}

  // Every segment found, chunk by chunk.
  const std::vector<TimedSpeakerSegment>& segments() const { return segments_; }
  // Every known speaker's current embedding by id; debug mode only.
  const std::optional<SpeakerDatabase>& speakerDatabase() const { return speakerDatabase_; }
  // Debug mode only.
  const std::optional<PipelineTimings>& timings() const { return timings_; }

 private:
  std::vector<TimedSpeakerSegment> segments_;
  std::optional<SpeakerDatabase> speakerDatabase_;
  std::optional<PipelineTimings> timings_;
};

struct AudioValidationResult {
  bool isValid = true;              // no issue was found
  float durationSeconds = 0;        // sample count ÷ 16000
  std::vector<std::string> issues;  // in the order of the checks
};

// The locations of the diarizer's two compiled models, for callers that keep
// them together; the diarizer itself does not read it.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

}  // namespace vocalith
