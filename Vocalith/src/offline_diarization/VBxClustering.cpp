/*
 * Refines a given labelling of feature vectors into soft speaker assignments with variational
 * Bayes, and falls back to k-means when the speaker count lies outside requested bounds. The
 * labels become a starting matrix gamma, and the iteration then alternates between estimating
 * speaker models from gamma and gamma from those models until its lower bound settles. Hard labels
 * are the largest entry of each final row. Matrices are flat and row-major: gamma is frames by
 * speakers, alpha and invL are speakers by dimensions.
 */
#include "vocalith/offline_diarization/VBxClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "vocalith/asr/ASRError.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

// Natural logarithm of 2π, used in the Gaussian constant of each frame.
constexpr double kLog2Pi = 1.8378770664093453;

// Without a precision, to_chars gives the shortest text that reads back as the same double, which
// fits easily in 64 characters.
std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// row / Σrow when the sum is positive and finite, else uniform.
void normaliseRow(double* row, std::int64_t k) {
  double sum = 0;
  for (std::int64_t c = 0; c < k; ++c) sum += row[c];
  if (sum > 0 && std::isfinite(sum)) {
    for (std::int64_t c = 0; c < k; ++c) row[c] /= sum;
  } else {
    std::fill(row, row + k, 1.0 / static_cast<double>(k));
  }
}

// Sizes are passed on to BLAS calls that commonly take 32-bit integers, so larger values must be
// refused before they are narrowed.
void checkRange(std::int64_t value, const char* what) {
  if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
    throw ASRError::processingFailed(std::string(what) + " exceeds supported range");
  }
}

VBxOutput emptyOutput() { return {}; }

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
    : config_(std::move(config)),
      psi_(std::move(psi)),
      logger_(LogCategory::vbxClustering),
      signposter_("com.vocalith.diarization", Signposter::pointsOfInterest) {}

// Expects x to hold n * d values, psi at least d and gamma n * k; only the upper and lower range
// of the sizes is checked. gamma is taken by value, updated in place and moved into the result.
// With maxIterations 0 the prepared gamma comes back with uniform pi and no bounds.
VBxClustering::IterationResult VBxClustering::iterate(const std::vector<double>& x, std::int64_t n, std::int64_t d,
                                                      const std::vector<double>& psi, std::vector<double> gamma,
                                                      std::int64_t k, std::int64_t maxIterations, double tolerance,
                                                      double fa, double fb, double smoothing) {
  checkRange(n, "VBx frame count");
  checkRange(k, "VBx speaker count");
  checkRange(d, "VBx feature dimension");
  const auto N = static_cast<std::size_t>(n);
  const auto K = static_cast<std::size_t>(k);
  const auto D = static_cast<std::size_t>(d);

  // Softens hard starting rows with a softmax so that no speaker begins at exactly 0. With
  // smoothing 7, the row {1, 0} becomes about {0.9991, 0.0009}. A negative value skips this step.
  if (smoothing >= 0) {
    std::vector<double> v(K);
    for (std::size_t t = 0; t < N; ++t) {
      double* row = gamma.data() + t * K;
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < K; ++c) m = std::max(m, v[c] = smoothing * row[c]);
      double sum = 0;
      for (std::size_t c = 0; c < K; ++c) sum += v[c] = std::exp(v[c] - m);
      if (sum > 0 && std::isfinite(sum)) {
        for (std::size_t c = 0; c < K; ++c) row[c] = v[c] / sum;
      } else {
        std::fill(row, row + K, 1.0 / static_cast<double>(K));
      }
    }
  }
  for (std::size_t t = 0; t < N; ++t) normaliseRow(gamma.data() + t * K, k);
  std::vector<double> pi(K, 1.0 / static_cast<double>(K));

  std::vector<double> phi(D), rho(N * D), g(N);
  // The floor keeps every variance positive, and so the square root below valid.
  for (std::size_t j = 0; j < D; ++j) phi[j] = std::max(psi[j], 1e-12);
  for (std::size_t t = 0; t < N; ++t) {
    double squares = 0;
    for (std::size_t j = 0; j < D; ++j) {
      const double value = x[t * D + j];
      rho[t * D + j] = value * std::sqrt(phi[j]);
      squares += value * value;
    }
    // Log density of the frame under a standard normal. It is the same for all speakers, so it
    // shifts the likelihood but not the shares in gamma.
    g[t] = -0.5 * (squares + static_cast<double>(D) * kLog2Pi);
  }

  std::vector<double> ns(K), invL(K * D), alpha(K * D), q(K), logp(N * K), lpi(K), e(K), ones(N, 1.0);
  std::vector<double> elbos;
  elbos.reserve(static_cast<std::size_t>(std::max<std::int64_t>(1, maxIterations)));
  const double r = fa / fb;
  double previous = 0;
  for (std::int64_t i = 0; i < maxIterations; ++i) {
    // Multiplying the transposed gamma by ones sums its columns: ns[c] is the number of frames
    // speaker c effectively holds.
    cblas_dgemv(CblasRowMajor, CblasTrans, n, k, 1.0, gamma.data(), k, ones.data(), 1, 0.0, ns.data(), 1);
    for (std::size_t c = 0; c < K; ++c) {
      for (std::size_t j = 0; j < D; ++j) {
        // Posterior variance of a speaker in one dimension. With r 0.5, ns 10 and phi 2 it is 1 /
        // 11; a speaker without frames keeps the prior variance 1.
        const double denominator = 1 + r * ns[c] * phi[j];
        invL[c * D + j] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
      }
    }
    // alpha = r · invL ⊙ (gammaᵀ · rho)
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, k, d, n, 1.0, gamma.data(), k, rho.data(), d, 0.0,
                alpha.data(), d);
    for (std::size_t c = 0; c < K * D; ++c) alpha[c] = r * invL[c] * alpha[c];
    for (std::size_t c = 0; c < K; ++c) {
      double sum = 0;
      for (std::size_t j = 0; j < D; ++j) {
        const double a = alpha[c * D + j];
        // Variance plus squared mean is the expected square of the speaker's coordinate, which the
        // likelihood needs as a penalty.
        sum += (invL[c * D + j] + a * a) * phi[j];
      }
      q[c] = sum;
    }
    // logp = Fa · (rho · alphaᵀ − 0.5 q + G)
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, k, d, 1.0, rho.data(), d, alpha.data(), d, 0.0, logp.data(),
                k);
    // The floor keeps the logarithm finite, at about -18.4, for a speaker whose weight has dropped
    // to 0.
    for (std::size_t c = 0; c < K; ++c) lpi[c] = std::log(std::max(pi[c], 1e-8));
    double likelihood = 0;
    for (std::size_t t = 0; t < N; ++t) {
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < K; ++c) {
        // Uses the pi of the previous round; the new one is computed only after all rows of gamma
        // are updated.
        const double v = fa * (logp[t * K + c] - 0.5 * q[c] + g[t]) + lpi[c];
        e[c] = v;
        m = std::max(m, v);
      }
      double sum = 0;
      // Taking out the row's maximum keeps exp from overflowing or from turning every entry to 0;
      // m is added back in the likelihood.
      for (std::size_t c = 0; c < K; ++c) sum += e[c] = std::exp(e[c] - m);
      double* row = gamma.data() + t * K;
      if (sum > 0 && std::isfinite(sum)) {
        for (std::size_t c = 0; c < K; ++c) row[c] = e[c] / sum;
        likelihood += m + std::log(sum);
      } else {
        std::fill(row, row + K, 1.0 / static_cast<double>(K));
        likelihood += m;
      }
    }
    cblas_dgemv(CblasRowMajor, CblasTrans, n, k, 1.0, gamma.data(), k, ones.data(), 1, 0.0, pi.data(), 1);
    normaliseRow(pi.data(), k);
    double logSum = 0, invSum = 0, alphaSquares = 0;
    for (std::size_t c = 0; c < K * D; ++c) {
      logSum += std::log(invL[c]);
      invSum += invL[c];
      alphaSquares += alpha[c] * alpha[c];
    }
    // Lower bound: the data term minus the cost of moving speakers away from the prior. A speaker
    // with invL 1 and alpha 0 costs 0 - 1 - 0 + 1 = 0 per dimension.
    const double elbo =
        likelihood + (fb * 0.5) * (logSum - invSum - alphaSquares + static_cast<double>(K) * static_cast<double>(D));
    elbos.push_back(elbo);
    // The first round has nothing to compare with, so at least two are needed to stop early.
    if (i >= 1 && std::fabs(elbo - previous) < tolerance) break;
    previous = elbo;
  }
  return {std::move(gamma), std::move(pi), std::move(elbos)};
}

// The number of distinct labels fixes the speaker count, and it is not lowered if a speaker ends
// up without frames. Without labels there is one speaker. Empty input or empty vectors give an
// empty result.
VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<std::int64_t>& labels) const {
  if (features.empty()) return emptyOutput();
  const auto d = static_cast<std::int64_t>(features.front().size());
  if (d == 0) {
    logger_.error("VBx received empty feature vectors");
    return emptyOutput();
  }
  const auto interval = signposter_.beginInterval("VBx Clustering Algorithm");
  const auto n = static_cast<std::int64_t>(features.size());
  // A copy, so the identity fallback applies to this call only.
  std::vector<double> psi = psi_;
  if (static_cast<std::int64_t>(psi.size()) != d) {
    logger_.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                    std::to_string(d) + "); falling back to identity");
    psi.assign(static_cast<std::size_t>(d), 1.0);
  }
  std::map<std::int64_t, std::int64_t> histogram;
  for (std::int64_t label : labels) ++histogram[label];
  const std::int64_t k = std::max<std::int64_t>(1, static_cast<std::int64_t>(histogram.size()));
  std::string counts;
  for (const auto& [label, count] : histogram) {
    counts += (counts.empty() ? "" : ", ") + std::to_string(label) + ": " + std::to_string(count);
  }
  logger_.debug("VBx warm start clusters: " + std::to_string(k) + " histogram: [" +
                (counts.empty() ? std::string(":") : counts) + "]");

  std::vector<double> x;
  x.reserve(static_cast<std::size_t>(n * d));
  for (const auto& f : features) {
    // The first vector sets the dimension; shorter ones are padded with zeros and longer ones cut.
    for (std::int64_t j = 0; j < d; ++j)
      x.push_back(j < static_cast<std::int64_t>(f.size()) ? f[static_cast<std::size_t>(j)] : 0.0);
  }
  std::vector<double> start(static_cast<std::size_t>(n * k), labels.empty() ? 1.0 / static_cast<double>(k) : 0.0);
  for (std::size_t j = 0; j < labels.size() && static_cast<std::int64_t>(j) < n; ++j) {
    // Keeps the write inside the row: with k 2, label 5 lands in column 1. Frames without a label
    // keep a zero row, which the smoothing in iterate makes uniform.
    const std::int64_t c = std::clamp<std::int64_t>(labels[j], 0, k - 1);
    start[j * static_cast<std::size_t>(k) + static_cast<std::size_t>(c)] = 1.0;
  }

  IterationResult result;
  try {
    result = iterate(x, n, d, psi, start, k, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                     config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
  } catch (...) {
    logger_.error("VBx failed to prepare BLAS arguments: " + errorDescription(std::current_exception()));
    // iterate worked on a copy, so start is still intact, and the hard labels simply repeat the
    // starting assignment.
    result = {start, std::vector<double>(static_cast<std::size_t>(k), 1.0 / static_cast<double>(k)), {}};
  }

  VBxOutput out;
  std::vector<std::int64_t> hard;
  for (std::int64_t t = 0; t < n; ++t) {
    const auto first = result.gamma.begin() + t * k;
    std::vector<double> row(first, first + k);
    std::int64_t best = 0;
    for (std::int64_t c = 1; c < k; ++c) {
      // The strict comparison gives ties to the lower speaker index.
      if (row[static_cast<std::size_t>(c)] > row[static_cast<std::size_t>(best)]) best = c;
    }
    hard.push_back(row.size() <= 1 ? 0 : best);
    out.gamma.push_back(std::move(row));
  }
  if (result.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [low, high] = std::minmax_element(result.pi.begin(), result.pi.end());
    logger_.debug("VBx mixture weights \u2013 min: " + shortest(*low) + ", max: " + shortest(*high) +
                  ", count: " + std::to_string(k));
  }
  out.pi = std::move(result.pi);
  out.hardClusters = {std::move(hard)};
  out.numClusters = k;
  out.elbos = std::move(result.elbos);
  return out;
}

// Returns the first clustering unless its count is outside the bounds; then the nearer bound
// becomes the target, so 5 speakers with bounds 2 to 4 give 4. The second pass groups embeddings
// instead of features and replaces labels, centroids and count, while gamma, pi and elbos still
// describe the first pass.
VBxOutput VBxClustering::clusterWithBounds(const std::vector<std::vector<double>>& features,
                                           const std::vector<std::vector<double>>& embeddings,
                                           const std::vector<std::int64_t>& labels,
                                           const std::optional<SpeakerCountConstraints::Resolved>& constraints) const {
  VBxOutput out = cluster(features, labels);
  if (!constraints) return out;
  const std::int64_t a = out.numClusters;
  const std::int64_t lo = constraints->minSpeakers;
  const std::int64_t hi = constraints->maxSpeakers;
  if (lo <= a && a <= hi) return out;
  const std::int64_t target = a < lo ? lo : hi;
  logger_.info("Speaker count " + std::to_string(a) + " outside bounds [" + std::to_string(lo) + ", " +
               std::to_string(hi) + "]; re-clustering to " + std::to_string(target));
  KMeansClustering::Result recluster = KMeansClustering::cluster(embeddings, target, 100);
  out.hardClusters = {std::move(recluster.labels)};
  out.centroids = std::move(recluster.centroids);
  out.numClusters = target;
  out.wasAdjusted = true;
  out.originalClusterCount = a;
  return out;
}

}  // namespace vocalith
