// The timeline's records: configuration forms, segments, the per-slot
// speaker, the chunk of model output and the alignment error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "diarization/TimelineSupport.hpp"
#include "vocalith/diarization/DiarizerChunkResult.hpp"
#include "vocalith/diarization/DiarizerSpeaker.hpp"
#include "vocalith/diarization/DiarizerTimelineConfig.hpp"
#include "vocalith/diarization/DiarizerTimelineError.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using ::testing::ElementsAre;

namespace {

// Builds a segment with frames of 0.08 s, so 10 frames last 0.8 s. It is finalized unless a test
// says otherwise; confidence matters only where a test passes its own.
DiarizerSegment segment(std::int64_t slot, std::int64_t start, std::int64_t end, bool finalized = true,
                        float confidence = 0.9f) {
  return DiarizerSegment(slot, start, end, finalized, 0.08f, confidence);
}

}  // namespace

TEST(DiarizerTimelineConfig, DefaultsAndTheirForms) {
  const DiarizerTimelineConfig& d = DiarizerTimelineConfig::defaultConfig();
  EXPECT_EQ(d.numSpeakers, 4);
  EXPECT_FLOAT_EQ(d.frameDurationSeconds, 0.08f);
  EXPECT_FLOAT_EQ(d.onsetThreshold, 0.5f);
  EXPECT_FLOAT_EQ(d.offsetThreshold, 0.5f);
  // The four frame counts are checked together through their sum.
  EXPECT_EQ(d.onsetPadFrames + d.offsetPadFrames + d.minFramesOn + d.minFramesOff, 0);
  EXPECT_EQ(d.maxStoredFrames, std::nullopt);
  EXPECT_EQ(DiarizerTimelineConfig(), d);

  const auto framed = DiarizerTimelineConfig::withFrames(std::nullopt, std::nullopt, 0.6f, 0.4f, 1, 2, 3, 4, 9);
  // An absent slot count becomes 1 here, not the 4 of the default configuration, while an absent
  // frame duration does become 0.08.
  EXPECT_EQ(framed.numSpeakers, 1);
  EXPECT_FLOAT_EQ(framed.frameDurationSeconds, 0.08f);
  EXPECT_EQ(framed.maxStoredFrames, 9);

  // 0.2 s of 0.08 s frames is 2.5 frames, which goes up to 3.
  const auto timed = DiarizerTimelineConfig::withSeconds(2, std::nullopt, 0.5f, 0.5f, 0.2f, 0.16f, 0.0f, 0.4f, {});
  EXPECT_EQ(timed.numSpeakers, 2);
  EXPECT_EQ(timed.onsetPadFrames, 3);
  // 0.16 / 0.08 is exactly 2 frames, and the 0.4 s below gives 5.
  EXPECT_EQ(timed.offsetPadFrames, 2);
  EXPECT_EQ(timed.minFramesOn, 0);
  EXPECT_EQ(timed.minFramesOff, 5);
  // Seconds are read back from the stored frames, so the 0.2 s passed in returns as 3 × 0.08 =
  // 0.24.
  EXPECT_FLOAT_EQ(timed.onsetPadSeconds(), 0.24f);

  DiarizerTimelineConfig settable(4, 0.1f);
  settable.setMinSecondsOn(0.25f);  // 2.5 frames: away from zero
  // -0.25 / 0.1 is -2.5, which rounds to -3: negative lengths are kept, not clamped to 0.
  settable.setMinSecondsOff(-0.25f);
  EXPECT_EQ(settable.minFramesOn, 3);
  EXPECT_EQ(settable.minFramesOff, -3);
  // NaN seconds, or a frame duration of 0, have no frame count, so both throw before a meaningless
  // integer can be stored.
  EXPECT_THROW(settable.setOnsetPadSeconds(NAN), std::invalid_argument);
  EXPECT_THROW(DiarizerTimelineConfig::framesOf(1.0f, 0.0f), std::invalid_argument);
}

TEST(DiarizerSegment, EqualityOrderingAndSpans) {
  // Equal by slot, start and end alone.
  const auto a = segment(1, 10, 20, true, 0.2f);
  // Differs from a in the finalized flag, the confidence and the id, none of which takes part in
  // equality.
  const auto b = segment(1, 10, 20, false, 0.9f);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, segment(2, 10, 20));
  // Start, then end (the shorter first), then slot.
  EXPECT_LT(segment(3, 10, 15), segment(0, 10, 20));
  EXPECT_LT(segment(0, 9, 30), segment(0, 10, 11));
  EXPECT_LT(segment(0, 10, 20), segment(1, 10, 20));
  EXPECT_GT(segment(1, 10, 20), segment(0, 10, 20));
  EXPECT_LE(a, b);
  EXPECT_GE(a, b);

  // Touching counts as overlapping: an end of 20 meets a start of 20, while a start of 21 leaves a
  // gap.
  EXPECT_TRUE(segment(0, 10, 20).overlaps(segment(0, 20, 30)));
  EXPECT_FALSE(segment(0, 10, 20).overlaps(segment(0, 21, 30)));

  auto merged = segment(0, 10, 20);
  // Merging takes the outer bounds: min(10, 5) = 5 and max(20, 12) = 20.
  merged.merge(segment(0, 5, 12));
  EXPECT_EQ(std::make_pair(merged.startFrame(), merged.endFrame()), std::make_pair(std::int64_t{5}, std::int64_t{20}));
  // Extending only ever widens: 18 lies before the end 20 and 7 after the start 5, so both calls
  // leave the segment as it is.
  merged.extendEnd(18);
  merged.extendStart(7);
  EXPECT_EQ(std::make_pair(merged.startFrame(), merged.endFrame()), std::make_pair(std::int64_t{5}, std::int64_t{20}));

  const auto timed = DiarizerSegment::fromTimes(2, 0.2f, 1.0f, false, 0.08f, 0.5f);
  EXPECT_EQ(timed.startFrame(), 3);  // 2.5 frames, away from zero
  EXPECT_EQ(timed.endFrame(), 13);   // 12.5
  // Everything after construction follows the rounded frames: 13 - 3 = 10 frames, 10 × 0.08 = 0.8
  // s, and a start of 3 × 0.08 = 0.24 s.
  EXPECT_EQ(timed.frameCount(), 10);
  EXPECT_FLOAT_EQ(timed.duration(), 0.8f);
  EXPECT_FLOAT_EQ(timed.startTime(), 0.24f);
  EXPECT_EQ(timed.speakerLabel(), "Speaker 2");
}

TEST(DiarizerSpeaker, NamesListsAndSums) {
  DiarizerSpeaker speaker(Uuid::random(), 2);
  EXPECT_EQ(speaker.displayName(), "Speaker 2");
  // An empty name is still a name; "Speaker 2" stands in only while none is set.
  speaker.setName("");
  EXPECT_EQ(speaker.displayName(), "");
  speaker.setName("Ada");
  EXPECT_EQ(speaker.description(), "Ada");

  EXPECT_FALSE(speaker.hasSegments());
  EXPECT_EQ(speaker.latestSegment(), std::nullopt);
  // append() picks the list by the segment's own flag: this one goes to the finalized list, the
  // next to the tentative one.
  speaker.append(segment(2, 50, 60, true));
  speaker.append(segment(2, 10, 12, false));
  speaker.appendTentative(segment(2, 20, 25, false));
  // The tentative list wins even when a finalized segment starts later.
  EXPECT_EQ(speaker.latestSegment(), segment(2, 20, 25));
  EXPECT_EQ(speaker.segmentCount(), 3);
  // 10 finalized frames, plus 2 + 5 tentative ones.
  EXPECT_EQ(speaker.speechFrameCount(), 17);
  EXPECT_EQ(speaker.finalizedSpeechFrameCount(), 10);
  EXPECT_EQ(speaker.tentativeSpeechFrameCount(), 7);
  EXPECT_FLOAT_EQ(speaker.speechDuration(), 0.8f + 0.56f);

  // popLastSegment() takes from the tentative list first. popLast(true) then empties the finalized
  // list, so popLastFinalized() finds nothing while [10, 12) is still waiting in the tentative
  // one.
  EXPECT_EQ(speaker.popLastSegment(), segment(2, 20, 25));
  EXPECT_EQ(speaker.popLast(true), segment(2, 50, 60));
  EXPECT_EQ(speaker.popLastFinalized(), std::nullopt);
  EXPECT_EQ(speaker.popLastSegment(), segment(2, 10, 12));
  EXPECT_EQ(speaker.popLastSegment(), std::nullopt);
}

TEST(DiarizerSpeaker, CommittingTentativeSegments) {
  struct Case {
    std::optional<std::int64_t> minFrames;
    std::vector<Span> finalized;
  };
  // With a minimum of 3, [10, 13) stays at exactly 3 frames and [15, 17) is dropped at 2. The
  // one-frame [0, 1) was finalized before the commit, so the minimum does not touch it. Without a
  // minimum all are moved.
  for (const Case& c : {Case{3, {{0, 0, 1}, {0, 10, 13}, {0, 20, 30}}},
                        Case{std::nullopt, {{0, 0, 1}, {0, 10, 13}, {0, 15, 17}, {0, 20, 30}}}}) {
    DiarizerSpeaker speaker;
    speaker.appendFinalized(segment(0, 0, 1));
    for (auto [start, end] : {std::pair{10, 13}, {15, 17}, {20, 30}})
      speaker.appendTentative(segment(0, start, end, false));
    speaker.commitTentativeSegments(c.minFrames);
    EXPECT_EQ(spans(speaker.finalizedSegments()), c.finalized);
    EXPECT_TRUE(speaker.tentativeSegments().empty());
    // Moved as they were: still not marked final.
    EXPECT_FALSE(speaker.finalizedSegments().back().isFinalized());
  }
}

TEST(DiarizerChunkResult, LookUpsAndEnd) {
  // Two finalized rows from frame 40 end at 42. The look-ups below count rows from the start of
  // the chunk, not from frame 40, and take the slot count as their last argument because the chunk
  // stores only flat values.
  const DiarizerChunkResult chunk(40, Matrix(2, 4).at(1, 1, 0.7f).values, 2, Matrix(1, 4).at(3, 0, 0.6f).values, 1);
  EXPECT_EQ(chunk.finalizedEndFrame(), 42);
  EXPECT_FLOAT_EQ(chunk.finalizedProbability(1, 1, 4), 0.7f);
  EXPECT_FLOAT_EQ(chunk.tentativeProbability(3, 0, 4), 0.6f);
  // Past the rows or the slots: 0, not NaN.
  EXPECT_EQ(chunk.finalizedProbability(1, 2, 4), 0.0f);
  EXPECT_EQ(chunk.finalizedProbability(4, 0, 4), 0.0f);
  EXPECT_EQ(chunk.tentativeProbability(0, 1, 4), 0.0f);
}

TEST(DiarizerTimelineError, Texts) {
  // The numbers are values, not rows: 7 values fill one row of 4 and leave 3 over.
  EXPECT_EQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).description(),
            "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
  EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(5, 2).description(),
            "The number of tentative predictions (5) isn't a multiple of the speaker count (2).");
}
