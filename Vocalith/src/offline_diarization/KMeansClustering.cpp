/*
 * Runs seeded k-means over unit-length copies of the vectors and, separately, turns optional
 * speaker counts into a consistent range. A k-means run draws its starting centroids from the
 * input, then alternates between labelling each vector by its nearest centroid and recomputing the
 * means, until the labels repeat or the iteration limit is reached. One generator supplies both
 * the starting draw and the replacements for empty clusters, so the order of draws is part of what
 * a fixed seed reproduces.
 */
#include "vocalith/offline_diarization/KMeansClustering.hpp"

#include <sys/random.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/foundation/Signposter.hpp"

namespace vocalith {
namespace {

// Built on first use, as are the two below, so it does not depend on the order in which globals
// are initialised.
const AppLogger& kMeansLogger() {
  static const AppLogger logger(LogCategory::kMeansClustering);
  return logger;
}

const Signposter& kMeansSignposter() {
  static const Signposter signposter("com.vocalith.diarization", Signposter::pointsOfInterest);
  return signposter;
}

const AppLogger& constraintsLogger() {
  static const AppLogger logger(LogCategory::speakerCountConstraints);
  return logger;
}

std::uint64_t secureSeed() {
  std::uint64_t seed = 0;
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than asked for, so the loop continues from where the last
    // one stopped.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::memcpy(&seed, bytes, sizeof seed);
  return seed;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  // The largest finite value still beats the infinite starting value of the nearest-centroid
  // search.
  if (a.size() != b.size()) return std::numeric_limits<double>::max();
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace

std::uint64_t KMeansClustering::SeededGenerator::next() {
  // The arithmetic wraps modulo 2^64, as unsigned types do.
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  return state_;
}

// Gives an unbiased number in [0, n) as the high half of the 128-bit product r * n. Low halves
// below 2^64 mod n are redrawn, because they would make some results more likely; for n = 3 that
// is only a low half of 0. The remainder is computed only when the low half is below n, which
// avoids most divisions.
std::uint64_t KMeansClustering::SeededGenerator::draw(std::uint64_t n) {
  std::uint64_t r = next();
  unsigned __int128 product = static_cast<unsigned __int128>(r) * n;
  if (static_cast<std::uint64_t>(product) < n) {
    const std::uint64_t t = (0 - n) % n;
    while (static_cast<std::uint64_t>(product) < t) {
      r = next();
      product = static_cast<unsigned __int128>(r) * n;
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

KMeansClustering::Result KMeansClustering::cluster(const std::vector<std::vector<double>>& embeddings, std::int64_t k,
                                                   std::uint64_t maxIterations, std::optional<std::uint64_t> seed) {
  const auto interval = kMeansSignposter().beginInterval("KMeans Clustering");
  const auto n = static_cast<std::int64_t>(embeddings.size());
  if (n == 0) return {};
  if (embeddings.front().empty() || std::min(n, k) <= 0) return {std::vector<std::int64_t>(embeddings.size(), 0), {}};
  // With at least as many clusters as vectors, each vector is its own cluster. The centroids are
  // then the vectors as given, not scaled to unit length.
  if (k >= n) {
    Result all;
    all.labels.resize(embeddings.size());
    std::iota(all.labels.begin(), all.labels.end(), 0);
    all.centroids = embeddings;
    return all;
  }

  SeededGenerator generator(seed ? *seed : secureSeed());
  std::vector<std::vector<double>> unit = embeddings;
  for (std::vector<double>& v : unit) {
    const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
    // Vectors of almost no length are left as they are, since dividing by the norm would blow up
    // noise or divide by zero.
    if (norm > 1e-10) {
      for (double& x : v) x /= norm;
    }
  }
  std::vector<std::size_t> order(embeddings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A shuffle, so the first k entries are distinct indices. Equal vectors can still yield equal
  // centroids.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    const auto j = static_cast<std::size_t>(generator.draw(order.size() - i));
    std::swap(order[i], order[i + j]);
  }
  std::vector<std::vector<double>> centroids;
  for (std::int64_t c = 0; c < k; ++c) centroids.push_back(unit[order[static_cast<std::size_t>(c)]]);

  std::vector<std::int64_t> previous(embeddings.size(), 0);
  if (maxIterations == 0) return {previous, centroids};
  for (std::uint64_t i = 0;; ++i) {
    std::vector<std::int64_t> labels(embeddings.size(), 0);
    for (std::size_t v = 0; v < unit.size(); ++v) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < centroids.size(); ++c) {
        const double dist = squaredDistance(unit[v], centroids[c]);
        // The strict comparison gives ties to the lower cluster index.
        if (dist < best) {
          best = dist;
          labels[v] = static_cast<std::int64_t>(c);
        }
      }
    }
    if (labels == previous) return {labels, centroids};
    const std::size_t dims = unit.front().size();
    for (std::int64_t c = 0; c < k; ++c) {
      std::vector<double> sum(dims, 0.0);
      std::size_t count = 0;
      for (std::size_t v = 0; v < unit.size(); ++v) {
        if (labels[v] != c) continue;
        for (std::size_t x = 0; x < dims; ++x) sum[x] += unit[v][x];
        ++count;
      }
      // An empty cluster has no mean, so it restarts at a randomly drawn input vector.
      if (count == 0) {
        centroids[static_cast<std::size_t>(c)] = unit[static_cast<std::size_t>(generator.draw(unit.size()))];
        continue;
      }
      const double scale = 1.0 / static_cast<double>(count);
      for (double& x : sum) x *= scale;
      centroids[static_cast<std::size_t>(c)] = std::move(sum);
    }
    if (i >= 81) kMeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
    // The centroids were just recomputed from these labels, so the two match when the limit ends
    // the run.
    if (i + 1 == maxIterations) return {labels, centroids};
    previous = std::move(labels);
  }
}

// An exact count overrides both bounds, and each bound is clamped to 1..count. If they cross, the
// maximum wins: count 5, minimum 4 and maximum 2 give 2 for both. A count of 0 still resolves to
// 1.
SpeakerCountConstraints::Resolved SpeakerCountConstraints::resolve(std::int64_t count,
                                                                   std::optional<std::int64_t> numSpeakers,
                                                                   std::optional<std::int64_t> minSpeakers,
                                                                   std::optional<std::int64_t> maxSpeakers) {
  std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : count;
  upper = std::max<std::int64_t>(std::min(upper, count), 1);
  std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
  lower = std::max<std::int64_t>(std::min(lower, count), 1);
  if (upper < lower) {
    constraintsLogger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                                "); clamping minSpeakers to " + std::to_string(upper));
    lower = upper;
  }
  Resolved r;
  // Equal bounds amount to an exact count. When they differ, numSpeakers is unset, because a set
  // value would have made them equal.
  r.numSpeakers = lower == upper ? std::optional(lower) : numSpeakers;
  r.minSpeakers = lower;
  r.maxSpeakers = upper;
  constraintsLogger().debug(
      "Resolved constraints: numSpeakers=" + (r.numSpeakers ? std::to_string(*r.numSpeakers) : std::string("nil")) +
      ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
  return r;
}

}  // namespace vocalith
