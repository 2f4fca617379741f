// K-means on unit-length speaker embeddings, used to re-cluster to a speaker
// count bound, and the resolution of the optional speaker counts into a
// consistent pair of bounds.
//
// Thread safety: stateless apart from process-wide loggers and signposter.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vocalith {

struct KMeansClustering {
  // A 64-bit linear congruential generator whose output is its state.
  class SeededGenerator {
   public:
    explicit SeededGenerator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [0, n) for n > 0 (multiply and reject).
    std::uint64_t draw(std::uint64_t n);
    std::uint64_t state() const { return state_; }

   private:
    std::uint64_t state_;
  };

  struct Result {
    std::vector<std::int64_t> labels;
    std::vector<std::vector<double>> centroids;
  };

  // Without a seed, 8 bytes of the system's secure random source seed the run.
  static Result cluster(const std::vector<std::vector<double>>& embeddings, std::int64_t k, std::uint64_t maxIterations,
                        std::optional<std::uint64_t> seed = std::nullopt);
};

struct SpeakerCountConstraints {
  struct Resolved {
    std::optional<std::int64_t> numSpeakers;
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;
    bool operator==(const Resolved&) const = default;
  };
  // Bounds with 1 ≤ min ≤ max ≤ max(1, count); impossible bounds are
  // repaired with a warning.
  static Resolved resolve(std::int64_t count, std::optional<std::int64_t> numSpeakers,
                          std::optional<std::int64_t> minSpeakers, std::optional<std::int64_t> maxSpeakers);
};

}  // namespace vocalith
