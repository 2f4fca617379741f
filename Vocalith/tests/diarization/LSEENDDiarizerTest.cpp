// The LS-EEND diarizer on the fixture step model: before and after loading,
// streaming into the timeline, whole recordings, enrolment with its hidden
// frames, and resets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diarization/LSEENDFixtures.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/diarization/LSEENDDiarizer.hpp"
#include "vocalith/diarization/LSEENDError.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
using ::testing::Contains;
using ::testing::IsEmpty;

namespace {

using Turn = diarfixture::Turn;

// With a delay of 2 the model answers a row only once two more rows have come in, so the tests
// that use this helper see two rows held back until the session is finalized.
std::unique_ptr<LSEENDDiarizer> loaded(int convDelay = 2) {
  auto diarizer = std::make_unique<LSEENDDiarizer>(mlrt::ComputeUnits::cpuOnly);
  diarizer->initialize(lseendEngine({.convDelay = convDelay}));
  return diarizer;
}

// A single turn from 0.3 s to the end: voice(1, 2.0) is 16000 samples at 8 kHz, of which the last
// 1.7 s are speech.
std::vector<float> voice(int tone, double seconds) { return lfx::speak({{tone, 0.3, seconds}}, seconds); }

// For 6.0 s this gives voice 0 the turns 0.5-2.0 and 3.5-5.0 s, and voice 2 the turns 2.0-3.5 and
// 5.0-6.0 s, the last one cut at the end of the recording.
std::vector<float> twoVoices(double seconds) {
  std::vector<Turn> turns;
  int i = 0;
  for (double t = 0.5; t < seconds; t += 1.5, ++i) turns.push_back({i % 2 == 0 ? 0 : 2, t, std::min(seconds, t + 1.5)});
  return lfx::speak(turns, seconds);
}

// Gives the exception's text, or an empty string when f returns normally, so comparing with an
// expected message also fails if nothing was thrown.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A timeline can list a speaker without segments, which is how enrolment leaves it, so a slot
// counts here only once it has some.
std::set<std::int64_t> speakingSlots(const DiarizerTimeline& timeline) {
  std::set<std::int64_t> slots;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    if (speaker->hasSegments()) slots.insert(slot);
  }
  return slots;
}

}  // namespace

TEST(LSEENDDiarizer, BeforeAndAfterLoading) {
  LSEENDDiarizer diarizer(mlrt::ComputeUnits::cpuOnly);
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.targetSampleRate(), std::nullopt);
  EXPECT_EQ(diarizer.modelFrameHz(), std::nullopt);
  EXPECT_EQ(diarizer.numSpeakers(), std::nullopt);
  // A timeline exists even before a model is loaded, set up for one speaker.
  EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 1);
  EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
  const std::string notLoaded =
      "LS-EEND CoreML prediction failed: LS-EEND processor not initialized. Call initialize() first.";
  EXPECT_EQ(failure([&] { diarizer.process(); }), notLoaded);
  // Empty audio still gets the not-loaded error, here and in enrollSpeaker(), so that check comes
  // ahead of the samples.
  EXPECT_EQ(failure([&] { diarizer.processComplete({}, std::nullopt, std::nullopt, true, nullptr); }), notLoaded);
  EXPECT_EQ(failure([&] { diarizer.enrollSpeaker({}, std::nullopt, "A", false); }), notLoaded);
  // Unlike the three calls above, this one does not throw without a model; it reports that there
  // is nothing to finalize.
  EXPECT_EQ(diarizer.finalizeSession(), std::nullopt);
  diarizer.addAudio(voice(0, 2), std::nullopt);  // buffered unconverted, then discarded by the installation

  const auto before = diarizer.timeline();
  LogCapture log;
  diarizer.initialize(lseendEngine());
  EXPECT_THAT(log.messages("LSEENDDiarizer"), Contains("Initialized LS-EEND with pre-loaded engine"));
  // Installing an engine puts a new timeline in place, so a pointer fetched before initialize() is
  // no longer the diarizer's current one.
  EXPECT_NE(diarizer.timeline(), before);
  EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
  EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
  EXPECT_EQ(diarizer.targetSampleRate(), 8000);
  EXPECT_EQ(diarizer.numSpeakers(), 4);
  EXPECT_EQ(diarizer.decodeMaxSpeakers(), 6);
  EXPECT_EQ(diarizer.process(), std::nullopt);  // the earlier audio is gone
  // 16 kHz audio for the 8 kHz model is resampled before it is buffered.
  diarizer.addAudio(std::vector<float>(1600, 0.0f), 16000.0);
  // The 1600 samples at 16 kHz become 800 at 8 kHz, and these 800 bring the buffer to 1600. Row 1
  // is complete at 1488 samples and row 2 would need 2288, hence two rows.
  diarizer.addAudio(std::vector<float>(800, 0.0f), 8000.0);
  const auto update = diarizer.process();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult().finalizedFrameCount(), 2);  // 1600 samples: two rows
}

TEST(LSEENDDiarizer, StreamingIntoTheTimeline) {
  const auto diarizer = loaded();
  // One row taken in, not answered: a chunk of tentative rows only.
  auto update = diarizer->processSamples(std::vector<float>(688, 0.0f), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult().finalizedFrameCount(), 0);
  EXPECT_EQ(update->chunkResult().tentativeFrameCount(), 1);
  const std::vector<float> audio = twoVoices(6.0);
  std::int64_t next = 0;
  // The silent push above stands in for the first 688 samples of the recording, which are silent
  // too (speech starts at sample 4000), so the total stays at 48000 samples. Pieces of 400 are
  // half a row long.
  for (std::size_t at = 688; at < audio.size(); at += 400) {
    update = diarizer->processSamples(
        std::span<const float>(audio).subspan(at, std::min<std::size_t>(400, audio.size() - at)), std::nullopt);
    // A piece that completes no row gives no update.
    if (!update) continue;
    // Each chunk must begin where the finalized frames so far end. Tentative rows are left out of
    // the sum because a later chunk delivers them again as finalized.
    EXPECT_EQ(update->chunkResult().startFrame(), next);
    next += update->chunkResult().finalizedFrameCount();
  }
  EXPECT_EQ(diarizer->numFramesProcessed(), next);
  // Row 59 is complete at 59 × 800 + 688 = 47888 samples, so the last row is already in and the
  // flush has to release the two rows behind the delay to reach 60.
  const auto last = diarizer->finalizeSession();
  ASSERT_TRUE(last);
  EXPECT_EQ(diarizer->numFramesProcessed(), 60);
  EXPECT_EQ(speakingSlots(*diarizer->timeline()), (std::set<std::int64_t>{0, 2}));
  for (const auto& [slot, speaker] : diarizer->timeline()->speakers()) {
    EXPECT_THAT(speaker->tentativeSegments(), IsEmpty());
  }
  EXPECT_EQ(diarizer->finalizeSession(), std::nullopt);  // the session is gone
}

TEST(LSEENDDiarizer, WholeRecordings) {
  const auto diarizer = loaded();
  std::vector<std::int64_t> progress;
  const auto timeline = diarizer->processComplete(twoVoices(6.0), std::nullopt, std::nullopt, true,
                                                  [&](std::int64_t a, std::int64_t b, std::int64_t c) {
                                                    progress.insert(progress.end(), {a, b, c});
                                                  });
  // The callback ran once, with 6 s × 8000 = 48000 samples in both of its first two values.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{48000, 48000, 1}));
  EXPECT_EQ(diarizer->numFramesProcessed(), 60);
  EXPECT_EQ(speakingSlots(*timeline), (std::set<std::int64_t>{0, 2}));
  // Voice 2 has two turns, 2.0-3.5 and 5.0-6.0 s. The tolerance of 0.15 s allows for one and a
  // half frames.
  const auto& segments = timeline->speakers().at(2)->finalizedSegments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NEAR(segments[0].startTime(), 2.0f, 0.15f);
  EXPECT_NEAR(segments[0].endTime(), 3.5f, 0.15f);
}

TEST(LSEENDDiarizer, Enrolment) {
  LogCapture log;
  const auto diarizer = loaded();
  EXPECT_EQ(diarizer->enrollSpeaker({}, std::nullopt, std::nullopt, false), nullptr);
  EXPECT_THAT(log.messages("LSEENDDiarizer"),
              Contains("Failed to enroll speaker (no name) because no speech detected"));

  const auto ann = diarizer->enrollSpeaker(voice(1, 2.0), std::nullopt, "Ann", false);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->index(), 1);
  EXPECT_EQ(ann->name(), "Ann");
  // The enrolment speech must not show up as a result: the speaker stays, but its segments are
  // dropped and the frame count is back at 0.
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  const std::int64_t hidden = diarizer->visibleStartFrameOffset();
  EXPECT_EQ(hidden, 18);  // 20 rows taken in, two behind the delay
  EXPECT_THAT(log.messages("LSEENDDiarizer"),
              Contains("Enrolled speaker named 'Ann' from 16000 samples (2.0s), visible offset=18"));

  // The same voice under another name.
  EXPECT_EQ(diarizer->enrollSpeaker(voice(1, 1.0), std::nullopt, "Bea", false), nullptr);
  EXPECT_THAT(log.messages("LSEENDDiarizer"),
              Contains("Failed to enroll speaker named 'Bea': diarizer matched existing speaker 'Ann' at index 1 and "
                       "overwritingAssignedSpeakerName=false"));
  EXPECT_EQ(ann->name(), "Ann");
  // With overwriting allowed, the same speaker object comes back under the new name, so a pointer
  // kept from the first enrolment sees the change.
  EXPECT_EQ(diarizer->enrollSpeaker(voice(1, 1.0), std::nullopt, "Bea", true), ann);
  EXPECT_EQ(ann->name(), "Bea");
  EXPECT_EQ(diarizer->timeline()->speakers().size(), 1u);

  // The next process() starts the timeline at frame 0.
  const auto update = diarizer->processSamples(std::vector<float>(1600, 0.0f), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult().startFrame(), 0);

  // A whole recording right after an enrolment keeps the speaker and continues the session.
  diarizer->reset();
  EXPECT_THAT(diarizer->timeline()->speakers(), IsEmpty());
  EXPECT_EQ(diarizer->visibleStartFrameOffset(), 0);
  diarizer->enrollSpeaker(voice(2, 2.0), std::nullopt, "Cy", false);
  auto timeline = diarizer->processComplete(twoVoices(5.0), std::nullopt, std::nullopt, true, nullptr);
  ASSERT_TRUE(timeline->speakers().count(2));
  EXPECT_EQ(timeline->speakers().at(2)->name(), "Cy");
  // The continued session first answers the two enrolment frames still behind
  // the model's delay (the voice of the enrolment), so the recording's frames
  // follow them: its turn at 2.0 s is frame 22.
  const auto segments = timeline->speakers().at(2)->finalizedSegments();
  // In 5.0 s voice 2 has just one turn, 2.0-3.5 s, so the other segment can only come from the
  // enrolment.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].startFrame(), 0);
  EXPECT_EQ(segments[0].endFrame(), 2);
  EXPECT_EQ(segments[1].startFrame(), 22);
  // The session it continued is gone, and the hidden frames with it.
  EXPECT_EQ(diarizer->visibleStartFrameOffset(), 0);
  // After streaming, a whole recording starts without speakers.
  diarizer->processSamples(twoVoices(2.0), std::nullopt);
  timeline = diarizer->processComplete(voice(3, 2.0), std::nullopt, std::nullopt, true, nullptr);
  for (const auto& [slot, speaker] : timeline->speakers()) EXPECT_EQ(speaker->name(), std::nullopt);

  // Too little audio for a frame.
  diarizer->reset();
  // At 8 kHz, 300 samples are 0.0375 s. The 0.29 s in the message agrees with the delay: row 2,
  // which releases the first answer, is complete at 2 × 800 + 688 = 2288 samples, or 0.286 s.
  EXPECT_EQ(diarizer->enrollSpeaker(std::vector<float>(300, 0.1f), std::nullopt, "Dee", false), nullptr);
  EXPECT_THAT(log.messages("LSEENDDiarizer"),
              Contains("Failed to enroll speaker named 'Dee': not enough audio was provided. Please provide at least "
                       "0.29 seconds of speech."));
}

TEST(LSEENDDiarizer, ResetAndCleanup) {
  const auto diarizer = loaded();
  diarizer->processSamples(twoVoices(3.0), std::nullopt);
  ASSERT_GT(diarizer->numFramesProcessed(), 0);
  const auto timeline = diarizer->timeline();
  diarizer->reset();
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  // reset() empties the existing timeline in place, so the pointer taken before it still shows the
  // current state, in contrast to initialize().
  EXPECT_EQ(timeline->numFrames(), 0);
  diarizer->cleanup();
  EXPECT_FALSE(diarizer->isAvailable());
  // cleanup() lets go of the model but keeps the timeline object; values that come from the model
  // turn back to nullopt.
  EXPECT_EQ(diarizer->timeline(), timeline);
  EXPECT_EQ(diarizer->numSpeakers(), std::nullopt);
}
