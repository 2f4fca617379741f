// The first clustering stage of the offline diarizer: centroid-linkage
// agglomerative clustering of the speaker embeddings, cut at the distance
// between two unit vectors whose cosine similarity is the threshold. Its
// labels (0, 1, … in order of first occurrence) are VBx's warm start.
//
// Thread safety: reentrant; no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Signposter.hpp"

namespace vocalith {

// Builds the centroid-linkage tree of n points of d doubles (row-major) into
// `output`: n − 1 rows of (smaller id, larger id, centroid distance, size),
// in merge order (inversions kept); node n + r is made by row r. Status: 0
// success (and at once for n ≤ 1), 1 a null pointer or d = 0, 2 n or d ≥ 2^31,
// 3 a capacity below 4·(n − 1), 4 memory exhausted, 5 a NaN distance or
// another standard exception, 255 anything else. Never throws; all working
// storage is released on every exit.
std::int32_t centroidLinkageCluster(const double* points, std::size_t n, std::size_t d, double* output,
                                    std::size_t capacity) noexcept;

class AHCClustering {
 public:
  AHCClustering();

  // One label per embedding. A failure of the routine is logged ("fastcluster
  // failed with status N") and answered with labels 0 … N − 1. The threshold
  // is read as a cosine similarity clamped to [−1, 1]; NaN puts everything
  // in one cluster.
  std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddings, double threshold) const;

  const AppLogger& logger() const { return logger_; }

 private:
  AppLogger logger_;
  Signposter signposter_;
};

}  // namespace vocalith
