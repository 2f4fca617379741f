/*
 * Groups embedding vectors by the direction they point in. Each vector is scaled to unit length,
 * the linkage routine builds a merge tree over the scaled copies, and a walk down from the root
 * cuts that tree at a height worked out from the cosine threshold. Labels come back in input
 * order. If the linkage reports a failure, the vectors are left as one cluster each and the error
 * is only logged.
 */
#include "vocalith/offline_diarization/AHCClustering.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

AHCClustering::AHCClustering()
    : logger_(LogCategory::ahcClustering), signposter_("com.vocalith.diarization", Signposter::pointsOfInterest) {}

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                                 double threshold) const {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  // The first vector sets the length, so the others must hold at least d elements.
  const std::size_t d = embeddings.front().size();
  if (d == 0) return std::vector<std::int64_t>(n, 0);
  if (n == 1) return {0};
  auto interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");

  std::vector<double> points(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& e = embeddings[i];
    double s = 0;
    for (std::size_t k = 0; k < d; ++k) s += e[k] * e[k];
    // A zero vector stays at the origin. A NaN or infinite element turns into NaN here (infinity
    // times a scale of 0), which makes the linkage return a non-zero status.
    const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
    for (std::size_t k = 0; k < d; ++k) points[i * d + k] = e[k] * scale;
  }
  std::vector<double> linkage(4 * (n - 1), 0.0);
  const std::int32_t status = centroidLinkageCluster(points.data(), n, d, linkage.data(), linkage.size());
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    std::vector<std::int64_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i);
    return labels;
  }

  // The threshold is a cosine similarity; the cut is the distance between
  // two unit vectors that similar.
  double cut = std::numeric_limits<double>::infinity();
  if (!std::isnan(threshold)) {
    if (std::fabs(threshold) > 1) {
      logger_.debug("Clustering threshold " + shortest(threshold) + " outside cosine range; clamping to [-1, 1]");
    }
    // A threshold of 0.6 cuts at sqrt(2 - 1.2), about 0.894; 1 or more cuts at 0, and -1 or less
    // at 2. NaN leaves the cut infinite, which gives a single cluster.
    cut = threshold < 1 ? std::sqrt(std::max(0.0, 2 - 2 * std::max(threshold, -1.0))) : 0.0;
  }

  // Ids below n are input vectors and id n + r is the merge in row r, so the root is 2n - 2.
  const std::size_t nodes = 2 * n - 1;
  std::vector<std::int64_t> labels(n, -1);
  std::vector<std::size_t> stack{nodes - 1};
  std::int64_t next = 0;
  const auto childOf = [&](std::size_t node, int side) {
    return static_cast<std::size_t>(linkage[4 * (node - n) + static_cast<std::size_t>(side)]);
  };
  std::vector<std::size_t> below;
  while (!stack.empty()) {
    const std::size_t id = stack.back();
    stack.pop_back();
    if (id < n) {
      if (labels[id] < 0) labels[id] = next++;
      continue;
    }
    const double height = linkage[4 * (id - n) + 2];
    if (height <= cut) {
      // Its whole subtree is one cluster, whatever heights lie below.
      below.assign(1, id);
      while (!below.empty()) {
        const std::size_t x = below.back();
        below.pop_back();
        if (x < n) {
          labels[x] = next;
        } else {
          below.push_back(childOf(x, 0));
          below.push_back(childOf(x, 1));
        }
      }
      ++next;
    } else {
      stack.push_back(childOf(id, 0));
      stack.push_back(childOf(id, 1));
    }
  }
  for (std::int64_t& label : labels) {
    if (label < 0) label = next++;
  }
  // The walk numbers clusters in tree order. This pass renumbers them by first appearance: 2, 0,
  // 2, 1 becomes 0, 1, 0, 2.
  std::map<std::int64_t, std::int64_t> renumbered;
  for (std::int64_t& label : labels) {
    const auto [it, added] = renumbered.emplace(label, static_cast<std::int64_t>(renumbered.size()));
    label = it->second;
  }
  return labels;
}

}  // namespace vocalith
