// The segmentation-and-embedding diarizer on the fixture models: chunking,
// the configurations it refuses, local speakers, segments and their times,
// speaker ids across chunks and calls, and debug results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "diarization/DiarizationFixtures.hpp"
#include "mlrt/Profiling.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/diarization/DiarizerManager.hpp"
#include "vocalith/foundation/DiarizerError.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The length of one segmentation frame in seconds. The tests use it to turn frame numbers into
// times and as the tolerance where a turn's edge falls between two frames.
constexpr double kStep = DiarizerManager::frameStepSeconds;

// Each call gives a manager with a speaker database of its own, so ids start again at "1", while
// the fixture models are loaded once and shared by the whole program.
std::unique_ptr<DiarizerManager> ready(DiarizerConfig config = {}) {
  auto manager = std::make_unique<DiarizerManager>(config);
  manager->initialize(fixtureModels());
  return manager;
}

struct Seg {
  std::string speaker;
  double start;
  double end;
};

std::vector<Seg> segmentsOf(const DiarizationResult& result) {
  std::vector<Seg> out;
  for (const auto& s : result.segments()) out.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
  return out;
}

// Counts every prediction the runtime records while the body runs, embedding models included, not
// segmentation alone. The counter belongs to the whole process, so it is reset first and read
// before profiling is switched off, and calls must not be nested.
std::uint64_t segmentationRuns(const std::function<void()>& body) {
  mlrt::profiling::setEnabled(true);
  mlrt::profiling::reset();
  body();
  const auto calls = mlrt::profiling::predictionCalls();
  mlrt::profiling::setEnabled(false);
  return calls;
}

}  // namespace

// Pass 0 calls a manager that was never initialised and pass 1 one that was cleaned up; both must
// fail with the same kind of error. Pass 0 initialises and cleans up only after its own call has
// failed.
TEST(DiarizerManager, LifecycleAndUninitialisedCalls) {
  LogCapture log;
  DiarizerManager manager;
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.segmentationModel(), nullptr);
  const std::vector<float> audio(16000, 0.1f);
  for (int pass = 0; pass < 2; ++pass) {
    try {
      manager.performCompleteDiarization(audio);
      FAIL() << "no error";
    } catch (const DiarizerError& e) {
      EXPECT_EQ(e.kind(), DiarizerError::Kind::notInitialized);
    }
    if (pass == 0) {
      manager.initialize(fixtureModels());
      EXPECT_TRUE(manager.isAvailable());
      EXPECT_TRUE(manager.embeddingExtractor());
      manager.cleanup();
    }
  }
  EXPECT_THROW(manager.extractSpeakerEmbedding(audio), DiarizerError);
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_TRUE(manager.embeddingExtractor());  // the extractor remains
  // The list is exact, so the refused calls must not log anything under this category.
  EXPECT_THAT(log.messages("Diarizer"),
              ElementsAre("Initializing diarization system", "EmbeddingExtractor initialized with embedding model",
                          "Diarization resources cleaned up"));
  // The database's thresholds follow the configuration.
  EXPECT_FLOAT_EQ(manager.speakerManager().speakerThreshold(), 0.84f);
  EXPECT_FLOAT_EQ(manager.speakerManager().embeddingThreshold(), 0.56f);
}

TEST(DiarizerManager, TwoVoicesKeepTheirIdsAcrossChunksAndCalls) {
  auto manager = ready();
  // 3 s turns, voice A (tone 0) first: turns cross the chunk boundaries at 10 and 20 s.
  const auto turns = dfx::alternating(0, 1, 3.0, 25.0);
  const auto audio = dfx::speak(turns, 25.0);
  std::optional<DiarizationResult> first;
  // 25 s in 10 s chunks are three chunks, starting at 0, 10 and 20 s. Each takes one segmentation
  // run and, with two voices speaking in it, two further predictions: 3 + 2 × 3 = 9.
  EXPECT_EQ(segmentationRuns([&] { first = manager->performCompleteDiarization(audio); }), 3u + 2 * 3u);
  const auto segments = segmentsOf(*first);
  ASSERT_FALSE(segments.empty());
  // Every segment lies within one turn of its voice; A is speaker 1, B speaker 2.
  std::set<std::string> ids;
  for (const Seg& s : segments) {
    ids.insert(s.speaker);
    // A segment may stick out of its turn by one frame at either end, since times are whole
    // frames. Segments here last about a second or more, so this slack cannot place one in a
    // neighbouring turn.
    const auto turn = std::find_if(turns.begin(), turns.end(), [&](const dfx::Turn& t) {
      return s.start >= t.start - kStep && s.end <= t.end + kStep;
    });
    ASSERT_NE(turn, turns.end()) << s.start << " " << s.end;
    EXPECT_EQ(s.speaker, turn->tone == 0 ? "1" : "2") << s.start;
  }
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
  // Each part of a turn that a chunk's frames cover for over a second is found.
  for (const dfx::Turn& t : turns) {
    for (const double chunk : {0.0, 10.0, 20.0}) {
      const double from = std::max(t.start, chunk);
      // Clips the turn to what the chunk's 589 frames cover, about 9.94 s. The turn from 18 to 21
      // s gives 18 to 19.94 in the chunk at 10 s, which must be found, and 20 to 21 in the chunk
      // at 20 s, which is passed over below.
      const double to = std::min({t.end, chunk + 589 * kStep, 25.0});
      // Skips parts near the one-second minimum, where rounding to frames decides whether they are
      // reported. It also skips turns that do not meet the chunk at all, for which the difference
      // is negative.
      if (to - from < 1.05) continue;
      const bool found = std::any_of(segments.begin(), segments.end(), [&](const Seg& s) {
        return std::fabs(s.start - from) <= kStep && std::fabs(s.end - to) <= kStep;
      });
      EXPECT_TRUE(found) << "turn part " << from << " to " << to;
    }
  }

  // A second call: the same voices, the same ids, no new speakers.
  const auto again =
      segmentsOf(manager->performCompleteDiarization(dfx::speak(dfx::alternating(1, 0, 3.0, 12.0), 12.0), 16000, 25));
  ASSERT_FALSE(again.empty());
  // Voice B speaks first this time. Had the database been emptied between the calls, it would have
  // become speaker "1".
  EXPECT_EQ(again.front().speaker, "2");
  // The start time passed to the call is added to the segment times, so audio analysed in pieces
  // keeps one time line.
  EXPECT_NEAR(again.front().start, 25, 1e-5);
  EXPECT_EQ(manager->speakerManager().speakerCount(), 2);
}

// Chunk length and overlap are rounded to whole seconds separately, and the difference is the
// step. With 10 and 2.5 the overlap becomes 3 and the step 7, giving 0, 7, 14 and 21; rounding the
// difference of 7.5 instead would give 8.
TEST(DiarizerManager, ChunkStarts) {
  struct Case {
    float duration, overlap;
    double seconds, atTime;
    std::vector<double> starts;
  };
  const std::vector<Case> cases = {
      {10, 0, 25, 0, {0, 10, 20}},       {10.4f, 0, 25, 0, {0, 10, 20}},
      {5.5f, 0, 13, 0, {0, 6, 12}},  // halves away from zero
      {5.4f, 0, 13, 0, {0, 5, 10}},      {10, 2, 25, 0, {0, 8, 16, 24}},
      {10, 2.5f, 25, 0, {0, 7, 14, 21}}, {10, 0, 5, 100, {100}},  // shorter than a chunk: one chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.duration << " " << c.overlap);
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    // The last chunk may hold a single second of audio, such as the one at 24 s of 25, so the
    // minimum is lowered to let it still give a segment.
    config.minSpeechDuration = 0.5f;
    auto manager = ready(config);
    // One voice all along: each chunk gives one segment from its start.
    const auto result =
        manager->performCompleteDiarization(dfx::speak({{0, 0, c.seconds}}, c.seconds), 16000, c.atTime);
    std::vector<double> starts;
    for (const Seg& s : segmentsOf(result)) {
      starts.push_back(s.start);
      EXPECT_EQ(s.speaker, "1");
    }
    // Stops here on a wrong count, because the loop below indexes both lists by the same i.
    ASSERT_EQ(starts.size(), c.starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 1e-4);
  }
  // Empty audio is not an error: it gives an empty result, and neither the set-up nor the call
  // runs a prediction.
  EXPECT_EQ(segmentationRuns([&] { EXPECT_THAT(ready()->performCompleteDiarization({}).segments(), IsEmpty()); }), 0u);
}

// Settings that would loop forever, leave audio unanalysed or are not numbers
// are refused before any model runs.
TEST(DiarizerManager, RefusedConfigurations) {
  // The last field is the setting that the error text must mention, so that the user learns which
  // value to change.
  struct Case {
    const char* what;
    DiarizerConfig config;
    std::int64_t sampleRate;
    std::string names;
  };
  // Starts from the default configuration and changes one setting, so a refusal can be put down to
  // that setting.
  const auto with = [](auto change) {
    DiarizerConfig c;
    change(c);
    return c;
  };
  // The checks apply to rounded values: an overlap of 9.5 becomes 10, the chunk's full length, and
  // leaves a step of 0; a chunk of 0.4 becomes 0, and one of 10.5 becomes 11. A negative overlap
  // of 2 would step 12 s with 10 s chunks and leave gaps. At 48 kHz the default 10 s are 480000
  // samples, three times as many as at 16 kHz.
  const std::vector<Case> cases = {
      {"overlap equal to the chunk", with([](auto& c) { c.chunkOverlap = 10; }), 16000, "chunkOverlap"},
      {"overlap that rounds up to the chunk", with([](auto& c) { c.chunkOverlap = 9.5f; }), 16000, "chunkOverlap"},
      {"overlap beyond the chunk", with([](auto& c) { c.chunkOverlap = 12; }), 16000, "chunkOverlap"},
      {"negative overlap", with([](auto& c) { c.chunkOverlap = -2; }), 16000, "chunkOverlap"},
      {"chunk of no whole second", with([](auto& c) { c.chunkDuration = 0.4f; }), 16000, "chunkDuration"},
      {"chunk beyond the window", with([](auto& c) { c.chunkDuration = 15; }), 16000, "chunkDuration"},
      {"chunk that rounds beyond the window", with([](auto& c) { c.chunkDuration = 10.5f; }), 16000, "chunkDuration"},
      {"window in samples", DiarizerConfig{}, 48000, "chunkDuration"},
      {"not a number", with([](auto& c) { c.chunkDuration = NAN; }), 16000, "chunkDuration"},
      {"infinite threshold", with([](auto& c) { c.clusteringThreshold = INFINITY; }), 16000, "clusteringThreshold"},
      {"infinite minimum", with([](auto& c) { c.minActiveFramesCount = -INFINITY; }), 16000, "minActiveFramesCount"},
      {"no rate", DiarizerConfig{}, 0, "sampleRate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto manager = ready(c.config);
    // The body catches the error itself, so the helper still gets to read the count and switch
    // profiling off.
    const auto runs = segmentationRuns([&] {
      try {
        // The audio is not empty, since an empty call also runs no model and would hide a missing
        // check.
        manager->performCompleteDiarization(std::vector<float>(32000, 0.1f), c.sampleRate);
        ADD_FAILURE() << "accepted";
      } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
        EXPECT_THAT(e.description(), HasSubstr(c.names));
        EXPECT_THAT(e.description(), testing::StartsWith("Processing failed: "));
      }
    });
    EXPECT_EQ(runs, 0u);
  }
}

// Each case states its segments as frame numbers, the end being one past the last frame. 59 frames
// last 0.996 s and fall short of the one-second minimum, while 60 last 1.0125 s and are reported.
// In the last case two voices overlap from frame 100 to 250, and both are reported for that time.
TEST(DiarizerManager, LocalSpeakersAndTheirSegments) {
  struct Case {
    const char* what;
    std::vector<dfx::Turn> turns;
    double offset;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> segments;  // speaker, first and end frame
  };
  const std::vector<Case> cases = {
      {"59 frames are too short, 60 are reported",
       {framesTurn(0, 50, 109), framesTurn(0, 200, 260)},
       0,
       {{"1", 200, 260}}},
      {"a voice over the whole window", {{0, 0, 10}}, 3.5, {{"1", 0, 589}}},
      {"segments starting together follow the local speakers' order",
       {framesTurn(0, 100, 250), framesTurn(2, 100, 400), framesTurn(0, 450, 550)},
       0,
       {{"1", 100, 250}, {"2", 100, 400}, {"1", 450, 550}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto manager = ready();
    const auto result = manager->performCompleteDiarization(dfx::speak(c.turns, 10), 16000, c.offset);
    const auto found = segmentsOf(result);
    ASSERT_EQ(found.size(), c.segments.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& [speaker, from, to] = c.segments[i];
      EXPECT_EQ(found[i].speaker, speaker);
      // The expected time is worked out in double and narrowed last. EXPECT_FLOAT_EQ allows a few
      // rounding steps, far less than a frame, so a segment off by one frame fails.
      EXPECT_FLOAT_EQ(found[i].start, static_cast<float>(c.offset + kStep * static_cast<double>(from)));
      EXPECT_FLOAT_EQ(found[i].end, static_cast<float>(c.offset + kStep * static_cast<double>(to)));
    }
  }
}

// A voice needs more active frames than the minimum, not just as many: 10 give nothing and 11 give
// one speaker.
TEST(DiarizerManager, ActivityAtTheMinimumGivesNoSpeaker) {
  for (const auto& [frames, expected] : {std::pair{10, 0u}, std::pair{11, 1u}}) {
    DiarizerConfig config;
    // 10 frames last about 0.169 s, so with the duration limit at 0.1 s it is the activity check
    // that drops the voice.
    config.minSpeechDuration = 0.1f;
    auto manager = ready(config);
    const auto result = manager->performCompleteDiarization(dfx::speak({framesTurn(1, 100, 100 + frames)}, 10));
    EXPECT_EQ(result.segments().size(), expected) << frames;
    // A voice that is dropped must not leave an entry in the speaker database either.
    EXPECT_EQ(manager->speakerManager().speakerCount(), static_cast<std::int64_t>(expected));
  }
}

TEST(DiarizerManager, SegmentsCarryTheChunkEmbeddingAndQuality) {
  auto manager = ready();
  const auto result = manager->performCompleteDiarization(dfx::speak({framesTurn(2, 0, 300)}, 10));
  ASSERT_EQ(result.segments().size(), 1u);
  const TimedSpeakerSegment& s = result.segments()[0];
  // Cosine compares direction alone; the embedding keeps its length, which the quality score below
  // depends on.
  EXPECT_GT(cosine(s.embedding(), dfx::toneDirection(2)), 0.999f);
  float norm = 0;
  for (float x : s.embedding()) norm += x * x;
  norm = std::sqrt(norm);
  // 300 active frames over 300 frames, times min(‖e‖ ÷ 10, 1).
  EXPECT_FLOAT_EQ(s.qualityScore(), std::min(norm / 10, 1.0f));
  EXPECT_GE(s.qualityScore(), 0);
}

TEST(DiarizerManager, DebugResults) {
  DiarizerConfig config;
  config.debugMode = true;
  auto manager = std::make_unique<DiarizerManager>(config);
  DiarizerModels models = fixtureModels();
  // fixtureModels returns a copy, so setting a recognisable duration here leaves the shared models
  // as they are for other tests.
  models.compilationDuration = 1.5;
  manager->initialize(models);

  // With debugging on, empty audio still yields timings and a database: the compile time is
  // carried over, the three stage times add up to zero, and the database is present but empty.
  const auto empty = manager->performCompleteDiarization({});
  ASSERT_TRUE(empty.timings());
  EXPECT_DOUBLE_EQ(empty.timings()->modelCompilationSeconds(), 1.5);
  EXPECT_DOUBLE_EQ(empty.timings()->segmentationSeconds() + empty.timings()->embeddingExtractionSeconds() +
                       empty.timings()->speakerClusteringSeconds(),
                   0);
  ASSERT_TRUE(empty.speakerDatabase());
  EXPECT_THAT(*empty.speakerDatabase(), IsEmpty());

  // This voice becomes speaker "1" and the next call's voice "2". The result of the second call
  // must list both, although it heard just one of them.
  manager->performCompleteDiarization(dfx::speak({{0, 0, 5}}, 5));
  const auto second = manager->performCompleteDiarization(dfx::speak({{1, 0, 5}}, 5));
  ASSERT_TRUE(second.speakerDatabase());
  // Speakers of earlier calls are listed too.
  EXPECT_EQ(second.speakerDatabase()->size(), 2u);
  EXPECT_GT(cosine(second.speakerDatabase()->at("1"), dfx::toneDirection(0)), 0.999f);
  const PipelineTimings& t = *second.timings();
  EXPECT_GT(t.segmentationSeconds(), 0);
  EXPECT_GT(t.embeddingExtractionSeconds(), 0);
  EXPECT_DOUBLE_EQ(t.audioLoadingSeconds(), 0);
  // The total covers the three inference stages and leaves out compiling the models and loading
  // audio.
  EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(),
                   t.segmentationSeconds() + t.embeddingExtractionSeconds() + t.speakerClusteringSeconds());

  // Without debugMode the timings and the database are absent altogether, not present with empty
  // values.
  auto plain = ready();
  const auto result = plain->performCompleteDiarization(dfx::speak({{0, 0, 5}}, 5));
  EXPECT_FALSE(result.timings());
  EXPECT_FALSE(result.speakerDatabase());
}

TEST(DiarizerManager, WholeClipEmbeddingAndKnownSpeakers) {
  auto manager = ready();
  const auto embedding = manager->extractSpeakerEmbedding(dfx::speak({{1, 0, 3}}, 3));
  ASSERT_EQ(embedding.size(), 256u);
  EXPECT_GT(cosine(embedding, dfx::toneDirection(1)), 0.999f);
  float norm = 0;
  for (float x : embedding) norm += x * x;
  EXPECT_GT(std::sqrt(norm), 2.0f);  // not normalised
  // Silence is not an error: it gives a vector of the usual 256 values, all zero.
  EXPECT_EQ(manager->extractSpeakerEmbedding(std::vector<float>(48000, 0.0f)), std::vector<float>(256, 0.0f));

  // A known voice keeps its id; a present id is left alone.
  auto ada = std::make_shared<Speaker>("ada", "Ada", embedding, 3.0f);
  manager->initializeKnownSpeakers({ada});
  // The same id again, with another name and another voice. The check below compares pointers, so
  // the first object itself must still be in the database.
  manager->initializeKnownSpeakers({std::make_shared<Speaker>("ada", "Other", dfx::toneDirection(2), 1.0f)});
  EXPECT_EQ(manager->speakerManager().getSpeaker("ada"), ada);
  // Tone 1 matches the enrolled embedding and keeps the id "ada". Tone 0 is new and gets "1", so a
  // named speaker does not use up a number.
  const auto result = manager->performCompleteDiarization(dfx::speak({{1, 0, 4}, {0, 5, 9}}, 10));
  ASSERT_EQ(result.segments().size(), 2u);
  EXPECT_EQ(result.segments()[0].speakerId(), "ada");
  EXPECT_EQ(result.segments()[1].speakerId(), "1");
  EXPECT_TRUE(manager->validateEmbedding(embedding));
  EXPECT_FALSE(manager->validateAudio(std::vector<float>(100, 0.0f)).isValid);
}
