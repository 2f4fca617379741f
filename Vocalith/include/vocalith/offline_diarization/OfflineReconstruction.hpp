// The last stage of the offline diarizer: from the per-window segmentation
// and the cluster of every local speaker to timed speaker segments on a
// global frame grid (speaker count per frame, the clusters with the most
// evidence active, open segments per cluster), then gap merging, minimum
// durations and, when asked, non-overlapping segments; and the speaker
// database (mean embedding per speaker id).
//
// Thread safety: a value built per run; calls share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vocalith/diarization/TimedSpeakerSegment.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerConfig.hpp"
#include "vocalith/offline_diarization/OfflineRecords.hpp"

namespace vocalith {

class OfflineReconstruction {
 public:
  // The open segment of one cluster.
  struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    std::int64_t frameCount = 0;
  };

  explicit OfflineReconstruction(OfflineDiarizerConfig config);

  // assignments: per chunk, per local speaker slot, the global cluster or a
  // negative value; a chunk without a row has none. Segments in start order.
  std::vector<TimedSpeakerSegment> reconstruct(const SegmentationOutput& segmentation,
                                               const std::vector<std::vector<std::int64_t>>& assignments,
                                               const std::vector<std::vector<double>>& centroids) const;
  // The element-wise mean embedding of every speaker id.
  static std::map<std::string, std::vector<float>> speakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

  // Consecutive segments (in start order) of one speaker at most `gap` apart become one.
  static std::vector<TimedSpeakerSegment> mergeGaps(std::vector<TimedSpeakerSegment> segments, double gap);
  // Drops segments below the minimum duration, then the exclusive pass when configured.
  std::vector<TimedSpeakerSegment> postProcess(std::vector<TimedSpeakerSegment> segments) const;
  // Trims each segment to start after the previous kept one ends.
  std::vector<TimedSpeakerSegment> makeExclusive(const std::vector<TimedSpeakerSegment>& segments) const;

  const AppLogger& logger() const { return logger_; }

 private:
  OfflineDiarizerConfig config_;
  AppLogger logger_;
};

}  // namespace vocalith
