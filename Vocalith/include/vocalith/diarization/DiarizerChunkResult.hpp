// What a streaming diarizer hands its timeline per chunk, and what the
// timeline answers. Prediction matrices are flat row-major lists: frame f,
// slot s at f × numSpeakers + s.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vocalith/diarization/DiarizerSegment.hpp"

namespace vocalith {

class DiarizerChunkResult {
 public:
  // Note the order: the start frame first, then each matrix with its row count.
  DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                      std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions = {},
                      std::int64_t tentativeFrameCount = 0)
      : finalizedPredictions_(std::move(finalizedPredictions)),
        finalizedFrameCount_(finalizedFrameCount),
        startFrame_(startFrame),
        tentativePredictions_(std::move(tentativePredictions)),
        tentativeFrameCount_(tentativeFrameCount) {}

  // Rows that will not change any more.
  const std::vector<float>& finalizedPredictions() const { return finalizedPredictions_; }
  std::int64_t finalizedFrameCount() const { return finalizedFrameCount_; }
  // Absolute frame of the first finalized row.
  std::int64_t startFrame() const { return startFrame_; }
  // Rows that follow, which a later chunk replaces.
  const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
  std::int64_t tentativeFrameCount() const { return tentativeFrameCount_; }

  std::int64_t finalizedEndFrame() const { return startFrame_ + finalizedFrameCount_; }
  // The value of a row counted from the chunk's first; 0 past the rows or the slots.
  float finalizedProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return lookUp(finalizedPredictions_, finalizedFrameCount_, speaker, frame, numSpeakers);
  }
  float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return lookUp(tentativePredictions_, tentativeFrameCount_, speaker, frame, numSpeakers);
  }

 private:
  static float lookUp(const std::vector<float>& values, std::int64_t rows, std::int64_t speaker, std::int64_t frame,
                      std::int64_t numSpeakers) {
    if (frame >= rows || speaker >= numSpeakers) return 0;
    const auto at = static_cast<std::size_t>(frame * numSpeakers + speaker);
    return at < values.size() ? values[at] : 0.0f;
  }

  std::vector<float> finalizedPredictions_;
  std::int64_t finalizedFrameCount_;
  std::int64_t startFrame_;
  std::vector<float> tentativePredictions_;
  std::int64_t tentativeFrameCount_;
};

class DiarizerTimelineUpdate {
 public:
  DiarizerTimelineUpdate(std::vector<DiarizerSegment> finalizedSegments, std::vector<DiarizerSegment> tentativeSegments,
                         DiarizerChunkResult chunkResult)
      : finalizedSegments_(std::move(finalizedSegments)),
        tentativeSegments_(std::move(tentativeSegments)),
        chunkResult_(std::move(chunkResult)) {}

  // The segments this chunk added to the speakers' finalized lists.
  const std::vector<DiarizerSegment>& finalizedSegments() const { return finalizedSegments_; }
  // Every segment now in a tentative list; they replace those of the previous update.
  const std::vector<DiarizerSegment>& tentativeSegments() const { return tentativeSegments_; }
  const DiarizerChunkResult& chunkResult() const { return chunkResult_; }

 private:
  std::vector<DiarizerSegment> finalizedSegments_;
  std::vector<DiarizerSegment> tentativeSegments_;
  DiarizerChunkResult chunkResult_;
};

}  // namespace vocalith
