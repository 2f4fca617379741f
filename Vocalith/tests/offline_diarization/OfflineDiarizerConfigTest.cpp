// The offline diarizer's configuration: defaults, the two speaker-count
// copies, the window's sample counts, the fifteen rules in their order, and
// the error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "vocalith/offline_diarization/OfflineDiarizationError.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerConfig.hpp"

using namespace vocalith;

namespace {

// NaN makes every ordered comparison false, so a rule that only asks whether a value is too small
// would let it pass; the cases below expect it to be refused.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The error text of validate(), "" when it passes.
std::string check(const std::function<void(OfflineDiarizerConfig&)>& change) {
  // Each call starts from fresh defaults, so only the given change can break a rule. Exceptions of
  // other types are not caught here and fail the test.
  OfflineDiarizerConfig config;
  change(config);
  try {
    config.validate();
  } catch (const OfflineDiarizationError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(OfflineDiarizerConfig, DefaultsAndCopies) {
  const OfflineDiarizerConfig d;
  EXPECT_EQ(check([](auto&) {}), "");
  // The window is 10 s at 16000 samples per second, giving 160000 samples, and the step is a fifth
  // of it, 32000.
  EXPECT_EQ(d.segmentation.windowSampleCount(), 160000);
  EXPECT_EQ(d.segmentation.stepSampleCount(), 32000);
  EXPECT_EQ(d.embedding.batchSize, 32);
  EXPECT_TRUE(std::holds_alternative<OfflineDiarizerConfig::NoSkip>(d.embedding.skipStrategy));
  EXPECT_DOUBLE_EQ(d.clustering.threshold, 0.6);
  EXPECT_EQ(d.vbx.maxIterations, 20);
  EXPECT_DOUBLE_EQ(d.postProcessing.minGapDurationSeconds, 0.1);
  EXPECT_FALSE(d.exportSettings.embeddingsPath);

  // Both methods return a changed copy and leave d alone. An exact count clears the bounds and
  // bounds clear the exact count, so whichever call comes last decides.
  const auto exact = d.withSpeakerBounds(2, 5).withExactSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers);
  EXPECT_FALSE(exact.clustering.maxSpeakers);
  // The nullopt lower bound stays empty while the upper one is set, so a range may be open on one
  // side.
  const auto bounds = d.withExactSpeakers(3).withSpeakerBounds(std::nullopt, 5);
  EXPECT_FALSE(bounds.clustering.numSpeakers);
  EXPECT_FALSE(bounds.clustering.minSpeakers);
  EXPECT_EQ(bounds.clustering.maxSpeakers, 5);

  // The flat form names every setting at one level; the constructor has to put each into its
  // nested group. The values chosen differ from the defaults, so a field left uncopied would show.
  OfflineDiarizerConfig::Flat flat;
  flat.threshold = 0.7;
  flat.sampleRate = 8000;
  flat.skipStrategy = OfflineDiarizerConfig::MaskSimilarity{0.9f};
  flat.embeddingsPath = "/tmp/e.json";
  const OfflineDiarizerConfig fromFlat(flat);
  EXPECT_DOUBLE_EQ(fromFlat.clustering.threshold, 0.7);
  EXPECT_EQ(fromFlat.segmentation.sampleRate, 8000);
  EXPECT_EQ(fromFlat.exportSettings.embeddingsPath, "/tmp/e.json");
  EXPECT_FALSE(fromFlat.clustering.numSpeakers);
  EXPECT_EQ(std::get<OfflineDiarizerConfig::MaskSimilarity>(fromFlat.embedding.skipStrategy).threshold, 0.9f);

  OfflineDiarizerConfig::Segmentation tiny;
  // 160000 samples times 1e-6 is 0.16 of a sample. The result is held at 1, because a step of 0
  // would never move the window forward.
  tiny.stepRatio = 1e-6;
  EXPECT_EQ(tiny.stepSampleCount(), 1);
  OfflineDiarizerConfig::Segmentation huge;
  // 1e300 s times 16000 is 1.6e304, which a double can hold but a 64-bit integer cannot, so the
  // answer is nullopt and not a number.
  huge.windowDurationSeconds = 1e300;
  EXPECT_EQ(huge.windowSampleCount(), std::nullopt);
}

TEST(OfflineDiarizerConfig, RulesInOrder) {
  using C = OfflineDiarizerConfig;
  // An empty text means the change must pass validation, which lets accepted limits and refused
  // values share one table.
  struct Case {
    std::function<void(C&)> change;
    std::string text;
  };
  const std::string bad = "Invalid configuration: ";
  // Limits are tested from both sides. 1.4142135623730951 is the double nearest to sqrt(2) and
  // passes, while 1.4142135623730954, the next double above it, is refused. The texts are compared
  // whole, so the way numbers are printed counts too: 0.6f must appear as 0.6, without the extra
  // digits it would show when widened to double.
  const Case cases[] = {
      {[](C& c) { c.clustering.threshold = 1.4142135623730951; }, ""},
      {[](C& c) { c.clustering.threshold = 1.4142135623730954; },
       bad + "clustering.threshold must be within (0, sqrt(2)], got 1.4142135623730954"},
      {[](C& c) { c.clustering.threshold = 0; }, bad + "clustering.threshold must be within (0, sqrt(2)], got 0"},
      {[](C& c) { c.clustering.threshold = -1.5; }, bad + "clustering.threshold must be within (0, sqrt(2)], got -1.5"},
      {[](C& c) { c.clustering.threshold = kNotANumber; },
       bad + "clustering.threshold must be within (0, sqrt(2)], got nan"},
      {[](C& c) { c.clustering.warmStartFb = 0; },
       bad + "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0)"},
      {[](C& c) { c.segmentation.windowDurationSeconds = kInf * -1; },
       bad + "segmentation.windowDurationSeconds must be positive, got -inf"},
      {[](C& c) { c.segmentation.sampleRate = 0; }, bad + "sampleRate must be positive"},
      {[](C& c) { c.segmentation.stepRatio = 1; }, ""},
      {[](C& c) { c.segmentation.stepRatio = 0; }, bad + "segmentation.stepRatio must be within (0, 1], got 0"},
      {[](C& c) { c.embedding.batchSize = 32; }, ""},
      {[](C& c) { c.embedding.batchSize = 33; },
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {[](C& c) { c.embedding.batchSize = 0; }, "Invalid batch size: embeddingBatchSize must be > 0"},
      {[](C& c) { c.vbx.maxIterations = 0; }, bad + "maxVBxIterations must be > 0, got 0"},
      {[](C& c) { c.vbx.convergenceTolerance = 0; }, bad + "convergenceTolerance must be positive"},
      {[](C& c) { c.embedding.minSegmentDurationSeconds = -0.1; }, bad + "embedding.minSegmentDuration must be >= 0"},
      {[](C& c) { c.postProcessing.minGapDurationSeconds = kNotANumber; }, bad + "minGapDuration must be >= 0"},
      {[](C& c) { c.segmentation.minDurationOn = -1; }, bad + "segmentation.minDurationOn must be >= 0"},
      {[](C& c) { c.segmentation.minDurationOff = -1; }, bad + "segmentation.minDurationOff must be >= 0"},
      {[](C& c) { c.segmentation.speechOffsetThreshold = c.segmentation.speechOnsetThreshold; }, ""},
      {[](C& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
       bad + "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {[](C& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
       bad + "speechOnsetThreshold must be within [0, 1], got 1.5"},
      // The first broken rule hides the later ones.
      {[](C& c) {
         // Both values are invalid, and the expected text names only the threshold. Moving the
         // window rule ahead of the threshold rule would break this case.
         c.clustering.threshold = 2;
         c.segmentation.windowDurationSeconds = -1;
       },
       bad + "clustering.threshold must be within (0, sqrt(2)], got 2"},
      // A window that cannot be sized.
      {[](C& c) { c.segmentation.windowDurationSeconds = 1e300; },
       bad + "segmentation window sample count (windowDurationSeconds * sampleRate = 1.6e+304) does not fit a 64-bit "
             "integer"},
  };
  // check() builds a new configuration for every case, so the order of the table does not matter
  // and cases can be added anywhere.
  for (const Case& c : cases) EXPECT_EQ(check(c.change), c.text);
}

// These prefixes are part of the contract: the model tests compare whole messages that begin with
// "Processing failed: ". The last factory takes no detail, so its text is fixed.
TEST(OfflineDiarizationError, Texts) {
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("x").what(), "Model not loaded: x");
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").what(), "Failed to export data: x");
  EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
}
