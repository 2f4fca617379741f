// The Sortformer diarizer on the fixture main model: the streaming front end
// against the whole-recording loader, chunk timing, finalisation, whole
// recordings, enrolment and resets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "diarization/SortformerFixtures.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/diarization/SortformerDiarizer.hpp"
#include "vocalith/diarization/SortformerError.hpp"
#include "vocalith/diarization/SortformerFeatureLoader.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using Turn = diarfixture::Turn;

std::unique_ptr<SortformerDiarizer> loadedDiarizer() {
  auto diarizer = std::make_unique<SortformerDiarizer>();
  // Initialising is what makes processing possible; a diarizer that was merely constructed throws
  // notInitialized.
  diarizer->initialize(sortformerModels());
  return diarizer;
}

// Two voices taking turns of 1.5 s over `seconds`.
std::vector<float> twoVoices(double seconds) {
  // Voices 0 and 2 are used, leaving slots 1 and 3 free, so a slot filled by mistake shows up.
  return sfx::speak(diarfixture::alternating(0, 2, 1.5, seconds), seconds);
}

bool isSortformerError(const std::exception_ptr& e, SortformerErrorKind kind) {
  try {
    // An exception_ptr cannot be looked into directly; it is thrown again so that the catch
    // clauses can sort it by type. A SortformerError of another kind gives false as well.
    std::rethrow_exception(e);
  } catch (const SortformerError& error) {
    return error.kind() == kind;
  } catch (...) {
    return false;
  }
}

template <typename F>
bool throwsNotInitialized(F&& f) {
  try {
    f();
  } catch (...) {
    return isSortformerError(std::current_exception(), SortformerErrorKind::notInitialized);
  }
  // No exception at all also counts as a failure, so a call that wrongly succeeds is noticed.
  return false;
}

std::set<std::int64_t> speakingSlots(const DiarizerTimeline& timeline) {
  std::set<std::int64_t> slots;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    // A speaker can be in the timeline without having spoken, as after enrolment; such slots are
    // left out.
    if (speaker->hasSegments()) slots.insert(slot);
  }
  return slots;
}

}  // namespace

TEST(SortformerDiarizer, BeforeInitialisation) {
  SortformerDiarizer diarizer;
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.targetSampleRate(), 16000);
  // 12.5 frames a second at 16000 Hz means 1280 samples, or 80 ms, for each output frame.
  EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
  EXPECT_EQ(diarizer.numSpeakers(), 4);
  EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 4);
  diarizer.addAudio(std::vector<float>(4000, 0.0f), std::nullopt);
  EXPECT_EQ(diarizer.bufferedFeatureFrames(), 24);  // (4000 − 200) / 160 + 1
  EXPECT_TRUE(throwsNotInitialized([&] { diarizer.process(); }));
  // processSamples takes its samples in before it fails.
  EXPECT_TRUE(throwsNotInitialized([&] { diarizer.processSamples(std::vector<float>(1600, 0.0f), 16000.0); }));
  // The 4000 and 1600 samples count as one stream: (5600 - 200) / 160 rounds down to 33, and one
  // more makes 34.
  EXPECT_EQ(diarizer.bufferedFeatureFrames(), 34);
  EXPECT_TRUE(throwsNotInitialized([&] { diarizer.finalizeStream(); }));
  // Even an empty recording fails without a model, unlike the empty enrolment at the end of this
  // test.
  EXPECT_TRUE(throwsNotInitialized([&] { diarizer.processComplete({}, std::nullopt, std::nullopt, true, nullptr); }));
  EXPECT_TRUE(throwsNotInitialized([&] { diarizer.enrollSpeaker(twoVoices(1), std::nullopt, "A", false); }));
  // Empty enrolment audio is answered before the model is needed.
  EXPECT_EQ(diarizer.enrollSpeaker({}, std::nullopt, "A", false), nullptr);
}

TEST(SortformerDiarizer, StreamedFeaturesFollowTheWholeRecordingsGrid) {
  const std::vector<float> audio = twoVoices(4.0);
  // The loader sees the whole recording at once and gives the reference that the streamed features
  // must meet.
  SortformerFeatureLoader loader(SortformerConfig::defaultPreset(), audio);
  std::mt19937 random(7);
  for (int round = 0; round < 3; ++round) {
    SortformerDiarizer diarizer;  // no model: the features stay buffered
    std::size_t at = 0;
    while (at < audio.size()) {
      // The first round uses pieces of 1 to 50 samples, shorter than the hop of 160, so many calls
      // complete no frame. The later rounds go up to 3000, which can complete several. The fixed
      // seed makes each run cut the audio alike.
      const std::size_t piece = std::min<std::size_t>(audio.size() - at, 1 + random() % (round == 0 ? 50 : 3000));
      diarizer.addAudio(std::span<const float>(audio).subspan(at, piece));
      at += piece;
    }
    const std::vector<float> streamed = diarizer.bufferedFeatures();
    // Every mel frame whose window lies inside the audio: (64000 − 200) / 160 + 1.
    ASSERT_EQ(streamed.size(), std::size_t{399 * 128});
    for (std::size_t i = 0; i < streamed.size(); ++i) {
      ASSERT_NEAR(streamed[i], loader.featSeq()[i], 1e-4f) << i;
    }
  }
}

TEST(SortformerDiarizer, TheFirstChunkAndContinuousStarts) {
  const std::vector<float> audio = twoVoices(8.0);
  {
    const auto diarizer = loadedDiarizer();
    // The first chunk needs 104 mel frames, which takes 103 · 160 + 200 = 16680 samples. One
    // sample fewer yields nothing, and the next call adds just that one.
    EXPECT_EQ(diarizer->processSamples(std::span<const float>(audio).first(16679), std::nullopt), std::nullopt);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    const auto update = diarizer->processSamples(std::span<const float>(audio).subspan(16679, 1), std::nullopt);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult().startFrame(), 0);
    // The 104 mel frames make 13 output frames of 8 each: 6 are final, and the 7 after them are
    // tentative until more audio arrives.
    EXPECT_EQ(update->chunkResult().finalizedFrameCount(), 6);
    EXPECT_EQ(update->chunkResult().tentativeFrameCount(), 7);
    // Of the 104 frames 40 are dropped. The next chunk starts 8 into what is left, at mel frame
    // 48, which is 6 · 8; the 8 before it stay as left context.
    EXPECT_EQ(diarizer->bufferedFeatureFrames(), 64);
    EXPECT_EQ(diarizer->nextChunkStart(), 8);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
    // Nothing new buffered: no frame, no change.
    EXPECT_EQ(diarizer->process(), std::nullopt);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);
  }
  const auto diarizer = loadedDiarizer();
  std::mt19937 random(3);
  std::int64_t next = 0;
  std::size_t at = 0;
  while (at < audio.size()) {
    const std::size_t piece = std::min<std::size_t>(audio.size() - at, 1 + random() % 2500);
    if (const auto update = diarizer->processSamples(std::span<const float>(audio).subspan(at, piece), std::nullopt)) {
      // Chunks join without gap or overlap: each one starts where the final frames of the one
      // before ended, however the audio was cut.
      EXPECT_EQ(update->chunkResult().startFrame(), next);
      next = update->chunkResult().finalizedEndFrame();
    }
    at += piece;
  }
  EXPECT_EQ(next, diarizer->numFramesProcessed());
  // Eight seconds hold 100 frames. The stream is not finalised, so the last of them still wait for
  // the audio that should follow.
  EXPECT_GT(next, 80);
}

TEST(SortformerDiarizer, StreamingAndTheWholeRecordingAgree) {
  const std::vector<float> audio = twoVoices(12.0);
  const auto streaming = loadedDiarizer();
  std::vector<float> streamed;
  std::vector<std::int64_t> chunkEnds;
  // Pieces of 1600 samples are shorter than the 7680 a chunk moves on by, so no call has more than
  // one new chunk to run.
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const auto piece = std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at));
    if (const auto update = streaming->processSamples(piece, std::nullopt)) {
      // Tentative values are left out, since a later chunk decides those frames again.
      const auto& values = update->chunkResult().finalizedPredictions();
      streamed.insert(streamed.end(), values.begin(), values.end());
      chunkEnds.push_back(update->chunkResult().finalizedEndFrame());
    }
  }
  const auto whole = loadedDiarizer();
  const auto timeline = whole->processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
  EXPECT_EQ(whole->numFramesProcessed(), 150);  // ⌈192000 / 1280⌉
  const std::vector<float> all = timeline->finalizedPredictions();
  ASSERT_EQ(all.size(), std::size_t{150 * 4});
  ASSERT_GE(chunkEnds.size(), 2u);
  // Each frame has 4 values, one per speaker. The comparison stops at the end of the last chunk
  // but one; the size check above keeps that index from running below zero.
  const auto compared = static_cast<std::size_t>(chunkEnds[chunkEnds.size() - 2] * 4);
  for (std::size_t i = 0; i < compared; ++i) ASSERT_NEAR(streamed[i], all[i], 1e-4f) << i;
  EXPECT_EQ(speakingSlots(*timeline), (std::set<std::int64_t>{0, 2}));
  EXPECT_THAT(timeline->tentativePredictions(), IsEmpty());
}

TEST(SortformerDiarizer, EachCallSeesItsOwnStateOnASharedStore) {
  // One stream alone on a store and reset once, then a second one taking
  // turns with it: the store skips rewriting the cache and queue it holds.
  const auto store = sortformerModels();
  SortformerDiarizer first;
  SortformerDiarizer second;
  first.initialize(store);
  second.initialize(store);
  // The two streams use different voices and turn lengths, so their caches differ and a mix-up on
  // the shared store shows in the values.
  const std::vector<float> voices[] = {twoVoices(60.0), sfx::speak(diarfixture::alternating(1, 3, 2.5, 60.0), 60.0)};
  // The reset at 25 s comes while the first stream is alone on the store, and the second stream
  // joins at 30 s, so both situations are covered separately.
  constexpr std::size_t kReset = 25 * 16000;
  constexpr std::size_t kJoin = 30 * 16000;
  const auto piece = [&](int d, std::size_t at) {
    return std::span<const float>(voices[d]).subspan(at, std::min<std::size_t>(1600, voices[d].size() - at));
  };
  std::vector<float> finalized[2];
  const auto feed = [&](SortformerDiarizer& diarizer, int d, std::size_t at) {
    // A copy is taken because processSamples moves the state on, while the store still holds what
    // the model was given for that call.
    const SortformerStreamingState before = diarizer.state();
    const auto update = diarizer.processSamples(piece(d, at), std::nullopt);
    // Without an update no chunk ran, so the store's arrays say nothing about this call.
    if (!update) return;
    // One chunk per piece: the model was given the cache and the queue as they stood before the call.
    std::vector<float> cache = before.spkcache;
    // The state holds just the rows in use, while the model's arrays have a fixed size of 188 and
    // 40 rows of 512. Zeros are expected after the used rows, so rows left behind by the other
    // stream make the comparison fail.
    cache.resize(188 * 512, 0.0f);
    std::vector<float> queue = before.fifo;
    queue.resize(40 * 512, 0.0f);
    ASSERT_EQ(store->spkcacheArray()->toFloats(), cache) << d << " at " << at;
    ASSERT_EQ(store->fifoArray()->toFloats(), queue) << d << " at " << at;
    const auto& values = update->chunkResult().finalizedPredictions();
    finalized[d].insert(finalized[d].end(), values.begin(), values.end());
  };
  for (std::size_t at = 0; at < voices[0].size(); at += 1600) {
    if (at == kReset) first.reset();
    feed(first, 0, at);
    // From 30 s on the streams alternate piece by piece, so each finds the store as the other left
    // it.
    if (at >= kJoin) feed(second, 1, at);
  }
  // Sixty seconds should be enough to fill the speaker cache. This makes sure the test really
  // reached the compressed state.
  ASSERT_TRUE(first.state().spkcachePreds) << "the cache was never compressed";
  // Alone on stores of their own, the streams give the same predictions.
  for (int d = 0; d < 2; ++d) {
    const auto alone = loadedDiarizer();
    std::vector<float> expected;
    // The second stream starts at 30 s here too, and the first is reset at the same sample, so
    // both see exactly the audio they saw on the shared store.
    for (std::size_t at = d == 0 ? 0 : kJoin; at < voices[d].size(); at += 1600) {
      if (d == 0 && at == kReset) alone->reset();
      if (const auto update = alone->processSamples(piece(d, at), std::nullopt)) {
        const auto& values = update->chunkResult().finalizedPredictions();
        expected.insert(expected.end(), values.begin(), values.end());
      }
    }
    // Equality is exact: sharing a store may not change even the rounding.
    EXPECT_EQ(finalized[d], expected) << d;
  }
}

TEST(SortformerDiarizer, ShortRecordingsAndProgress) {
  const auto diarizer = loadedDiarizer();
  std::vector<std::int64_t> progress;
  const auto timeline = diarizer->processComplete(sfx::speak({{1, 0.1, 0.9}}, 1.0), std::nullopt, std::nullopt, true,
                                                  [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                    // Each call adds three numbers, so the flat list
                                                    // below reads as triples of samples done, total
                                                    // samples and chunks.
                                                    progress.insert(progress.end(), {done, total, chunks});
                                                  });
  // Shorter than one chunk and its right context, yet diarized: 13 frames.
  EXPECT_EQ(diarizer->numFramesProcessed(), 13);
  EXPECT_EQ(speakingSlots(*timeline), (std::set<std::int64_t>{1}));
  // A chunk moves on by 6 · 1280 = 7680 samples. The third would reach 23040 and is held to the
  // total of 16000.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{7680, 16000, 1, 15360, 16000, 2, 16000, 16000, 3}));

  // An empty recording is a valid call: it clears the frames and speakers of the one before.
  diarizer->processComplete({}, std::nullopt, std::nullopt, true, nullptr);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_THAT(diarizer->timeline()->speakers(), IsEmpty());
}

TEST(SortformerDiarizer, Finalisation) {
  // The capture has to exist before the diarizer is loaded, because the message checked at the end
  // is logged during initialisation.
  LogCapture log;
  const auto diarizer = loadedDiarizer();
  // Nothing pending: no padding, nothing emitted, the timeline finalized.
  EXPECT_EQ(diarizer->finalizeStream(), std::nullopt);
  EXPECT_EQ(diarizer->bufferedSamples(), 0);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);

  const std::vector<float> audio = sfx::speak({{3, 0.0, 3.0}}, 3.0);
  diarizer->processSamples(audio, std::nullopt);
  const std::int64_t before = diarizer->numFramesProcessed();
  const std::int64_t pending = diarizer->timeline()->numTentativeFrames();
  // Without tentative frames the finalisation below would have nothing to emit, and the checks
  // after it would prove nothing.
  ASSERT_GT(pending, 0);
  const auto last = diarizer->finalizeStream();
  ASSERT_TRUE(last);
  // Finalising emits at most one chunk of 6 frames, and no more than were pending: 7 pending give
  // 6, and 4 give 4.
  EXPECT_EQ(diarizer->numFramesProcessed(), before + std::min<std::int64_t>(6, pending));
  EXPECT_EQ(last->finalizedEndFrame(), diarizer->numFramesProcessed());
  EXPECT_EQ(last->tentativeFrameCount(), 0);
  EXPECT_EQ(diarizer->bufferedSamples(), 0);  // no padding left behind
  EXPECT_EQ(diarizer->bufferedFeatureFrames(), 0);
  const auto timeline = diarizer->timeline();
  EXPECT_EQ(timeline->numTentativeFrames(), 0);
  for (const auto& [slot, speaker] : timeline->speakers()) EXPECT_THAT(speaker->tentativeSegments(), IsEmpty());
  // The audio has voice 3 alone, so a segment in another slot would have come from the padding or
  // the finalising.
  EXPECT_EQ(speakingSlots(*timeline), (std::set<std::int64_t>{3}));
  EXPECT_THAT(log.messages("SortformerDiarizerPipeline"), Contains("Sortformer initialized with pre-loaded models"));
}

TEST(SortformerDiarizer, Enrolment) {
  LogCapture log;
  const auto diarizer = loadedDiarizer();
  // Too little audio: a warning asking for 1.04 s, and the samples do not stay behind.
  EXPECT_EQ(diarizer->enrollSpeaker(sfx::speak({{0, 0, 0.5}}, 0.5), std::nullopt, "Ann", false), nullptr);
  // The 1.04 s are 13 output frames of 80 ms, a chunk's 6 and the 7 after them.
  EXPECT_THAT(log.messages("SortformerDiarizerPipeline"),
              Contains("Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at least "
                       "1.04 seconds of speech."));
  EXPECT_EQ(diarizer->bufferedSamples(), 0);
  EXPECT_EQ(diarizer->bufferedFeatureFrames(), 0);

  const auto ann = diarizer->enrollSpeaker(sfx::speak({{0, 0, 3}}, 3), std::nullopt, "Ann", false);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->name(), "Ann");
  // The speaker's index is the slot the model chose for the voice, not the order of enrolment;
  // voice 0 lands in slot 0.
  EXPECT_EQ(ann->index(), 0);
  // Enrolment leaves no trace on the time axis: no segments and no processed frames. What stays is
  // the name in the timeline and the voice in the streaming state.
  EXPECT_FALSE(ann->hasSegments());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_GT(diarizer->state().fifoLength, 0);  // the voice is in the model's memory

  // The same voice under another name.
  EXPECT_EQ(diarizer->enrollSpeaker(sfx::speak({{0, 0, 2}}, 2), std::nullopt, "Bea", false), nullptr);
  EXPECT_THAT(log.messages("SortformerDiarizerPipeline"),
              Contains("Failed to enroll speaker named 'Bea': diarizer matched existing speaker 'Ann' at index 0 and "
                       "overwritingAssignedSpeakerName=false"));
  EXPECT_EQ(ann->name(), "Ann");
  // A refused enrolment must not leave its own speech in the timeline either.
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
  const auto bea = diarizer->enrollSpeaker(sfx::speak({{0, 0, 2}}, 2), std::nullopt, "Bea", true);
  // Overwriting renames the existing speaker and returns the same object, so the pointer held
  // since the first enrolment shows the new name.
  EXPECT_EQ(bea, ann);
  EXPECT_EQ(ann->name(), "Bea");

  // A whole recording right after enrolment keeps the named speaker.
  auto timeline = diarizer->processComplete(twoVoices(6), std::nullopt, std::nullopt, true, nullptr);
  // No reset comes between, so the enrolled voice is still known to the model and the recording's
  // voice 0 falls into the slot named Bea.
  ASSERT_TRUE(timeline->speakers().count(0));
  EXPECT_EQ(timeline->speakers().at(0)->name(), "Bea");
  // After streaming, a whole recording starts clean.
  diarizer->reset();
  EXPECT_THAT(diarizer->timeline()->speakers(), IsEmpty());
  diarizer->processSamples(twoVoices(2), std::nullopt);
  // The enrolment now sits between two stretches of streamed audio. Once audio has been streamed,
  // processComplete drops the earlier state, names included, so no speaker below has one.
  diarizer->enrollSpeaker(sfx::speak({{1, 0, 2}}, 2), std::nullopt, "Cy", false);
  diarizer->processSamples(twoVoices(2), std::nullopt);
  timeline = diarizer->processComplete(twoVoices(3), std::nullopt, std::nullopt, true, nullptr);
  for (const auto& [slot, speaker] : timeline->speakers()) EXPECT_EQ(speaker->name(), std::nullopt);
}

TEST(SortformerDiarizer, ResetAndCleanup) {
  const auto diarizer = loadedDiarizer();
  diarizer->processSamples(twoVoices(4), std::nullopt);
  ASSERT_GT(diarizer->numFramesProcessed(), 0);
  // The pointer is taken before the reset to show that the timeline is emptied in place: a caller
  // who holds it sees the cleared one, not an old copy.
  const auto timeline = diarizer->timeline();
  diarizer->reset();
  // Reset clears the stream but keeps the models, so no new initialisation is needed.
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_EQ(timeline->numFrames(), 0);
  EXPECT_THAT(timeline->speakers(), IsEmpty());
  EXPECT_EQ(diarizer->state().fifoLength, 0);
  diarizer->cleanup();
  EXPECT_FALSE(diarizer->isAvailable());
  // Cleanup lets go of the models and not of the timeline, which stays the same object.
  EXPECT_EQ(diarizer->timeline(), timeline);
  EXPECT_TRUE(throwsNotInitialized([&] { diarizer->process(); }));
}
