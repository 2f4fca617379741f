// The second clustering stage of the offline diarizer: variational Bayes
// clustering of the PLDA features, started from the agglomerative labels.
// It never changes the number of clusters; when resolved speaker-count
// bounds are not met, the bounds step re-clusters the embeddings with
// k-means to the nearest bound.
//
// Thread safety: a value built per run; calls share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Signposter.hpp"
#include "vocalith/offline_diarization/KMeansClustering.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerConfig.hpp"
#include "vocalith/offline_diarization/OfflineRecords.hpp"

namespace vocalith {

class VBxClustering {
 public:
  // psi: the PLDA between-class variances, one per feature dimension (all
  // that is read of the PLDA transform).
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi);

  struct IterationResult {
    std::vector<double> gamma;  // N × K, row-major
    std::vector<double> pi;
    std::vector<double> elbos;
  };

  // The entry point: VBx, then k-means to the nearest bound when the count is outside them.
  VBxOutput clusterWithBounds(const std::vector<std::vector<double>>& features,
                              const std::vector<std::vector<double>>& embeddings,
                              const std::vector<std::int64_t>& labels,
                              const std::optional<SpeakerCountConstraints::Resolved>& constraints) const;
  // The driver; never throws (a failing core falls back to the warm start).
  VBxOutput cluster(const std::vector<std::vector<double>>& features, const std::vector<std::int64_t>& labels) const;
  // The core: x is N × D row-major, gammaStart N × K. Throws ASRError
  // processingFailed when N, K or D does not fit 32 bits.
  static IterationResult iterate(const std::vector<double>& x, std::int64_t n, std::int64_t d,
                                 const std::vector<double>& psi, std::vector<double> gammaStart, std::int64_t k,
                                 std::int64_t maxIterations, double tolerance, double fa, double fb, double smoothing);

  const AppLogger& logger() const { return logger_; }

 private:
  OfflineDiarizerConfig config_;
  std::vector<double> psi_;
  AppLogger logger_;
  Signposter signposter_;
};

}  // namespace vocalith
