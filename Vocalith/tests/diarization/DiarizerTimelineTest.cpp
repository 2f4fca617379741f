// The diarizer timeline: segmentation of finalized and tentative rows,
// pending segments inside the finalization margin, look-ups, slots, resets,
// and a property test of chunked streaming against whole matrices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "diarization/TimelineSupport.hpp"
#include "vocalith/diarization/DiarizerTimeline.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Fixes both thresholds at 0.5 and stores all rows, so the tests vary only pads, minimum lengths
// and the slot count.
DiarizerTimelineConfig configWith(std::int64_t onsetPad, std::int64_t offsetPad, std::int64_t minOn,
                                  std::int64_t minOff, std::int64_t slots = 4) {
  return DiarizerTimelineConfig::withFrames(slots, 0.08f, 0.5f, 0.5f, onsetPad, offsetPad, minOn, minOff, std::nullopt);
}

// Gathers the finalized segments of all speakers as the timeline holds them, in contrast to an
// update, which lists only what one chunk brought. Each list is taken once into a local, so begin
// and end belong to the same list even if the speaker changes meanwhile.
std::vector<DiarizerSegment> finalizedOf(const DiarizerTimeline& timeline) {
  std::vector<DiarizerSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    const auto list = speaker->finalizedSegments();
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

// The tentative counterpart of finalizedOf, used to see what is still open or pending after a
// call.
std::vector<DiarizerSegment> tentativeOf(const DiarizerTimeline& timeline) {
  std::vector<DiarizerSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    const auto list = speaker->tentativeSegments();
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

}  // namespace

TEST(DiarizerTimeline, OneRunBecomesOneFinalizedSegment) {
  DiarizerTimeline timeline;
  Matrix m(10, 4, 0.1f);
  // Arguments are slot, first frame, end frame and value, with the end excluded: frames 3 to 6
  // speak, and frame 4 is lowered to 0.6 but stays above the onset.
  m.set(0, 3, 7, 0.8f).at(0, 4, 0.6f);
  const auto update = timeline.addChunk(m.values, {});
  EXPECT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{0, 3, 7}));
  EXPECT_THAT(update.tentativeSegments(), IsEmpty());
  // The confidence is the mean over the run: 3.0 / 4 = 0.75.
  EXPECT_FLOAT_EQ(update.finalizedSegments()[0].confidence(), (0.8f + 0.6f + 0.8f + 0.8f) / 4);
  EXPECT_TRUE(update.finalizedSegments()[0].isFinalized());
  EXPECT_EQ(update.chunkResult().startFrame(), 0);
  EXPECT_EQ(update.chunkResult().finalizedFrameCount(), 10);
  EXPECT_EQ(timeline.numFinalizedFrames(), 10);
  // A speaker is created only when its slot speaks; the three slots that stay at 0.1 have none.
  ASSERT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(0)->index(), 0);
  EXPECT_EQ(timeline.speakers().at(0)->name(), std::nullopt);
}

TEST(DiarizerTimeline, ThresholdEdges) {
  struct Case {
    const char* what;
    std::vector<float> slot0;
    std::vector<Span> segments;
  };
  const std::vector<Case> cases = {
      {"a value equal to the onset does not open", {0.1f, 0.5f, 0.5f, 0.1f}, {}},
      {"a value equal to the offset keeps the run open", {0.1f, 0.9f, 0.5f, 0.5f, 0.1f}, {{0, 1, 4}}},
      {"NaN closes a run", {0.9f, 0.9f, NAN, 0.9f, 0.1f}, {{0, 0, 2}, {0, 3, 4}}},
      {"NaN never opens one", {NAN, NAN, 0.1f}, {}},
  };
  // Opening needs a value above the onset and closing one below the offset, so 0.5 does neither.
  // In the NaN row the run [0, 2) closes at frame 2, and the 0.9 at frame 3 opens a new one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiarizerTimeline timeline(DiarizerTimelineConfig(1, 0.08f));
    EXPECT_EQ(spans(timeline.addChunk(c.slot0, {}).finalizedSegments()), c.segments);
  }
}

TEST(DiarizerTimeline, PadsLengthsAndGaps) {
  struct Case {
    const char* what;
    DiarizerTimelineConfig config;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // frames above the threshold
    std::vector<Span> segments;                               // after finalize()
  };
  // Every run ends by frame 19, so silence closes it well within the rows and none reaches the end
  // still open.
  const std::int64_t frames = 40;
  const std::vector<Case> cases = {
      {"onset pad stops at frame 0", configWith(2, 0, 0, 0, 1), {{1, 5}}, {{0, 0, 5}}},
      {"onset and offset pads", configWith(2, 3, 0, 0, 1), {{10, 15}}, {{0, 8, 18}}},
      {"a run of minFramesOn frames is dropped", configWith(0, 0, 3, 0, 1), {{10, 13}}, {}},
      {"one frame longer survives", configWith(0, 0, 3, 0, 1), {{10, 14}}, {{0, 10, 14}}},
      {"a gap of minFramesOff bridges", configWith(0, 0, 0, 2, 1), {{10, 13}, {15, 18}}, {{0, 10, 18}}},
      {"one frame more does not", configWith(0, 0, 0, 2, 1), {{10, 13}, {16, 18}}, {{0, 10, 13}, {0, 16, 18}}},
      {"pads count towards the gap", configWith(1, 1, 0, 1, 1), {{10, 13}, {16, 19}}, {{0, 9, 20}}},
  };
  // Worked cases: an onset pad of 2 on a run from 1 would reach -1 and stops at 0. Runs [10, 13)
  // and [15, 18) are 2 frames apart, which a minFramesOff of 2 bridges. With pads of 1, [10, 13)
  // and [16, 19) become [9, 14) and [15, 20); the gap shrinks from 3 to 1, so a minFramesOff of 1
  // joins them into [9, 20).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Matrix m(frames, 1);
    for (auto [from, to] : c.runs) m.set(0, from, to, 0.9f);
    DiarizerTimeline timeline(c.config);
    timeline.addChunk(m.values, {});
    timeline.finalize();
    EXPECT_EQ(spans(finalizedOf(timeline)), c.segments);
  }
}

TEST(DiarizerTimeline, ABridgedGapCountsBothPartsInTheConfidence) {
  DiarizerTimeline timeline(configWith(0, 0, 0, 2, 1));
  Matrix m(30, 1);
  m.set(0, 10, 13, 0.6f).set(0, 15, 17, 1.0f);
  timeline.addChunk(m.values, {});
  // No finalize() is needed: the segment ends at 17, far before the margin at 30 - 2 = 28.
  const auto segments = finalizedOf(timeline);
  ASSERT_THAT(spans(segments), ElementsAre(Span{0, 10, 17}));
  // The gap's frames are not counted: three at 0.6 and two at 1.0.
  EXPECT_FLOAT_EQ(segments[0].confidence(), (3 * 0.6f + 2 * 1.0f) / 5);
}

TEST(DiarizerTimeline, FlushedRunsAndMinFramesOnAtFinalize) {
  // A run open at the end of the rows is flushed as tentative; finalize()
  // keeps it when it has at least minFramesOn frames, whatever the closing rule.
  for (const auto& [run, kept] : {std::pair{3, true}, std::pair{2, false}}) {
    DiarizerTimeline timeline(configWith(0, 0, 3, 0, 1));
    Matrix m(10, 1);
    m.set(0, 10 - run, 10, 0.9f);
    // All rows are tentative, so the run is listed in the update whatever its length; the minimum
    // is applied only at finalize().
    const auto update = timeline.addChunk({}, m.values);
    EXPECT_EQ(spans(update.tentativeSegments()), (std::vector<Span>{{0, 10 - run, 10}}));
    timeline.finalize();
    EXPECT_EQ(finalizedOf(timeline).size(), kept ? 1u : 0u);
    EXPECT_THAT(tentativeOf(timeline), IsEmpty());
    // finalize() turns the tentative rows into finalized ones: the count goes from 0 to 10 and no
    // tentative row is left.
    EXPECT_EQ(timeline.numFinalizedFrames(), 10);
    EXPECT_THAT(timeline.tentativePredictions(), IsEmpty());
  }
}

TEST(DiarizerTimeline, AnOpenRunIsTentativeUntilItCloses) {
  DiarizerTimeline timeline(configWith(0, 2, 0, 0, 2));
  Matrix first(5, 2);
  first.set(1, 3, 5, 0.9f);
  Matrix firstTentative(3, 2);
  firstTentative.set(1, 0, 3, 0.9f);
  // The run starts at frame 3 and stays open through 5 finalized and 3 tentative rows, so it
  // reaches 8, and 10 with the pad of 2.
  auto update = timeline.addChunk(first.values, firstTentative.values);
  EXPECT_THAT(update.finalizedSegments(), IsEmpty());
  // Open through every tentative row: it ends after them, plus the offset pad.
  EXPECT_THAT(spans(update.tentativeSegments()), ElementsAre(Span{1, 3, 10}));

  Matrix second(8, 2);
  second.set(1, 0, 2, 0.9f);  // frames 5 and 6, then the run closes at 7
  // These rows start at frame 5, not 8: they replace the tentative rows, whose guess of speech at
  // frame 7 is thereby dropped.
  update = timeline.addChunk(second.values, {});
  // Continued from the stored state; it ends at 7 + 2, before the margin (13 − 2): final.
  EXPECT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{1, 3, 9}));
  EXPECT_THAT(update.tentativeSegments(), IsEmpty());
  EXPECT_THAT(spans(tentativeOf(timeline)), IsEmpty());
}

TEST(DiarizerTimeline, TentativeRowsNeverMoveTheSlotState) {
  const Matrix finalized = Matrix(6, 2).set(0, 2, 6, 0.9f);
  const Matrix next = Matrix(6, 2).set(0, 0, 1, 0.9f).set(1, 3, 5, 0.9f);
  std::vector<std::vector<Span>> results;
  // Fills the tentative rows with silence, speech and NaN in turn. If the 0.9 rows leaked into the
  // slot state, slot 1 would be open before its own onset at frame 9, and the results would
  // differ.
  for (const float noise : {0.0f, 0.9f, NAN}) {
    DiarizerTimeline timeline(configWith(0, 0, 0, 0, 2));
    timeline.addChunk(finalized.values, Matrix(4, 2, noise).values);
    timeline.addChunk(next.values, Matrix(2, 2, noise).values);
    timeline.addChunk(Matrix(3, 2).values, {});
    results.push_back(spans(finalizedOf(timeline)));
  }
  // Slot 0 runs on from frame 2 through frame 6, the first row of the second chunk, and ends at 7.
  // Slot 1 speaks in rows 3 and 4 of that chunk, which are frames 9 and 10.
  EXPECT_EQ(results[0], (std::vector<Span>{{0, 2, 7}, {1, 9, 11}}));
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

// A segment that closes inside the finalization margin stays pending for its
// slot: listed as tentative by its chunk, then either continued or reported
// final by a later chunk, exactly once.
TEST(DiarizerTimeline, ASegmentClosingInsideTheMarginIsReportedFinalOnce) {
  // The margin is the offset pad plus minFramesOff, here 1 + 2 = 3 frames: until then a new onset
  // could still bridge the gap and lengthen the segment.
  DiarizerTimeline timeline(configWith(0, 1, 0, 2, 1));
  // [5, 8) closes at frame 8 of 10; with the pad it ends at 9, inside the margin (10 − 3).
  auto update = timeline.addChunk(Matrix(10, 1).set(0, 5, 8, 0.9f).values, {});
  EXPECT_THAT(update.finalizedSegments(), IsEmpty());
  ASSERT_THAT(spans(update.tentativeSegments()), ElementsAre(Span{0, 5, 9}));
  // Kept because segments compare equal without their ids; only the id proves that the very same
  // segment is reported later.
  const Uuid pendingId = update.tentativeSegments()[0].id();

  // A chunk that cannot decide yet (no finalized rows) lists it again.
  update = timeline.addChunk({}, Matrix(2, 1).values);
  EXPECT_THAT(update.finalizedSegments(), IsEmpty());
  EXPECT_THAT(spans(update.tentativeSegments()), ElementsAre(Span{0, 5, 9}));

  // Silence past the margin: final now, reported once, the same segment.
  update = timeline.addChunk(Matrix(4, 1).values, {});
  // Now 14 rows are final, so the margin starts at 11 and the end at 9 lies before it.
  ASSERT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{0, 5, 9}));
  EXPECT_EQ(update.finalizedSegments()[0].id(), pendingId);
  EXPECT_TRUE(update.finalizedSegments()[0].isFinalized());
  EXPECT_THAT(update.tentativeSegments(), IsEmpty());
  // A later chunk must not report it again, although the speaker still lists it.
  update = timeline.addChunk(Matrix(4, 1).values, {});
  EXPECT_THAT(update.finalizedSegments(), IsEmpty());
  EXPECT_THAT(spans(finalizedOf(timeline)), ElementsAre(Span{0, 5, 9}));
}

TEST(DiarizerTimeline, ThePendingSegmentIsWhatAContinuationWithdraws) {
  DiarizerTimeline timeline(configWith(0, 0, 0, 2, 1));
  // [1, 3) is final; [6, 8) ends at 8 of 9, inside the margin (9 − 2).
  auto update = timeline.addChunk(Matrix(9, 1).set(0, 1, 3, 0.9f).set(0, 6, 8, 0.9f).values, {});
  // The end at 3 lies well before the margin at 7, so this one can no longer change.
  EXPECT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{0, 1, 3}));
  EXPECT_THAT(spans(update.tentativeSegments()), ElementsAre(Span{0, 6, 8}));
  // The next chunk's onset at 9 bridges the gap: the pending segment is taken
  // back, not the final [1, 3) before it.
  update = timeline.addChunk(Matrix(6, 1).set(0, 0, 2, 0.9f).values, {});
  // Frames 9 and 10 speak. The gap from 8 to 9 is 1 frame, within the 2 allowed, so the segment
  // grows to [6, 11). With 15 rows the margin starts at 13, which makes it final at once.
  EXPECT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{0, 6, 11}));
  EXPECT_THAT(spans(finalizedOf(timeline)), ElementsAre(Span{0, 1, 3}, Span{0, 6, 11}));
}

TEST(DiarizerTimeline, APendingSegmentFollowedByAnotherRunIsSettledInOrder) {
  // Offset pad 3: [2, 4) ends at 7, inside the margin (8 − 3); the next
  // chunk opens a new run past the gap, which settles it first.
  DiarizerTimeline timeline(configWith(0, 3, 0, 0, 1));
  auto update = timeline.addChunk(Matrix(8, 1).set(0, 2, 4, 0.9f).values, {});
  EXPECT_THAT(spans(update.tentativeSegments()), ElementsAre(Span{0, 2, 7}));
  update = timeline.addChunk(Matrix(10, 1).set(0, 1, 3, 0.9f).values, {});
  // Rows 1 and 2 are frames 9 and 10, so the new run closes at 11 and ends at 14 with the pad,
  // before the margin at 18 - 3 = 15. The onset at 9 is 2 frames past the end at 7 and no gap may
  // be bridged, so the pending segment is reported first and stays separate.
  EXPECT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{0, 2, 7}, Span{0, 9, 14}));
}

TEST(DiarizerTimeline, FinalizeCommitsAPendingSegmentOnce) {
  DiarizerTimeline timeline(configWith(0, 1, 0, 2, 1));
  timeline.addChunk(Matrix(10, 1).set(0, 5, 8, 0.9f).values, {});
  // Ends the wait early: no further rows are needed for the segment at 9 to become final.
  timeline.finalize();
  EXPECT_THAT(spans(finalizedOf(timeline)), ElementsAre(Span{0, 5, 9}));
  // Streaming on: the committed segment is neither reported again nor continued.
  const auto update = timeline.addChunk(Matrix(8, 1).set(0, 0, 2, 0.9f).values, {});
  // The onset at frame 10 is only 1 frame after the end at 9, a gap that would normally be
  // bridged. finalize() has cleared the slot's state, so a new segment starts: frames 10 and 11,
  // closed at 12, padded to 13.
  EXPECT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{0, 10, 13}));
  EXPECT_THAT(spans(finalizedOf(timeline)), ElementsAre(Span{0, 5, 9}, Span{0, 10, 13}));
}

TEST(DiarizerTimeline, AMisalignedChunkChangesNothing) {
  DiarizerTimeline timeline;
  timeline.addChunk(Matrix(4, 4).set(0, 1, 3, 0.9f).values, Matrix(2, 4).set(1, 0, 2, 0.9f).values);
  // Taken before the calls that throw; each of them must leave rows, counts and segments as they
  // are here.
  const auto before = timeline.finalizedPredictions();
  try {
    timeline.addChunk(std::vector<float>(7, 0.9f), {});
    FAIL() << "no error";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
    EXPECT_EQ(e.description(), "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
  }
  // Only the tentative half is uneven here (5 values for 4 slots). The finalized half is a full
  // row, yet it must not be stored either, so both sizes have to be checked before anything
  // changes.
  EXPECT_THROW(timeline.addChunk(DiarizerChunkResult(4, std::vector<float>(4), 1, std::vector<float>(5), 1)),
               DiarizerTimelineError);
  EXPECT_EQ(timeline.finalizedPredictions(), before);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);
  EXPECT_EQ(timeline.numTentativeFrames(), 2);
  EXPECT_THAT(spans(finalizedOf(timeline)), ElementsAre(Span{0, 1, 3}));
  // Tentative rows are numbered on from the finalized ones: their rows 0 and 1 are frames 4 and 5.
  EXPECT_THAT(spans(tentativeOf(timeline)), ElementsAre(Span{1, 4, 6}));
  // The constructor and loadPredictions() apply the same size check as addChunk().
  EXPECT_THROW(DiarizerTimeline(std::vector<float>(3), DiarizerTimelineConfig(2, 0.08f), true), DiarizerTimelineError);
  EXPECT_THROW(timeline.loadPredictions({}, std::vector<float>(6), false, false), DiarizerTimelineError);
}

TEST(DiarizerTimeline, StoredRowsAndLookUps) {
  // The last argument limits storage to 10 rows; it does not limit how many frames are counted.
  DiarizerTimeline timeline(DiarizerTimelineConfig::withFrames(4, 0.08f, 0.5f, 0.5f, 0, 0, 0, 0, 10));
  Matrix m(25, 4);
  // Each value encodes its frame, so frame 15 holds 0.15 and a look-up that is off by one row
  // shows up. The values stay below the onset, so no segments arise.
  for (std::int64_t f = 0; f < 25; ++f) m.at(2, f, static_cast<float>(f) / 100);
  timeline.addChunk(m.values, std::vector<float>(8, 0.25f));
  // 10 rows of 4 slots, while the frame count below still says 25.
  EXPECT_EQ(timeline.finalizedPredictions().size(), 40u);
  EXPECT_EQ(timeline.numFinalizedFrames(), 25);
  EXPECT_EQ(timeline.numTentativeFrames(), 2);
  EXPECT_EQ(timeline.numFrames(), 27);
  EXPECT_FLOAT_EQ(timeline.duration(), 27 * 0.08f);
  EXPECT_FLOAT_EQ(timeline.tentativeDuration(), 2 * 0.08f);
  // Look-ups take frames of the whole stream. Of 25 frames the first 15 are no longer stored and
  // read as NaN, which cannot be mistaken for a probability of 0.
  for (std::int64_t f = 0; f < 15; ++f) EXPECT_TRUE(std::isnan(timeline.finalizedProbability(2, f))) << f;
  for (std::int64_t f = 15; f < 25; ++f)
    EXPECT_FLOAT_EQ(timeline.finalizedProbability(2, f), static_cast<float>(f) / 100);
  // Frame 25 exists, but only as a tentative row; each look-up answers for its own kind of row.
  EXPECT_TRUE(std::isnan(timeline.finalizedProbability(2, 25)));
  EXPECT_TRUE(std::isnan(timeline.finalizedProbability(4, 20)));
  EXPECT_FLOAT_EQ(timeline.tentativeProbability(3, 26), 0.25f);
  // The two tentative rows are frames 25 and 26, so 24 lies before them and 27 after.
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 24)));
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 27)));
}

TEST(DiarizerTimeline, SlotsForCallers) {
  DiarizerTimeline timeline(DiarizerTimelineConfig(2, 0.08f));
  // Without a slot number the lowest free slot is used, here 0, and the speaker is created in it.
  const auto first = timeline.speaker(std::nullopt, "Ada");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index(), 0);
  EXPECT_EQ(first->name(), "Ada");
  EXPECT_EQ(timeline.speaker(0, std::nullopt), first);  // an absent name clears it
  EXPECT_EQ(first->name(), std::nullopt);
  EXPECT_EQ(timeline.speaker(std::nullopt, "Bo")->index(), 1);
  EXPECT_EQ(timeline.speaker(std::nullopt, "Cy"), nullptr);  // every slot taken
  EXPECT_EQ(timeline.speaker(2, "Cy"), nullptr);
  EXPECT_EQ(timeline.speaker(-1, "Cy"), nullptr);
  // With no slot given and none free, the speaker is refused with a null result, not swapped in
  // for another.
  EXPECT_EQ(timeline.setSpeaker(std::make_shared<DiarizerSpeaker>(), std::nullopt, false), nullptr);

  // The setter keeps slots 0 … numSpeakers − 1 and sets each kept index.
  const auto a = std::make_shared<DiarizerSpeaker>(Uuid::random(), 7);
  // Replaces the whole map: Ada and Bo are gone, -1 and 2 fall outside the two slots, and the
  // speaker made with index 7 takes the index of its key, 0.
  timeline.setSpeakers({{-1, std::make_shared<DiarizerSpeaker>()}, {0, a}, {2, std::make_shared<DiarizerSpeaker>()}});
  ASSERT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(0), a);
  EXPECT_EQ(a->index(), 0);

  // Removing hands the speaker back to the caller; a slot that is empty or out of range gives
  // null.
  EXPECT_EQ(timeline.removeSpeaker(0, false), a);
  EXPECT_EQ(timeline.removeSpeaker(0, false), nullptr);
  EXPECT_EQ(timeline.removeSpeaker(5, true), nullptr);
}

TEST(DiarizerTimeline, PlacingASpeakerOnAnOpenRunTakesItsSegment) {
  DiarizerTimeline timeline(DiarizerTimelineConfig(1, 0.08f));
  // [1, 2) closes at once. The second run opens at 3 and is still open after 6 finalized and 2
  // tentative rows, so it stands as [3, 8).
  timeline.addChunk(Matrix(6, 1).set(0, 1, 2, 0.9f).set(0, 3, 6, 0.9f).values, Matrix(2, 1, 0.9f).values);
  const auto old = timeline.speakers().at(0);
  const auto enrolled = std::make_shared<DiarizerSpeaker>(Uuid::random(), 5, "Ada");
  // The last argument hands the open run to the new speaker. The finished segment stays with the
  // old one, who is out of the timeline but still held here.
  EXPECT_EQ(timeline.setSpeaker(enrolled, 0, true), enrolled);
  EXPECT_EQ(enrolled->index(), 0);
  EXPECT_THAT(spans(enrolled->tentativeSegments()), ElementsAre(Span{0, 3, 8}));
  EXPECT_THAT(spans(old->finalizedSegments()), ElementsAre(Span{0, 1, 2}));
  EXPECT_THAT(old->tentativeSegments(), IsEmpty());
  // The slot starts afresh: the run does not go on into the next chunk.
  const auto update = timeline.addChunk(Matrix(3, 1, 0.1f).values, {});
  // Had the open state survived, the silence at frame 6 would have closed the run and reported [3,
  // 6).
  EXPECT_THAT(update.finalizedSegments(), IsEmpty());
}

TEST(DiarizerTimeline, Resets) {
  DiarizerTimeline timeline(DiarizerTimelineConfig(3, 0.08f));
  timeline.speaker(0, "Ada");
  timeline.addChunk(Matrix(5, 3).set(1, 0, 3, 0.9f).set(0, 1, 2, 0.9f).values, {});
  // Copies the ids, not the pointers, so the comparison after the reset does not depend on the
  // speaker objects.
  const auto ids = [&] {
    std::map<std::int64_t, Uuid> out;
    for (const auto& [slot, s] : timeline.speakers()) out.emplace(slot, s->id());
    return out;
  };
  const auto before = ids();
  // Slot 0 was named and slots 0 and 1 spoke; slot 2 did neither, so it has no speaker.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(timeline.hasSegments());

  // Keeps the speakers with their ids and names but drops segments, rows and the frame count.
  timeline.reset(true);
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(timeline.speakers().at(0)->name(), "Ada");
  EXPECT_FALSE(timeline.hasSegments());
  EXPECT_EQ(timeline.numFinalizedFrames(), 0);
  EXPECT_THAT(timeline.finalizedPredictions(), IsEmpty());
  // Frames count from 0 again.
  EXPECT_THAT(spans(timeline.addChunk(Matrix(3, 3).set(2, 1, 2, 0.9f).values, {}).finalizedSegments()),
              ElementsAre(Span{2, 1, 2}));

  struct Case {
    DiarizerTimeline::KeptOnReset policy;
    std::set<std::int64_t> kept;
  };
  for (const Case& c :
       {Case{DiarizerTimeline::KeptOnReset::nothing, {}}, Case{DiarizerTimeline::KeptOnReset::namedSpeakers, {0}},
        Case{DiarizerTimeline::KeptOnReset::allSpeakers, {0, 1, 2}},
        Case{DiarizerTimeline::KeptOnReset::speakersWithoutSegments, {0, 1}},
        Case{DiarizerTimeline::KeptOnReset::speakersWithSegments, {2}}}) {
    DiarizerTimeline t(DiarizerTimelineConfig(3, 0.08f));
    t.speaker(0, "Ada");
    // Creates a speaker with neither name nor segments. Slot 0 is thus named and silent, slot 1
    // unnamed and silent, and slot 2 unnamed with speech, so each policy keeps a different set.
    t.speaker(1, std::nullopt);
    t.addChunk(Matrix(4, 3).set(2, 0, 2, 0.9f).values, {});
    t.reset(c.policy);
    std::set<std::int64_t> kept;
    for (const auto& [slot, s] : t.speakers()) {
      kept.insert(slot);
      // Kept speakers lose their segments too. The policy therefore has to look at the segments
      // before they are cleared, or speakersWithSegments would keep nobody.
      EXPECT_FALSE(s->hasSegments());
    }
    EXPECT_EQ(kept, c.kept) << static_cast<int>(c.policy);
  }
}

TEST(DiarizerTimeline, LoadingWholeMatrices) {
  const DiarizerTimelineConfig config = configWith(0, 1, 0, 0, 2);
  // With false the matrix is left open: slot 1 speaks in tentative frames 6 and 7, so its segment
  // [6, 9), pad included, stays tentative.
  DiarizerTimeline open(Matrix(6, 2).set(0, 1, 3, 0.9f).values, Matrix(2, 2).set(1, 0, 2, 0.9f).values, config, false);
  EXPECT_THAT(spans(finalizedOf(open)), ElementsAre(Span{0, 1, 4}));
  EXPECT_THAT(spans(tentativeOf(open)), ElementsAre(Span{1, 6, 9}));
  EXPECT_EQ(open.numFinalizedFrames(), 6);
  EXPECT_EQ(open.numTentativeFrames(), 2);

  DiarizerTimeline complete(Matrix(6, 2).set(0, 1, 3, 0.9f).set(1, 4, 6, 0.9f).values, config, true);
  // With true the load ends like finalize(): the run still open at frame 6 is committed, and its
  // pad carries it to 7, one frame past the last row.
  EXPECT_THAT(spans(finalizedOf(complete)), ElementsAre(Span{0, 1, 4}, Span{1, 4, 7}));
  EXPECT_THAT(tentativeOf(complete), IsEmpty());

  // Loading again keeps the speakers when asked to.
  const auto speaker = complete.speakers().at(1);
  complete.loadPredictions(Matrix(3, 2).set(1, 0, 1, 0.9f).values, {}, true, true);
  EXPECT_EQ(complete.speakers().at(1), speaker);
  // The old segments are replaced, not added to, and frames start again at 0: [0, 1) plus the pad
  // of 1.
  EXPECT_THAT(spans(speaker->finalizedSegments()), ElementsAre(Span{1, 0, 2}));
  EXPECT_FALSE(complete.speakers().at(0)->hasSegments());
}

TEST(DiarizerTimeline, GroupedStepsRunUnderOneHoldOfTheLock) {
  DiarizerTimeline timeline(DiarizerTimelineConfig(2, 0.08f));
  // The steps go through the Locked argument, and the callback's result is passed out as the
  // result of withLock(). No other thread can see the timeline between the reset and the new
  // chunk.
  const auto update = timeline.withLock([](DiarizerTimeline::Locked& t) {
    t.reset(false);
    t.speaker(1, "Ada");
    return t.addChunk(Matrix(3, 2).set(1, 0, 2, 0.9f).values, {});
  });
  EXPECT_THAT(spans(update.finalizedSegments()), ElementsAre(Span{1, 0, 2}));
  EXPECT_EQ(timeline.speakers().at(1)->name(), "Ada");
}

// Readers on other threads while chunks arrive: each read is consistent by
// itself (run under ThreadSanitizer by scripts/test-tsan).
TEST(DiarizerTimeline, ReadersBesideAWriter) {
  DiarizerTimeline timeline(DiarizerTimelineConfig(2, 0.08f));
  // Atomic, because the reader threads poll it while this thread writes it.
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        for (const auto& [slot, speaker] : timeline.speakers()) {
          // A segment caught halfway through a change could show a start at or past its end.
          for (const auto& s : speaker->finalizedSegments()) EXPECT_LT(s.startFrame(), s.endFrame());
          (void)speaker->latestSegment();
        }
        (void)timeline.hasSegments();
        (void)timeline.numFrames();
      }
    });
  }
  // Each chunk adds one run in rows 1 to 3. Row 4 closes it and row 0 of any chunk is silent, so
  // neighbouring runs never join and 200 chunks give 200 segments. The tentative speech is
  // replaced each time and never becomes final.
  for (int c = 0; c < 200; ++c)
    timeline.addChunk(Matrix(6, 2).set(c % 2, 1, 4, 0.9f).values, Matrix(2, 2, 0.9f).values);
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(finalizedOf(timeline).size(), 200u);
}

// Chunked streaming, finalized at the end, gives the segments of the whole
// matrix loaded at once; each finalized segment is reported in exactly one update.
TEST(DiarizerTimelineProperty, StreamingEqualsTheWholeMatrix) {
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 random(2024);
  const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int64_t slots = uniform(1, 4);
    // The thresholds are drawn separately from 0.3 to 0.7, so the offset may lie above the onset
    // as well as below it. Storage limits are drawn too, since dropping old rows must not change
    // any segment.
    const auto config = DiarizerTimelineConfig::withFrames(
        slots, 0.08f, 0.3f + 0.1f * static_cast<float>(uniform(0, 4)), 0.3f + 0.1f * static_cast<float>(uniform(0, 4)),
        uniform(0, 3), uniform(0, 3), uniform(0, 4), uniform(0, 4),
        chance(0.3) ? std::optional<std::int64_t>(uniform(0, 20)) : std::nullopt);

    // Speech as runs: each slot switches state now and then; values scatter around it.
    const auto rows = [&](int frames, std::vector<bool>& speaking) {
      std::vector<float> values;
      for (int f = 0; f < frames; ++f) {
        for (std::int64_t s = 0; s < slots; ++s) {
          // The state is the caller's vector, so runs carry on from one chunk to the next. A flip
          // chance of 0.2 gives runs of about 5 frames, close to the pads and gaps drawn above.
          if (chance(0.2)) speaking[static_cast<std::size_t>(s)] = !speaking[static_cast<std::size_t>(s)];
          // Speech lies in 0.55 to 1.0 and silence in 0 to 0.45, so the lower and higher
          // thresholds cut into these ranges and make runs break up or join.
          float v = speaking[static_cast<std::size_t>(s)] ? 0.55f + 0.45f * static_cast<float>(uniform(0, 100)) / 100
                                                          : 0.45f * static_cast<float>(uniform(0, 100)) / 100;
          if (chance(0.01)) v = NAN;
          values.push_back(v);
        }
      }
      return values;
    };

    DiarizerTimeline streaming(config);
    std::vector<float> whole;
    std::vector<bool> speaking(static_cast<std::size_t>(slots), false);
    std::vector<Uuid> reported;
    const int chunks = uniform(1, 12);
    for (int c = 0; c < chunks; ++c) {
      // May be empty, which covers chunks that bring only tentative rows or nothing at all.
      const std::vector<float> finalized = rows(uniform(0, 10), speaking);
      whole.insert(whole.end(), finalized.begin(), finalized.end());
      std::vector<float> tentative;
      if (chance(0.6)) {
        std::vector<bool> guess = speaking;  // tentative rows are a guess that the next chunk replaces
        tentative = rows(uniform(0, 6), c + 1 == chunks ? speaking : guess);
      }
      // Only the last chunk's tentative rows belong to the whole matrix, because finalize() makes
      // them final; earlier ones are replaced by the chunk that follows.
      if (c + 1 == chunks) whole.insert(whole.end(), tentative.begin(), tentative.end());
      const auto update = streaming.addChunk(finalized, tentative);
      for (const auto& s : update.finalizedSegments()) reported.push_back(s.id());
    }

    // Before finalize(): the finalized lists hold exactly what the updates reported, once each.
    std::multiset<Uuid> listed;
    for (const auto& s : finalizedOf(streaming)) listed.insert(s.id());
    // Multisets keep repeats, so a segment reported twice but listed once shows here. The set
    // below rules out one that is doubled on both sides.
    EXPECT_EQ(std::multiset<Uuid>(reported.begin(), reported.end()), listed);
    EXPECT_EQ(std::set<Uuid>(reported.begin(), reported.end()).size(), reported.size());

    streaming.finalize();
    // The same rows in one piece, closed at once by the last argument.
    const DiarizerTimeline loaded(whole, config, true);
    EXPECT_THAT(tentativeOf(streaming), IsEmpty());
    for (std::int64_t slot = 0; slot < slots; ++slot) {
      // Compares slot, bounds and confidence but not ids, which are fresh in each timeline. The
      // confidence is compared exactly, so streaming has to sum the same frames in the same order
      // as the whole load.
      const auto listOf = [slot](const DiarizerTimeline& t) {
        std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t, float>> out;
        // Held in a local, so that find() and end() refer to the same map.
        const auto speakers = t.speakers();
        if (const auto it = speakers.find(slot); it != speakers.end()) {
          for (const auto& s : it->second->finalizedSegments()) {
            out.emplace_back(s.speakerIndex(), s.startFrame(), s.endFrame(), s.confidence());
          }
        }
        return out;
      };
      // Fatal, so the first round that differs ends the test with its round and slot in the
      // message.
      ASSERT_EQ(listOf(streaming), listOf(loaded)) << "slot " << slot;
    }
    // Holds because finalize() counts the last tentative rows as finalized, just as they were
    // appended to the whole matrix.
    EXPECT_EQ(streaming.numFinalizedFrames(), loaded.numFinalizedFrames());
  }
}
