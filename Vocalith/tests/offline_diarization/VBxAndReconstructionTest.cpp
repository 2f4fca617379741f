// VBx clustering (warm start, convergence, fallbacks, bounds) and the
// offline reconstruction (worked example, counts, exclusive trimming, the
// speaker database).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/LogCapture.hpp"
#include "vocalith/foundation/Signposter.hpp"
#include "vocalith/offline_diarization/OfflineReconstruction.hpp"
#include "vocalith/offline_diarization/VBxClustering.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Two groups of features around opposite points, labelled by group.
std::vector<std::vector<double>> groups(std::size_t perGroup, std::size_t d, std::vector<std::int64_t>& labels) {
  // With the fixed seed the features repeat from run to run. Group 0 lies near (2, -2, 2, -2, ...)
  // and group 1 near its negation, with noise of deviation 0.3, so the groups do not touch. Labels
  // are appended in feature order, so the caller passes an empty vector.
  std::mt19937 random(3);
  std::normal_distribution<double> normal(0.0, 0.3);
  std::vector<std::vector<double>> features;
  for (std::size_t g = 0; g < 2; ++g) {
    for (std::size_t i = 0; i < perGroup; ++i) {
      std::vector<double> v(d);
      for (std::size_t j = 0; j < d; ++j) v[j] = (g == 0 ? 2.0 : -2.0) * (j % 2 == 0 ? 1 : -1) + normal(random);
      features.push_back(std::move(v));
      labels.push_back(static_cast<std::int64_t>(g));
    }
  }
  return features;
}

// The weights are indexed as chunk, frame, speaker. With one-second frames from offset 0, frame i
// covers the seconds i to i + 1, so expected times can be read off the list of weights.
SegmentationOutput oneChunk(const std::vector<float>& weights) {
  SegmentationOutput s;
  s.numChunks = 1;
  s.numFrames = static_cast<std::int64_t>(weights.size());
  s.numSpeakers = 1;
  s.chunkOffsets = {0.0};
  s.frameDuration = 1.0;
  s.speakerWeights = {{}};
  for (float w : weights) s.speakerWeights[0].push_back({w});
  return s;
}

}  // namespace

TEST(VBxClustering, EmptyInputsAndFallbacks) {
  LogCapture log;
  Signposter::Recorder signposts;
  const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(4, 1.0));
  // No features at all is a quiet case, while features without dimensions log a message. Both
  // return before the signposted part, which is why no signpost is recorded yet.
  EXPECT_EQ(vbx.cluster({}, {}).numClusters, 0);
  EXPECT_THAT(log.messages("OfflineVBx"), IsEmpty());
  EXPECT_EQ(vbx.cluster({{}, {}}, {0, 0}).numClusters, 0);
  EXPECT_THAT(log.messages("OfflineVBx"), ElementsAre("VBx received empty feature vectors"));
  EXPECT_THAT(signposts.names(), IsEmpty());

  // A psi of the wrong length: identity, as psi = ones.
  std::vector<std::int64_t> labels;
  const auto features = groups(5, 4, labels);
  const VBxClustering wrongPsi(OfflineDiarizerConfig{}, std::vector<double>(256, 3.0));
  const VBxOutput a = wrongPsi.cluster(features, labels);
  EXPECT_THAT(log.messages("OfflineVBx"),
              Contains("PLDA psi dimension (256) mismatches rho dimension (4); falling back to identity"));
  // A psi of 256 values equal to 3 has to give exactly the result of four ones, which shows that
  // the mismatching values are not partly used.
  EXPECT_EQ(a.gamma, vbx.cluster(features, labels).gamma);
  // One name for each of the two runs that got past the input checks: wrongPsi above and the
  // comparison run just before this line.
  EXPECT_THAT(signposts.names(), ElementsAre("VBx Clustering Algorithm", "VBx Clustering Algorithm"));
  EXPECT_THAT(log.messages("OfflineVBx"), Contains(StartsWith("VBx mixture weights \u2013 min: ")));
  EXPECT_THAT(log.messages("OfflineVBx"), Contains("VBx warm start clusters: 2 histogram: [0: 5, 1: 5]"));

  // The core's range guard.
  try {
    // A frame count of 2^31 is one more than a signed 32-bit integer holds. The feature vector is
    // empty, so the guard has to throw before any feature is read.
    VBxClustering::iterate({}, std::int64_t{1} << 31, 1, {1}, {}, 1, 1, 1e-4, 0.07, 0.8, 7);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: VBx frame count exceeds supported range");
  }
}

TEST(VBxClustering, WarmStartIterationsAndConvergence) {
  // Warm start with K = 2: before the first update.
  const auto zero = VBxClustering::iterate({0.0, 0.0}, 2, 1, {1.0}, {1, 0, 0, 1}, 2, 0, 1e-4, 0.07, 0.8, 7);
  // With zero iterations the responsibilities are the smoothed one-hot labels. The last argument,
  // 7, is the scale: the row (1, 0) becomes the softmax of (7, 0), so e^7 / (e^7 + 1) = 1096.63 /
  // 1097.63 = 0.9990889.
  EXPECT_NEAR(zero.gamma[0], 0.9990889, 1e-7);
  EXPECT_NEAR(zero.gamma[1], 0.0009111, 1e-7);
  EXPECT_THAT(zero.elbos, IsEmpty());

  std::vector<std::int64_t> labels;
  const auto features = groups(20, 8, labels);
  OfflineDiarizerConfig config;
  const VBxOutput out = VBxClustering(config, std::vector<double>(8, 1.0)).cluster(features, labels);
  EXPECT_EQ(out.numClusters, 2);
  // The first row of hardClusters holds one cluster per feature, in input order. The cluster
  // numbers also match the warm start labels, so they are not permuted.
  EXPECT_EQ(out.hardClusters.front(), labels);
  EXPECT_NEAR(out.pi[0] + out.pi[1], 1.0, 1e-12);
  EXPECT_FALSE(out.wasAdjusted);
  EXPECT_FALSE(out.originalClusterCount);

  // K = 1: nothing changes, so the second ELBO stops the loop.
  const VBxOutput single =
      VBxClustering(config, std::vector<double>(8, 1.0)).cluster(features, std::vector<std::int64_t>(40, 0));
  EXPECT_EQ(single.elbos.size(), 2u);
  EXPECT_THAT(single.pi, ElementsAre(1.0));
  EXPECT_EQ(single.gamma.front(), std::vector<double>{1.0});
  // The cap wins over the convergence test: one iteration leaves one ELBO, although a comparison
  // needs two.
  config.vbx.maxIterations = 1;
  EXPECT_EQ(VBxClustering(config, std::vector<double>(8, 1.0)).cluster(features, labels).elbos.size(), 1u);
}

TEST(VBxClustering, SpeakerCountBounds) {
  LogCapture log;
  std::vector<std::int64_t> labels;
  auto features = groups(5, 4, labels);
  // Five labels are spread over features that form only two groups, which starts VBx with more
  // clusters than the upper bound of 3 allows.
  std::vector<std::int64_t> five = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4};
  const VBxClustering vbx(OfflineDiarizerConfig{}, std::vector<double>(4, 1.0));
  using R = SpeakerCountConstraints::Resolved;
  // The last two values of R are the lower and upper bounds. Five clusters exceed 3, so the result
  // is re-clustered to the nearer bound and the former count is kept in originalClusterCount.
  VBxOutput out = vbx.clusterWithBounds(features, features, five, R{std::nullopt, 2, 3});
  EXPECT_EQ(out.numClusters, 3);
  EXPECT_TRUE(out.wasAdjusted);
  EXPECT_EQ(out.originalClusterCount, 5);
  EXPECT_EQ(out.centroids.size(), 3u);
  // Re-clustering replaces the centroids but not gamma, so gamma's columns must not be indexed
  // with the adjusted cluster numbers.
  EXPECT_EQ(out.gamma.front().size(), 5u);  // VBx's own
  EXPECT_THAT(log.messages("OfflineVBx"), Contains("Speaker count 5 outside bounds [2, 3]; re-clustering to 3"));
  // The other direction: a single warm start cluster is below the minimum of 2 and is raised to
  // it.
  out = vbx.clusterWithBounds(features, features, std::vector<std::int64_t>(10, 0), R{std::nullopt, 2, 4});
  EXPECT_EQ(out.numClusters, 2);
  // Two clusters lie within [1, 4], so the VBx result passes through and no original count is set.
  out = vbx.clusterWithBounds(features, features, labels, R{std::nullopt, 1, 4});
  EXPECT_EQ(out.numClusters, 2);
  EXPECT_FALSE(out.wasAdjusted);
  EXPECT_FALSE(out.originalClusterCount);
}

TEST(OfflineReconstruction, WorkedExampleAndMerging) {
  LogCapture log;
  const std::vector<std::vector<double>> centroids = {{0.5, 0.25}};
  // Frames 0 and 1 join into the segment 0 to 2, the silent frame 2 splits, and frame 3 gives 3 to
  // 4. An end time is the end of the last frame, not its start.
  auto segments = OfflineReconstruction(OfflineDiarizerConfig{}).reconstruct(oneChunk({1, 1, 0, 1}), {{0}}, centroids);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speakerId(), "S1");
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds(), 0);
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds(), 2);
  EXPECT_FLOAT_EQ(segments[0].qualityScore(), 1);
  EXPECT_FLOAT_EQ(segments[1].startTimeSeconds(), 3);
  EXPECT_FLOAT_EQ(segments[1].endTimeSeconds(), 4);
  EXPECT_EQ(segments[1].embedding(), (std::vector<float>{0.5f, 0.25f}));
  // One frame has no speaker and three have one.
  EXPECT_THAT(log.messages("OfflineReconstruction"), Contains("Speaker-count histogram 0:1, 1:3"));

  OfflineDiarizerConfig gap;
  // The silence from 2 to 3 lasts exactly the limit of 1.0 second and is still bridged, so the
  // comparison includes equality.
  gap.postProcessing.minGapDurationSeconds = 1.0;
  segments = OfflineReconstruction(gap).reconstruct(oneChunk({1, 1, 0, 1}), {{0}}, centroids);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds(), 0);
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds(), 4);
  EXPECT_FLOAT_EQ(segments[0].qualityScore(), 1);

  // A segmentation without chunks gives no segments even when centroids are present.
  EXPECT_THAT(OfflineReconstruction(OfflineDiarizerConfig{}).reconstruct(SegmentationOutput{}, {}, centroids),
              IsEmpty());
}

TEST(OfflineReconstruction, SpeakerCountsPerFrame) {
  // One chunk, two slots in clusters 0 and 1; the activity of each frame is
  // the sum of its weights: 1.5 → 2, 2.5 → 2 (halves to even), 0.5 → 0.
  OfflineDiarizerConfig config;
  // Duration filter, exclusive trimming and gap merging are switched off to expose the bare frame
  // counts. Trimming in particular would remove one of the two segments, as they cover the same
  // two seconds.
  config.embedding.minSegmentDurationSeconds = 0;
  config.postProcessing.exclusiveSegments = false;
  config.postProcessing.minGapDurationSeconds = 0;
  SegmentationOutput s;
  s.numChunks = 1;
  s.numFrames = 3;
  s.numSpeakers = 3;
  s.chunkOffsets = {0};
  s.frameDuration = 1;
  s.speakerWeights = {{{1.0f, 0.5f, 0.0f}, {1.0f, 1.0f, 0.5f}, {0.25f, 0.25f, 0.0f}}};
  // The third slot has cluster -2 and yields no segment, though three centroids are given. Its
  // weight still belongs to the frame sum: frame 1 is 1.0 + 1.0 + 0.5 = 2.5.
  const auto segments = OfflineReconstruction(config).reconstruct(s, {{0, 1, -2}}, {{1}, {2}, {3}});
  // Frames 0 and 1: two speakers (clusters 0 and 1); frame 2: none.
  ASSERT_EQ(segments.size(), 2u);
  for (const auto& segment : segments) {
    EXPECT_FLOAT_EQ(segment.startTimeSeconds(), 0);
    EXPECT_FLOAT_EQ(segment.endTimeSeconds(), 2);
  }
  // A count of 2 with evidence for one cluster only takes the lowest cluster without evidence too.
  s.speakerWeights = {{{1.0f, 0.0f, 0.5f}, {1.0f, 0.0f, 0.5f}, {0.0f, 0.0f, 0.0f}}};
  // Only slot 0 has a cluster here. Frames 0 and 1 sum to 1.0 + 0.5 = 1.5, rounded to 2, with the
  // 0.5 coming from an unassigned slot. The second place therefore goes to cluster 1, which
  // becomes S2 with quality 0.
  const auto padded = OfflineReconstruction(config).reconstruct(s, {{0, -2, -2}}, {{1}, {2}, {3}});
  ASSERT_EQ(padded.size(), 2u);
  EXPECT_EQ(padded[0].speakerId(), "S1");
  EXPECT_EQ(padded[1].speakerId(), "S2");
  EXPECT_FLOAT_EQ(padded[1].qualityScore(), 0);
}

TEST(OfflineReconstruction, ExclusiveTrimmingAndTheDatabase) {
  OfflineDiarizerConfig config;
  const OfflineReconstruction reconstruction(config);
  // The fields are speaker, embedding, start, end and quality. The two segments overlap from 2 to
  // 3, and the later one gives way.
  const std::vector<TimedSpeakerSegment> overlapping = {{"S1", {1, 0}, 0, 3, 0.8f}, {"S2", {0, 1}, 2, 6, 1.0f}};
  const auto exclusive = reconstruction.makeExclusive(overlapping);
  ASSERT_EQ(exclusive.size(), 2u);
  EXPECT_FLOAT_EQ(exclusive[1].startTimeSeconds(), 3);
  EXPECT_FLOAT_EQ(exclusive[1].qualityScore(), 0.75f);  // 3 of 4 seconds kept
  // A trimmed segment gets a new id, so ids cannot be used to match segments before and after
  // trimming.
  EXPECT_NE(exclusive[1].id(), overlapping[1].id());
  // Trimmed below the minimum: gone.
  EXPECT_EQ(reconstruction.makeExclusive({{"S1", {}, 0, 3, 1}, {"S2", {}, 2, 3.5f, 1}}).size(), 1u);
  config.postProcessing.exclusiveSegments = false;
  // With exclusive segments off, the overlap survives post-processing and S2 keeps its start of 2.
  EXPECT_EQ(OfflineReconstruction(config).postProcess(overlapping)[1].startTimeSeconds(), 2);
  // Shorter than a second: dropped.
  EXPECT_EQ(reconstruction.postProcess({{"S1", {}, 0, 0.9f, 1}}).size(), 0u);

  // Merging only consecutive segments of one speaker, quality weighted by duration.
  const auto merged = OfflineReconstruction::mergeGaps({{"S1", {}, 0, 1, 1.0f}, {"S1", {}, 1.05f, 4, 0.0f}}, 0.1);
  ASSERT_EQ(merged.size(), 1u);
  // The durations are 1 and 2.95 seconds, so the quality is (1 * 1.0 + 2.95 * 0.0) / 3.95, about
  // 0.253. The bridged gap of 0.05 seconds does not count in the divisor.
  EXPECT_NEAR(merged[0].qualityScore(), 1.0 / 3.95, 1e-6);
  // The limit of 5 seconds would easily bridge the two S1 segments, but the S2 segment between
  // them keeps them apart.
  EXPECT_EQ(OfflineReconstruction::mergeGaps({{"S1", {}, 0, 1, 1}, {"S2", {}, 1, 2, 1}, {"S1", {}, 2, 3, 1}}, 5).size(),
            3u);

  // Each speaker's embedding is the element-wise mean over its segments: for S1, (1 + 3) / 2 = 2
  // and (0 + 2) / 2 = 1.
  const auto database = OfflineReconstruction::speakerDatabase(
      {{"S1", {1, 0}, 0, 1, 1}, {"S1", {3, 2}, 1, 2, 1}, {"S2", {0.5f, 0.5f}, 2, 3, 1}});
  EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 1}));
  EXPECT_EQ(database.at("S2"), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_THAT(OfflineReconstruction::speakerDatabase({}), IsEmpty());
}
