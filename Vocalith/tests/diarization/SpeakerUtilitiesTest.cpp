// Speaker utilities: embedding checks, distances, assignment decisions, and
// the history operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diarization/DiarizationSupport.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/diarization/SpeakerUtilities.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::Pointwise;

namespace {

// Marks the rows whose distance must be infinite. The loop in CosineDistance picks such rows out
// with isinf and also asks that the result be positive.
constexpr float kInf = std::numeric_limits<float>::infinity();
using U = SpeakerUtilities;

}  // namespace

// The log text matters as much as the verdict here, since it tells which check turned an embedding
// down. The rows use a minimum magnitude of 0.1.
TEST(SpeakerUtilities, ValidateEmbedding) {
  struct Case {
    std::vector<float> embedding;
    bool valid;
    std::vector<std::string> log;
  };
  // {0.3, 0.4} has length 0.5 and passes, {0.05, 0} has 0.05 and fails. An infinite component
  // makes the length infinite, which clears the minimum and is caught by the NaN or Inf check. A
  // NaN length is reported as low magnitude instead, so the length check has to treat a NaN as not
  // reaching the minimum.
  const std::vector<Case> cases = {
      {{0.05f, 0}, false, {"Low magnitude embedding: 0.05"}},
      {{0.3f, 0.4f}, true, {}},
      {{0.3f, INFINITY}, false, {"Embedding contains NaN or Inf"}},
      {{0.3f, NAN}, false, {"Low magnitude embedding: nan"}},
      {{}, false, {"Empty embedding"}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    log.reset();
    EXPECT_EQ(U::validateEmbedding(c.embedding, 0.1f), c.valid);
    // Compared for equality, so the valid row also proves that nothing is logged for a good
    // embedding.
    EXPECT_EQ(log.messages("SpeakerUtilities"), c.log);
  }
}

// The distance is one minus the cosine of the angle: 0 for the same direction, 1 for a right
// angle, 2 for opposite directions. Input that has no angle gives infinity, which can never win as
// the closest match.
TEST(SpeakerUtilities, CosineDistance) {
  struct Case {
    std::vector<float> a, b;
    float distance;
    std::vector<std::string> log;
  };
  // For {3, 0} and {2, 2} the dot product is 6 and the lengths are 3 and 2.828, so the cosine is 6
  // / 8.485 = 0.7071 and the distance 0.2929. Two empty vectors agree in length yet are still
  // refused.
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 0, {}},
      {{1, 0}, {-1, 0}, 2, {}},
      {{1, 0}, {0, 1}, 1, {}},
      {{3, 0}, {2, 2}, 1 - std::sqrt(0.5f), {}},  // not unit length: scaled
      {{1, 0}, {1, 0, 0}, kInf, {"Invalid embeddings: a.count=2, b.count=3"}},
      {{}, {}, kInf, {"Invalid embeddings: a.count=0, b.count=0"}},
      {{0, 0}, {1, 0}, kInf, {"Zero magnitude embedding detected"}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    log.reset();
    const float distance = U::cosineDistance(c.a, c.b);
    // Infinity needs its own branch: EXPECT_NEAR would subtract infinity from infinity, get NaN
    // and fail even on the right answer.
    if (std::isinf(c.distance)) {
      EXPECT_TRUE(std::isinf(distance) && distance > 0);
    } else {
      EXPECT_NEAR(distance, c.distance, 1e-6f);
    }
    // A superset match lets other messages appear beside the expected one. Rows with an empty list
    // therefore check the distance alone.
    EXPECT_THAT(log.messages("SpeakerUtilities"), ::testing::IsSupersetOf(c.log));
  }
}

TEST(SpeakerUtilities, AssignmentDecisions) {
  struct Case {
    float distance, duration;
    // A pointer lets one table mix rows for the standard and the strict settings.
    const U::AssignmentConfig* config;
    bool assign, update;
    std::string reason;
  };
  const auto& standard = U::AssignmentConfig::standard;
  const auto& strict = U::AssignmentConfig::strict;
  // A very close match (0.1) is assigned even at 0.5 s, where 0.3 needs at least 1.0 s. Updating
  // asks for more than assigning: 0.3 at 2.0 s is assigned without an update, at 5.0 s with one,
  // and 0.5 at 5.0 s is past the update limit of 0.45. The row with 0.6 at 5.0 s fails on distance
  // only because strict has a lower limit than the 0.65 of standard.
  const std::vector<Case> cases = {
      {0.1f, 0.5f, &standard, true, false, "Very high confidence match"},
      {0.1f, 4.0f, &standard, true, true, "Very high confidence match"},
      {0.3f, 2.0f, &standard, true, false, "Sufficient confidence and duration"},
      {0.3f, 5.0f, &standard, true, true, "Sufficient confidence and duration"},
      {0.45f, 4.0f, &standard, true, true, "Sufficient confidence and duration"},  // inclusive update limit
      {0.5f, 5.0f, &standard, true, false, "Sufficient confidence and duration"},
      {0.3f, 1.0f, &standard, true, false, "Sufficient confidence and duration"},  // inclusive segment minimum
      {0.6f, 0.5f, &standard, false, false, "Duration too short"},
      {0.65f, 5.0f, &standard, false, false, "Distance too far"},  // strict assignment limit
      {0.7f, 10.0f, &standard, false, false, "Distance too far"},
      {0.6f, 5.0f, &strict, false, false, "Distance too far"},
      {0.2f, 0.5f, &standard, false, false, "Duration too short"},  // 0.2 is no longer very close
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distance << " " << c.duration);
    const U::AssignmentDecision d = U::makeAssignmentDecision(c.distance, c.duration, *c.config);
    EXPECT_EQ(d.shouldAssign, c.assign);
    EXPECT_EQ(d.shouldUpdate, c.update);
    EXPECT_EQ(d.reason, c.reason);
    // Confidence is filled in for refused rows too, for example 0.3 at a distance of 0.7.
    EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
  }
}

TEST(SpeakerUtilities, ClosestSpeakerAndCreation) {
  // Speakers 2 and 3 share one embedding so that they tie for the query on axis 1, while speaker 1
  // lies at a right angle to it.
  const std::vector<std::shared_ptr<Speaker>> speakers = {
      std::make_shared<Speaker>("1", std::nullopt, axisEmbedding(0), 1.0f),
      std::make_shared<Speaker>("2", std::nullopt, tilted(1, 0, 0.3f), 1.0f),
      std::make_shared<Speaker>("3", std::nullopt, tilted(1, 0, 0.3f), 1.0f),
  };
  const auto closest = U::findClosestSpeaker(axisEmbedding(1), speakers);
  EXPECT_EQ(closest.speaker, speakers[1]);  // the first of two equally close
  EXPECT_NEAR(closest.distance, 0.3f, 1e-5f);
  // With no speakers there is a null speaker and an infinite distance, so a caller that only
  // compares against a limit still finds no match.
  const auto none = U::findClosestSpeaker(axisEmbedding(1), {});
  EXPECT_EQ(none.speaker, nullptr);
  EXPECT_TRUE(std::isinf(none.distance));

  const auto tooShort =
      U::createSpeakerParams("5", std::nullopt, axisEmbedding(0), 3.9f, U::AssignmentConfig::standard);
  ASSERT_TRUE(tooShort.failure());
  EXPECT_EQ(tooShort.failure()->reason, "Duration 3.9 < minimum 4.0");
  // The duration is exactly the 4.0 minimum, which is enough, so the weak embedding is the one
  // thing left to fail.
  const auto weak =
      U::createSpeakerParams("5", std::nullopt, axisEmbedding(0, 0.05f), 4.0f, U::AssignmentConfig::standard);
  ASSERT_TRUE(weak.failure());
  EXPECT_EQ(weak.failure()->reason, "Invalid embedding: failed quality checks");
  // An embedding that is not of unit length is accepted and stored scaled, hence the comparison
  // with the plain axis. Without a name, the name is built from the id.
  const auto made =
      U::createSpeakerParams("5", std::nullopt, axisEmbedding(0, 3.0f), 4.0f, U::AssignmentConfig::standard);
  ASSERT_TRUE(made.success());
  EXPECT_EQ(made.success()->name, "Speaker 5");
  EXPECT_EQ(made.success()->embedding, axisEmbedding(0));
  EXPECT_EQ(made.success()->createdAt, made.success()->updatedAt);

  LogCapture log;
  // createSpeaker turns the failure reason into a log line and a null pointer, so its caller has
  // to test the pointer.
  EXPECT_EQ(U::createSpeaker("6", "Ada", axisEmbedding(0), 1.0f, U::AssignmentConfig::standard), nullptr);
  EXPECT_THAT(log.messages("SpeakerUtilities"), ElementsAre("Failed to create speaker: Duration 1.0 < minimum 4.0"));
  const auto speaker = U::createSpeaker("6", "Ada", axisEmbedding(0, 2.0f), 4.5f, U::AssignmentConfig::strict);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->name(), "Ada");
  EXPECT_EQ(speaker->currentEmbedding(), axisEmbedding(0));
  // The embedding given at creation counts as the first update.
  EXPECT_EQ(speaker->updateCount(), 1);
  EXPECT_FALSE(speaker->isPermanent());
}

TEST(SpeakerUtilities, BlendingAndUpdates) {
  // Both inputs are scaled to unit length before mixing, so the ratio is 0.75 / 0.25 = 3. Mixing
  // the raw lengths 2 and 5 would give 1.5 / 1.25 = 1.2.
  const auto blended = U::blendMainEmbedding(axisEmbedding(0, 2.0f), axisEmbedding(1, 5.0f), 0.75f);
  ASSERT_TRUE(blended);
  EXPECT_NEAR((*blended)[0] / (*blended)[1], 3.0f, 1e-5f);
  LogCapture log;
  EXPECT_EQ(U::blendMainEmbedding({}, axisEmbedding(1), 0.5f), std::nullopt);
  EXPECT_EQ(U::blendMainEmbedding(axisEmbedding(0), std::vector<float>{1, 0}, 0.5f), std::nullopt);
  EXPECT_THAT(log.messages("SpeakerUtilities"),
              ElementsAre("Invalid embeddings for update", "Invalid embeddings for update"));

  const auto now = SpeakerClock::now();
  std::vector<RawEmbedding> three;
  for (int i = 0; i < 3; ++i) three.emplace_back(Uuid::random(), axisEmbedding(0), now);
  // The history is full at three, so the oldest entry gives way: three[1] moves to the front and
  // the new one, scaled to unit length, goes last.
  const auto full = U::appendRawEmbedding(three, Uuid::random(), axisEmbedding(1, 2.0f), now, 3);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->embeddings.size(), 3u);
  EXPECT_EQ(full->embeddings[0].segmentId(), three[1].segmentId());
  EXPECT_EQ(full->embeddings[2].embedding(), axisEmbedding(1));
  // Dropping an entry changes what the average was made from, hence the recalculation. Below the
  // limit, as in the next call, it is not asked for.
  EXPECT_TRUE(full->shouldRecalculate);
  const auto small = U::appendRawEmbedding({three[0]}, Uuid::random(), axisEmbedding(1), now, 3);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->embeddings.size(), 2u);
  EXPECT_FALSE(small->shouldRecalculate);
  log.reset();
  const Uuid rejected = Uuid::random();
  EXPECT_EQ(U::appendRawEmbedding(three, rejected, axisEmbedding(1, 0.01f), now, 3), std::nullopt);
  // Looks at the last message because checking the embedding may log its own reason first.
  EXPECT_EQ(log.messages("SpeakerUtilities").back(), "Invalid embedding for segment " + rejected.uuidString());

  const auto removal = U::removeRawEmbedding(three[1].segmentId(), three);
  EXPECT_EQ(removal.embeddings.size(), 2u);
  EXPECT_EQ(removal.removed, three[1]);
  EXPECT_TRUE(removal.shouldRecalculate);
  const auto miss = U::removeRawEmbedding(Uuid::random(), three);
  EXPECT_EQ(miss.embeddings.size(), 3u);
  EXPECT_EQ(miss.removed, std::nullopt);
  EXPECT_FALSE(miss.shouldRecalculate);
  // Removing the sole entry leaves nothing to recalculate from, so the flag stays false although
  // an entry was removed.
  EXPECT_FALSE(U::removeRawEmbedding(three[0].segmentId(), {three[0]}).shouldRecalculate);

  EXPECT_EQ(U::computeSpeakerUpdate(axisEmbedding(0), three, axisEmbedding(1), Uuid::random(), 2, 0.5f, 0.9f, 1.0f),
            std::nullopt);  // too short
  EXPECT_EQ(U::computeSpeakerUpdate(axisEmbedding(0), three, axisEmbedding(1, 0.01f), Uuid::random(), 2, 2, 0.9f, 1.0f),
            std::nullopt);
  // The segment lasts 1.5 s, above the minimum of 1.0, and adds to the 2.0 s so far. The new
  // embedding is scaled before the even blend, so both components come to 0.7071; with its raw
  // length of 4 the first would be about 0.24.
  const auto update =
      U::computeSpeakerUpdate(axisEmbedding(0), three, axisEmbedding(1, 4.0f), Uuid::random(), 2.0f, 1.5f, 0.5f, 1.0f);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->updatedRawEmbeddings.size(), 4u);
  EXPECT_FLOAT_EQ(update->updatedDuration, 3.5f);
  EXPECT_TRUE(update->shouldRecalculate);
  ASSERT_TRUE(update->updatedMainEmbedding);
  EXPECT_NEAR((*update->updatedMainEmbedding)[0], std::sqrt(0.5f), 1e-6f);
  // An update with a main embedding of another length still records the entry.
  const auto unmatched =
      U::computeSpeakerUpdate(std::vector<float>{1, 0}, {}, axisEmbedding(1), Uuid::random(), 0, 1, 0.5f, 1.0f);
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->updatedMainEmbedding, std::nullopt);
  EXPECT_EQ(unmatched->updatedRawEmbeddings.size(), 1u);
}

TEST(SpeakerUtilities, MergesAndAverages) {
  const auto t0 = SpeakerClock::now();
  std::vector<RawEmbedding> a, b;
  // All of b is newer than all of a: a covers seconds 0 to 29 and b seconds 100 to 129.
  for (int i = 0; i < 30; ++i) {
    a.emplace_back(Uuid::random(), axisEmbedding(0), t0 + std::chrono::seconds(i));
    b.emplace_back(Uuid::random(), axisEmbedding(1), t0 + std::chrono::seconds(100 + i));
  }
  // The limit of 50 keeps all 30 entries of b and the 20 newest of a, that is a[29] down to a[10].
  // The average is taken over the kept entries, so its components stand at 30 / 20 = 1.5; over all
  // 60 they would be equal.
  const auto merged = U::mergeRawEmbeddings(a, b, 2.0f, 3.0f, 50);
  ASSERT_EQ(merged.embeddings.size(), 50u);
  EXPECT_EQ(merged.embeddings.front().segmentId(), b.back().segmentId());  // newest first
  EXPECT_EQ(merged.embeddings.back().segmentId(), a[10].segmentId());
  EXPECT_FLOAT_EQ(merged.duration, 5.0f);
  ASSERT_TRUE(merged.averageEmbedding);
  EXPECT_NEAR((*merged.averageEmbedding)[1] / (*merged.averageEmbedding)[0], 1.5f, 1e-5f);
  EXPECT_EQ(U::mergeRawEmbeddings({}, {}, 0, 0, 50).averageEmbedding, std::nullopt);

  // The third vector differs in length from the first and is left out. The mean of the others,
  // {0.5, 0.5}, is then scaled to unit length.
  const auto average = U::averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
  ASSERT_TRUE(average);
  EXPECT_THAT(*average, Pointwise(FloatNear(1e-4f), std::vector<float>{0.7071f, 0.7071f}));
  EXPECT_EQ(U::averageEmbeddings({}), std::nullopt);
  // The first vector sets the length, so an empty one leaves no average even though a filled one
  // follows.
  EXPECT_EQ(U::averageEmbeddings({{}, {1}}), std::nullopt);
}
