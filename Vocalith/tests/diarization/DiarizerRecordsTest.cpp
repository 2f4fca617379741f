// The diarizer's records: configuration defaults, stage timings and their
// JSON form, segments, identifiers and the error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vocalith/diarization/DiarizationResult.hpp"
#include "vocalith/diarization/DiarizerConfig.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/DiarizerError.hpp"
#include "vocalith/foundation/EncodingError.hpp"

using namespace vocalith;
using ::testing::IsEmpty;

// Pins each default, since callers who pass no configuration depend on these values.
TEST(DiarizerConfig, Defaults) {
  const DiarizerConfig& c = DiarizerConfig::defaultConfig();
  EXPECT_FLOAT_EQ(c.clusteringThreshold, 0.7f);
  EXPECT_FLOAT_EQ(c.minSpeechDuration, 1.0f);
  EXPECT_FLOAT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_FLOAT_EQ(c.minSilenceGap, 0.5f);
  EXPECT_EQ(c.numClusters, -1);
  EXPECT_FLOAT_EQ(c.minActiveFramesCount, 10.0f);
  EXPECT_FALSE(c.debugMode);
  EXPECT_FLOAT_EQ(c.chunkDuration, 10.0f);
  EXPECT_FLOAT_EQ(c.chunkOverlap, 0.0f);
  // The values go in by position: the fifth, 4, becomes numClusters. Reordering the fields would
  // silently shift them.
  const DiarizerConfig custom{0.5f, 2.0f, 3.0f, 0.1f, 4, 20.0f, true, 8.0f, 1.0f};
  EXPECT_EQ(custom.numClusters, 4);
  EXPECT_NE(custom, c);
}

TEST(PipelineTimings, TotalsSharesAndBottleneck) {
  // Stages in order: compilation 1, loading 2, segmentation 3, embedding 4, clustering 5,
  // post-processing 5. Inference is 3 + 4 + 5 = 12 and processing is all six, 20, so one second is
  // a share of 5 percent.
  const PipelineTimings t(1, 2, 3, 4, 5, 5);
  EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(), 12);
  EXPECT_DOUBLE_EQ(t.totalProcessingSeconds(), 20);
  const auto shares = t.stagePercentages();
  ASSERT_EQ(shares.size(), 6u);
  EXPECT_DOUBLE_EQ(shares.at("Model Compilation"), 5);
  EXPECT_DOUBLE_EQ(shares.at("Audio Loading"), 10);
  EXPECT_DOUBLE_EQ(shares.at("Segmentation"), 15);
  EXPECT_DOUBLE_EQ(shares.at("Embedding Extraction"), 20);
  EXPECT_DOUBLE_EQ(shares.at("Speaker Clustering"), 25);
  EXPECT_DOUBLE_EQ(shares.at("Post Processing"), 25);
  // The first of equal stages wins.
  EXPECT_EQ(t.bottleneckStage(), "Speaker Clustering");
  EXPECT_EQ(PipelineTimings(1, 1, 1, 1, 1, 1).bottleneckStage(), "Model Compilation");
  EXPECT_EQ(PipelineTimings(0, 0, 0, 0, 0, 3).bottleneckStage(), "Post Processing");

  // With a total of 0 a share would be 0 / 0, so the map stays empty. The bottleneck still has an
  // answer: all six stages tie and the first one wins.
  const PipelineTimings zero;
  EXPECT_THAT(zero.stagePercentages(), IsEmpty());
  EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");
}

TEST(PipelineTimings, JsonForm) {
  const PipelineTimings t(0.5, 0, 1.25, 2, 0.125, 1e-6);
  // The stages come first, then the totals: 1.25 + 2 + 0.125 = 3.375 for inference, and 0.5 + 0 +
  // 0.000001 more makes 3.875001. Whole numbers keep their ".0", so the text must match to the
  // character.
  EXPECT_EQ(t.toJson(),
            R"({"modelCompilationSeconds":0.5,"audioLoadingSeconds":0.0,"segmentationSeconds":1.25,)"
            R"("embeddingExtractionSeconds":2.0,"speakerClusteringSeconds":0.125,"postProcessingSeconds":1e-06,)"
            R"("totalInferenceSeconds":3.375,"totalProcessingSeconds":3.875001})");
  EXPECT_EQ(PipelineTimings::fromJson(t.toJson()), t);

  // Totals are kept as stored, even when they disagree with the stages.
  const auto stored = PipelineTimings::fromJson(
      R"({"modelCompilationSeconds":1,"audioLoadingSeconds":1,"segmentationSeconds":1,"embeddingExtractionSeconds":1,)"
      R"("speakerClusteringSeconds":1,"postProcessingSeconds":1,"totalInferenceSeconds":100,"totalProcessingSeconds":7})");
  // Summing the stages would give 3 and 6; the stored 100 and 7 show that nothing is recomputed on
  // reading.
  EXPECT_DOUBLE_EQ(stored.totalInferenceSeconds(), 100);
  EXPECT_DOUBLE_EQ(stored.totalProcessingSeconds(), 7);

  const std::string missing =
      R"({"modelCompilationSeconds":1,"audioLoadingSeconds":1,"segmentationSeconds":1,)"
      R"("embeddingExtractionSeconds":1,"speakerClusteringSeconds":1,"postProcessingSeconds":1,)"
      R"("totalInferenceSeconds":1})";
  try {
    // Totals are required keys too: a missing one is an error that names the key, although it
    // could be worked out from the stages.
    PipelineTimings::fromJson(missing);
    FAIL() << "no error";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(e.codingPath(), "totalProcessingSeconds");
  }
  std::string text = stored.toJson();
  text.replace(text.find("1"), 1, "\"1\"");
  EXPECT_THROW(PipelineTimings::fromJson(text), DecodingError);
  // JSON has no way to write NaN, so encoding throws instead of producing text that no reader
  // accepts.
  EXPECT_THROW(PipelineTimings(NAN, 0, 0, 0, 0, 0).toJson(), EncodingError);
}

TEST(TimedSpeakerSegment, FreshIdsAndDuration) {
  // Both segments are built from identical values, so only the fresh identifier can tell them
  // apart.
  const TimedSpeakerSegment a("1", {0.5f}, 1.5f, 4.0f, 0.8f);
  const TimedSpeakerSegment b("1", {0.5f}, 1.5f, 4.0f, 0.8f);
  EXPECT_NE(a.id(), b.id());
  EXPECT_FLOAT_EQ(a.durationSeconds(), 2.5f);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.id().uuidString().size(), 36u);
}

TEST(Uuid, TextForm) {
  const Uuid id = Uuid::random();
  const std::string text = id.uuidString();
  // Index 14 opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come before it.
  EXPECT_EQ(text[14], '4');  // version 4
  // Index 19 opens the fourth group. Its top two bits are fixed to 10 by the variant, which leaves
  // 8, 9, A or B.
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), id);
  std::string lower = text;
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Uuid::parse(lower), id);
  // In turn: empty, no hyphens, one digit short, a letter that is not hexadecimal, and a plus sign
  // where the last hyphen belongs. Each gives nullopt, not an exception.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                          "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC+0C247A3E6E5F"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
  // A default identifier is all zeros, so two of them are equal; unique ones come from random().
  EXPECT_EQ(Uuid().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(DiarizerError, Texts) {
  // An empty detail keeps the prefix with its trailing space.
  EXPECT_EQ(DiarizerError::processingFailed("").description(), "Processing failed: ");
  EXPECT_EQ(DiarizerError::processingFailed("Missing segments output from segmentation model").description(),
            "Processing failed: Missing segments output from segmentation model");
  EXPECT_EQ(DiarizerError::notInitialized().description(),
            "Diarization system not initialized. Call initialize() first.");
  EXPECT_EQ(DiarizerError::modelDownloadFailed().description(), "Failed to download required models.");
  EXPECT_EQ(DiarizerError::embeddingExtractionFailed().description(),
            "Failed to extract speaker embedding from audio.");
}
