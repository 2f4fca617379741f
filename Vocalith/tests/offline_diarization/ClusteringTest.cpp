// Agglomerative clustering (the linkage routine and the cut), k-means with
// its seeded generator, and the speaker-count bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/LogCapture.hpp"
#include "vocalith/foundation/Signposter.hpp"
#include "vocalith/offline_diarization/AHCClustering.hpp"
#include "vocalith/offline_diarization/KMeansClustering.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

std::vector<double> unit(std::size_t axis, std::size_t d = 4) {
  std::vector<double> v(d, 0.0);
  v[axis] = 1.0;
  return v;
}

}  // namespace

TEST(CentroidLinkage, StatusesAndAnInversion) {
  const double points[] = {0, 0, 1, 0, 0.5, 0.9};
  double out[8];
  // Each merge writes four doubles: two cluster ids, the height and the new size, so 3 points need
  // 4 × 2 = 8 values. Points 0 and 1 merge first at 1.0 and become cluster 3 with centroid (0.5,
  // 0). Point 2 lies 0.9 from that centroid, so the second height is below the first, which is the
  // inversion.
  ASSERT_EQ(centroidLinkageCluster(points, 3, 2, out, 8), 0);
  EXPECT_THAT(out, ElementsAre(0, 1, 1.0, 2, 2, 3, testing::DoubleNear(0.9, 1e-12), 3));

  // A single point needs no merge, so a buffer length of 0 is enough and the sevens must survive.
  double untouched[4] = {7, 7, 7, 7};
  EXPECT_EQ(centroidLinkageCluster(points, 1, 2, untouched, 0), 0);
  EXPECT_THAT(untouched, ElementsAre(7, 7, 7, 7));
  EXPECT_EQ(centroidLinkageCluster(points, 0, 2, out, 0), 0);
  EXPECT_EQ(centroidLinkageCluster(nullptr, 3, 2, out, 8), 1);
  EXPECT_EQ(centroidLinkageCluster(points, 3, 2, nullptr, 8), 1);
  EXPECT_EQ(centroidLinkageCluster(points, 3, 0, out, 8), 1);
  // A buffer of 8 is far too small for 2^31 points as well, yet the status is 2 and not 3: the
  // count is checked before the capacity.
  EXPECT_EQ(centroidLinkageCluster(points, std::size_t{1} << 31, 2, out, 8), 2);
  EXPECT_EQ(centroidLinkageCluster(points, 3, 2, out, 7), 3);
  const double withNan[] = {0, 0, kNan, 0, 0.5, 0.9};
  EXPECT_EQ(centroidLinkageCluster(withNan, 3, 2, out, 8), 5);
}

TEST(AHCClustering, LabelsAndThresholds) {
  LogCapture log;
  Signposter::Recorder signposts;
  const AHCClustering ahc;
  EXPECT_THAT(ahc.cluster({}, 0.6), IsEmpty());
  EXPECT_THAT(ahc.cluster({unit(0)}, 0.6), ElementsAre(0));
  EXPECT_THAT(ahc.cluster({{}, {}}, 0.6), ElementsAre(0, 0));
  EXPECT_THAT(signposts.names(), IsEmpty());  // the routine never ran

  // The cosine threshold becomes a distance cut of √(2 − 2t) between unit vectors. For 0.6 that is
  // √0.8 ≈ 0.894, so orthogonal vectors at √2 ≈ 1.414 stay apart. Labels are numbered by first
  // appearance, which is why the reordered input below gives 0, 1, 1.
  const std::vector<double> a = {2, 0, 0, 0};  // scaled: normalised first
  EXPECT_THAT(ahc.cluster({a, unit(0), unit(1)}, 0.6), ElementsAre(0, 0, 1));
  EXPECT_THAT(ahc.cluster({unit(1), a, unit(0)}, 0.6), ElementsAre(0, 1, 1));
  EXPECT_THAT(signposts.names(),
              ElementsAre("Agglomerative Hierarchical Clustering", "Agglomerative Hierarchical Clustering"));

  // Normalised, this vector has cosine 0.99995 with the first axis and lies about 0.01 from it.
  // Threshold 0.99 cuts at about 0.141 and joins them; threshold 1.0 cuts at 0, where just the
  // exact duplicates share a label.
  const std::vector<double> near = {1, 0.01, 0, 0};
  struct Case {
    double threshold;
    std::vector<std::int64_t> labels;
  };
  for (const Case& c : {Case{1.0, {0, 1, 0, 2}}, Case{1.5, {0, 1, 0, 2}}, Case{0.99, {0, 0, 0, 1}},
                        Case{-1.0, {0, 0, 0, 0}}, Case{-3.0, {0, 0, 0, 0}}, Case{kNan, {0, 0, 0, 0}}}) {
    EXPECT_EQ(ahc.cluster({unit(0), near, unit(0), unit(2)}, c.threshold), c.labels) << c.threshold;
  }
  // The text is compared with its number in it, so exactly one such line also shows that the
  // in-range threshold 1.0 did not cause it.
  std::size_t clamping = 0;
  for (const std::string& line : log.messages("OfflineAHC")) {
    clamping += line == "Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]" ? 1 : 0;
  }
  EXPECT_EQ(clamping, 1u);

  // A zero vector lies at distance 1 from every unit vector.
  EXPECT_THAT(ahc.cluster({unit(0), {0, 0, 0, 0}, unit(0)}, 0.6), ElementsAre(0, 1, 0));
  EXPECT_THAT(ahc.cluster({unit(0), {0, 0, 0, 0}, unit(0)}, -0.1), ElementsAre(0, 0, 0));  // cut √2.2 > 1

  // A NaN embedding: status 5, one cluster each.
  EXPECT_THAT(ahc.cluster({unit(0), {kNan, 0, 0, 0}, unit(0)}, 0.6), ElementsAre(0, 1, 2));
  // The status is the one the linkage routine returned for NaN input above. The two identical
  // vectors get different labels too, because no merge result is available to join them.
  EXPECT_THAT(log.messages("OfflineAHC"), Contains("fastcluster failed with status 5"));
}

TEST(KMeansClustering, GeneratorAndCorners) {
  // Pinning the first output for seed 0 guards the generator's arithmetic; a change there would
  // alter the seeded clusterings as well.
  KMeansClustering::SeededGenerator zero(0);
  EXPECT_EQ(zero.next(), 1442695040888963407ULL);
  KMeansClustering::SeededGenerator g(42);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(g.draw(7), 7u);

  // Created before the first clustering call, since the count of 7 at the end includes the calls
  // with no points, k = 0, negative k and no iterations.
  Signposter::Recorder signposts;
  const std::vector<std::vector<double>> points = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}, {-1, 0}};
  EXPECT_THAT(KMeansClustering::cluster({}, 2, 10, 1).labels, IsEmpty());
  auto r = KMeansClustering::cluster(points, 0, 10, 1);
  EXPECT_EQ(r.labels, std::vector<std::int64_t>(5, 0));
  EXPECT_THAT(r.centroids, IsEmpty());
  EXPECT_EQ(KMeansClustering::cluster(points, -2, 10, 1).labels, std::vector<std::int64_t>(5, 0));
  // With as many clusters as points, each point becomes its own centroid as given, whereas the
  // initial centroids of a real run are scaled to unit length.
  r = KMeansClustering::cluster({{3, 0}, {0, 2}}, 2, 10, 1);
  EXPECT_THAT(r.labels, ElementsAre(0, 1));
  EXPECT_EQ(r.centroids, (std::vector<std::vector<double>>{{3, 0}, {0, 2}}));  // not normalised

  // maxIterations 0: zero labels and the shuffled initial centroids.
  r = KMeansClustering::cluster(points, 2, 0, 0);
  EXPECT_EQ(r.labels, std::vector<std::int64_t>(5, 0));
  ASSERT_EQ(r.centroids.size(), 2u);
  // Repeats the start of the clustering with the same seed: a shuffle that swaps entry i with
  // entry i + draw(5 − i), so the bounds are 5, 4, 3 and 2. The first two entries of the result
  // pick the initial centroids. Another order of draws would pick other points.
  KMeansClustering::SeededGenerator replay(0);
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) std::swap(order[i], order[i + replay.draw(order.size() - i)]);
  const auto norm = [](std::vector<double> v) {
    const double n = std::hypot(v[0], v[1]);
    return std::vector<double>{v[0] / n, v[1] / n};
  };
  EXPECT_EQ(r.centroids[0], norm(points[order[0]]));
  EXPECT_EQ(r.centroids[1], norm(points[order[1]]));

  // Seeded runs repeat; three directions in three clusters.
  const auto first = KMeansClustering::cluster(points, 3, 100, 7);
  EXPECT_EQ(KMeansClustering::cluster(points, 3, 100, 7).labels, first.labels);
  // The numbers given to the clusters depend on the seed, so labels are compared with one another
  // and not with fixed values.
  EXPECT_EQ(first.labels[0], first.labels[1]);
  EXPECT_EQ(first.labels[2], first.labels[3]);
  EXPECT_NE(first.labels[0], first.labels[2]);
  EXPECT_NE(first.labels[4], first.labels[0]);
  EXPECT_EQ(signposts.names().size(), 7u);  // every call, the trivial ones too
}

TEST(KMeansClustering, SlowConvergenceIsReported) {
  // Points crowded at one end of an arc: with this seed the centroids are
  // still moving when the limit of 100 iterations is reached.
  LogCapture log;
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 3000; ++i) {
    // The cube crowds the points near angle 0: half of them (i < 1500) lie below 1.5 × 0.125 =
    // 0.1875 rad of the 1.5 rad arc.
    const double angle = 1.5 * std::pow(i / 3000.0, 3);
    points.push_back({std::cos(angle), std::sin(angle)});
  }
  KMeansClustering::cluster(points, 200, 100, 1);
  std::vector<std::string> expected;
  // The whole log is compared, so these 19 lines, one per iteration from 82 to 100, must be its
  // entire content.
  for (int i = 82; i <= 100; ++i) expected.push_back("K-Means slow convergence at iteration " + std::to_string(i));
  EXPECT_EQ(log.messages("KMeansClustering"), expected);
}

TEST(SpeakerCountConstraints, Resolve) {
  LogCapture log;
  using R = SpeakerCountConstraints::Resolved;
  // The first argument caps the result: a request for 4 becomes 2 when it is 2, and it serves as
  // the maximum when none is given. Equal bounds count as a fixed number, so min 5 with max 3
  // resolves to 3, 3, 3, and a maximum of 0 is raised to 1.
  EXPECT_EQ(SpeakerCountConstraints::resolve(10, 4, std::nullopt, std::nullopt), (R{4, 4, 4}));
  EXPECT_EQ(SpeakerCountConstraints::resolve(10, std::nullopt, 5, 3), (R{3, 3, 3}));
  EXPECT_THAT(log.messages("SpeakerCountConstraints"),
              Contains("minSpeakers (5) > maxSpeakers (3); clamping minSpeakers to 3"));
  EXPECT_EQ(SpeakerCountConstraints::resolve(10, std::nullopt, 2, std::nullopt), (R{std::nullopt, 2, 10}));
  EXPECT_EQ(SpeakerCountConstraints::resolve(2, 4, std::nullopt, std::nullopt), (R{2, 2, 2}));
  EXPECT_EQ(SpeakerCountConstraints::resolve(10, std::nullopt, std::nullopt, 0), (R{1, 1, 1}));
  EXPECT_THAT(log.messages("SpeakerCountConstraints"),
              Contains("Resolved constraints: numSpeakers=nil, min=2, max=10"));
}
