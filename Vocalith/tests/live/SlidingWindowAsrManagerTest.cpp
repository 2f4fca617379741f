// The sliding-window recognizer on the batch recognizer's fixture set: the
// window geometry of both presets, the final windows, the transcripts, the
// update stream, and the steps around a stream (start, reset, cancel).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "LiveTestSupport.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/asr/AsrManager.hpp"

using namespace vocalith;
using namespace vocalith::livetest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Config = SlidingWindowAsrConfig;

// The words of the fixture set with a word-start piece.
constexpr std::size_t kThe = 0, kQuick = 1, kBrown = 2, kFox = 3, kOver = 6, kLazy = 7, kDog = 8, kHello = 9,
                      kWorld = 10;

std::shared_ptr<SlidingWindowAsrManager> started(const Config& config = Config::defaultConfig()) {
  auto manager = SlidingWindowAsrManager::create(config);
  manager->start(batchModels(), AudioSource::microphone);
  return manager;
}

// Feeds [from, to) of the scene in 100 ms buffers and waits until the job has taken it all.
void feedRange(SlidingWindowAsrManager& manager, const Scene& scene, std::int64_t from, std::int64_t to) {
  feed(manager,
       std::span<const float>(scene.samples())
           .subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)),
       1600);
  ASSERT_TRUE(eventually([&] { return manager.receivedSamples() == to; }));
}

std::vector<std::string> texts(const std::vector<SlidingWindowTranscriptionUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) out.push_back(u.text);
  return out;
}

std::vector<SlidingWindowTranscriptionUpdate> drain(const AsyncStream<SlidingWindowTranscriptionUpdate>& updates) {
  std::vector<SlidingWindowTranscriptionUpdate> out;
  while (updates.waitFor(0ms)) {
    auto u = updates.next();
    if (!u) break;
    out.push_back(*u);
  }
  return out;
}

}  // namespace

TEST(SlidingWindowConfigTest, PresetsConstructorsAndChecks) {
  EXPECT_EQ(Config::defaultConfig(), (Config{15.0, 2.0, 10.0, 2.0, 10.0, 0.85}));
  EXPECT_EQ(Config::shortLeftContext(), (Config{11.0, 1.0, 2.0, 2.0, 10.0, 0.8}));
  EXPECT_EQ(Config::withChunk(4.0, 0.7), (Config{4.0, 1.0, 10.0, 2.0, 10.0, 0.7}));
  EXPECT_EQ(Config::withChunk(1.5, 0.7).hypothesisChunkSeconds, 0.75);
  EXPECT_EQ(Config::defaultConfig().chunkSamples(), 240000);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Config config;
    const char* text;  // empty: accepted
  };
  const Case cases[] = {
      {Config::defaultConfig(), ""},
      {Config{1.0 / 16000, 0, 2, 0, 0, 0}, ""},
      // The recognizer resumes two seconds into each window: less left context skips audio.
      {Config{15, 2, 1.5, 2, 10, 0.85}, "Invalid configuration: leftContextSeconds must be at least 2 seconds"},
      {Config{nan, 2, 10, 2, 10, 0.85}, "Invalid configuration: chunkSeconds is not a finite number"},
      {Config{15, 2, inf, 2, 10, 0.85}, "Invalid configuration: leftContextSeconds is not a finite number"},
      {Config{15, 2, 10, -2, 10, 0.85}, "Invalid configuration: rightContextSeconds is negative"},
      {Config{15, 2, 10, 2, 10, nan}, "Invalid configuration: confirmationThreshold is not a finite number"},
      {Config{0.00001, 2, 10, 2, 10, 0.85}, "Invalid configuration: chunkSeconds must hold at least one sample"},
      {Config{15, 2, 1e16, 2, 10, 0.85}, "Invalid configuration: leftContextSeconds is too long to count in samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (std::string(c.text).empty()) {
      EXPECT_NO_THROW(c.config.validate());
      continue;
    }
    try {
      c.config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const SlidingWindowAsrError& e) {
      EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
      EXPECT_EQ(e.description(), c.text);
    }
  }
  // start refuses it before anything runs.
  auto manager = SlidingWindowAsrManager::create(Config{15, 2, 10, -2, 10, 0.85});
  EXPECT_THROW(manager->start(batchModels(), AudioSource::system), SlidingWindowAsrError);
  EXPECT_EQ(manager->asrManager(), nullptr);
}

TEST(SlidingWindowConfigTest, ErrorTexts) {
  const auto cause = std::make_exception_ptr(std::runtime_error("boom"));
  EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).description(),
            "A stream already exists for source: system");
  EXPECT_EQ(SlidingWindowAsrError::audioBufferProcessingFailed(cause).description(),
            "Audio buffer processing failed: boom");
  EXPECT_EQ(SlidingWindowAsrError::audioConversionFailed(cause).description(), "Audio conversion failed: boom");
  EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(cause).description(), "Model processing failed: boom");
  EXPECT_EQ(SlidingWindowAsrError::modelsNotLoaded().description(), "ASR models have not been loaded");
  EXPECT_EQ(SlidingWindowAsrError::bufferOverflow().description(), "Audio buffer overflow occurred");
  EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(cause).debugDescription(), "modelProcessingFailed(boom)");
}

TEST(SlidingWindowConfigTest, TheConfirmationRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    double threshold;
    float confidence;
    double received;
    bool confirms;
  };
  const Case cases[] = {
      // 0.85f widens to 0.8500000238…, above the 64-bit 0.85.
      {"0.85 confirms at 0.85", 0.85, 0.85f, 17.0, true},
      {"just below", 0.85, 0.8499f, 17.0, false},
      {"too little audio", 0.85, 0.95f, 9.99, false},
      {"exactly the minimum context", 0.85, 0.95f, 10.0, true},
      {"a NaN confidence", 0.85, std::numeric_limits<float>::quiet_NaN(), 17.0, false},
      {"a NaN threshold", nan, 0.95f, 17.0, false},
  };
  for (const Case& c : cases) {
    Config config = Config::defaultConfig();
    config.confirmationThreshold = c.threshold;
    EXPECT_EQ(SlidingWindowAsrManager::confirms(config, c.confidence, c.received), c.confirms) << c.label;
  }
}

TEST(SlidingWindowAsrManagerTest, DefaultWindowsWaitForTheirRightContext) {
  testsupport::LogCapture log;
  auto manager = started();
  auto updates = manager->transcriptionUpdates();
  // "world" sits on the second window's frame grid (its start, 80,000, is 62.5 frames in).
  Scene scene(32.0);
  scene.word(kHello, 3.0);
  scene.toneAt(kWorld, 80000 + 1280 * 190);

  feedRange(*manager, scene, 0, 271999);
  EXPECT_EQ(manager->processedChunks(), 0);
  feedRange(*manager, scene, 271999, 272000);
  const auto first = nextUpdate(updates);
  EXPECT_EQ(first.text, "hello");
  EXPECT_TRUE(first.isConfirmed);
  ASSERT_EQ(first.tokenTimings.size(), 1u);
  EXPECT_DOUBLE_EQ(first.tokenTimings[0].startTime, 37 * 0.08);
  EXPECT_THAT(first.tokens(), ElementsAre(" hello"));
  EXPECT_EQ(manager->bufferStartIndex(), 80000);
  EXPECT_EQ(manager->nextWindowCenterStart(), 240000);

  feedRange(*manager, scene, 272000, 512000);
  const auto second = nextUpdate(updates);
  EXPECT_EQ(second.text, "world");
  // Frame 190 of a window starting at 80,000 is stream frame 62 + 190.
  ASSERT_EQ(second.tokenTimings.size(), 1u);
  EXPECT_DOUBLE_EQ(second.tokenTimings[0].startTime, 252 * 0.08);
  EXPECT_EQ(second.tokenIds, std::vector<std::int64_t>{asrfx::tokenId(kWorld)});
  EXPECT_EQ(manager->bufferStartIndex(), 320000);

  EXPECT_EQ(manager->finish(), "hello world");
  EXPECT_EQ(drain(updates).size(), 1u);  // the final window [320000, 512000) adds nothing
  EXPECT_THAT(log.messages("SlidingWindowASR"),
              Contains("Initialized SlidingWindowAsrManager with config: chunk=15.0s left=10.0s right=2.0s"));
  EXPECT_THAT(log.messages("SlidingWindowASR"), Contains("Final transcription: 11 characters"));
  EXPECT_THAT(log.messages("SlidingWindowASR"), Contains(HasSubstr("Chunk 1: 'hello', time: ")));
}

TEST(SlidingWindowAsrManagerTest, FinalWindows) {
  struct Case {
    std::int64_t total;
    std::vector<std::string> texts;
    std::int64_t nextCentre;
    std::int64_t bufferStart;
  };
  // Words in the first centre, in [240000, 480000) and in [480000, 500000).
  const Case cases[] = {
      {500000, {"hello", "world", "fox"}, 500000, 340000},
      {300000, {"hello", "world"}, 300000, 140000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    auto manager = started();
    auto updates = manager->transcriptionUpdates();
    Scene scene(static_cast<double>(c.total) / kRate);
    scene.word(kHello, 3.0).word(kWorld, 16.5);
    if (c.total > 490000) scene.word(kFox, 30.3);
    feedRange(*manager, scene, 0, c.total);
    manager->finish();
    const auto all = drain(updates);
    EXPECT_EQ(texts(all), c.texts);
    EXPECT_EQ(manager->nextWindowCenterStart(), c.nextCentre);
    EXPECT_EQ(manager->bufferStartIndex(), c.bufferStart);
  }
}

TEST(SlidingWindowAsrManagerTest, SixSecondsGiveOneVolatileWindow) {
  testsupport::LogCapture log;
  auto manager = started();
  auto updates = manager->transcriptionUpdates();
  Scene scene(6.0);
  scene.word(kHello, 1.0).word(kWorld, 3.0);
  feedRange(*manager, scene, 0, 96000);
  EXPECT_EQ(manager->processedChunks(), 0);
  EXPECT_EQ(manager->finish(), "hello world");
  const auto all = drain(updates);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].isConfirmed);
  EXPECT_EQ(manager->volatileTranscript(), "hello world");
  EXPECT_EQ(manager->confirmedTranscript(), "");
  EXPECT_THAT(log.messages("SlidingWindowASR"),
              Contains(HasSubstr("): insufficient context (6.0s) - updated volatile 'hello world'")));

  // No audio at all: no update and an empty text.
  auto silent = started();
  auto none = silent->transcriptionUpdates();
  EXPECT_EQ(silent->finish(), "");
  EXPECT_TRUE(drain(none).empty());
  // Never started: the joined transcripts.
  EXPECT_EQ(SlidingWindowAsrManager::create()->finish(), "");
}

TEST(SlidingWindowAsrManagerTest, ShortLeftContextWindows) {
  auto manager = started(Config::shortLeftContext());
  auto updates = manager->transcriptionUpdates();
  Scene scene(35.0);
  scene.word(kQuick, 5.0);
  // On the second window's grid (it starts at 144,000 = 112.5 frames) and the third's (320,000 = 250 frames).
  scene.toneAt(kBrown, 144000 + 1280 * 50);
  scene.toneAt(kFox, 320000 + 1280 * 100);
  feedRange(*manager, scene, 0, 560000);
  std::vector<SlidingWindowTranscriptionUpdate> all;
  for (int i = 0; i < 3; ++i) all.push_back(nextUpdate(updates));
  EXPECT_EQ(texts(all), (std::vector<std::string>{"quick", "brown", "fox"}));
  EXPECT_DOUBLE_EQ(all[1].tokenTimings.at(0).startTime, (112 + 50) * 0.08);
  EXPECT_DOUBLE_EQ(all[2].tokenTimings.at(0).startTime, (250 + 100) * 0.08);
  EXPECT_EQ(manager->nextWindowCenterStart(), 528000);
  EXPECT_EQ(manager->bufferStartIndex(), 496000);
  EXPECT_EQ(manager->finish(), "quick brown fox");
}

// Words at least half a second from every window edge of both presets.
Scene edgeFreeScene() {
  Scene scene(36.0);
  scene.word(kThe, 2.0).word(kQuick, 3.5).word(kBrown, 7.0).word(kFox, 18.5).word(kOver, 26.0);
  scene.word(kLazy, 27.5).word(kDog, 34.0);
  return scene;
}

TEST(SlidingWindowAsrManagerTest, FinishGivesTheBatchTranscript) {
  const Scene scene = edgeFreeScene();
  AsrManager batch;
  batch.initialize(batchModels());
  const std::string expected = batch.transcribe(scene.samples(), AudioSource::microphone).text;
  ASSERT_EQ(expected, scene.text());

  const SourceFormat formats[] = {
      {"16 kHz mono float", AudioCommonFormat::pcmFormatFloat32, 16000, 1, false},
      {"44.1 kHz stereo 16-bit interleaved", AudioCommonFormat::pcmFormatInt16, 44100, 2, true},
      {"48 kHz stereo float", AudioCommonFormat::pcmFormatFloat32, 48000, 2, false},
  };
  // Each preset meets every format and every buffer length (10 ms, 100 ms,
  // 1 s), in pairs that change between the presets.
  const std::int64_t bufferSamples[] = {160, 1600, 16000};
  const Config presets[] = {Config::defaultConfig(), Config::shortLeftContext()};
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t f = 0; f < 3; ++f) {
      const SourceFormat& format = formats[f];
      const std::int64_t buffer = bufferSamples[(f + p) % 3];
      SCOPED_TRACE(std::string(format.label) + ", chunk " + std::to_string(presets[p].chunkSeconds) + ", buffer " +
                   std::to_string(buffer));
      auto manager = started(presets[p]);
      feed(*manager, scene.samples(), buffer, &format);
      EXPECT_EQ(manager->finish(), expected);
      // Every window's words are in the transcripts too.
      EXPECT_EQ(manager->confirmedTranscript() + " " + manager->volatileTranscript(), expected);
    }
  }
}

TEST(SlidingWindowAsrManagerTest, EachWordCountsOnceWhereWindowsMeet) {
  struct Case {
    const char* label;
    Config config;
    std::vector<std::pair<std::size_t, double>> words;  // word, seconds
    double seconds;
  };
  // The recognizer resumes two seconds into the next window (its decoder
  // state says so), so the audio from there to the end of the window before
  // is heard twice: with the short left context that is the first window's
  // right context, with the default ten seconds more. A word heard twice is
  // written once; a word said twice is written twice.
  const Case cases[] = {
      {"short left context, a word in both windows' audio",
       Config::shortLeftContext(),
       {{kHello, 5.0}, {kWorld, 12.0}, {kFox, 20.0}},
       30.0},
      {"short left context, two words there",
       Config::shortLeftContext(),
       {{kHello, 5.0}, {kWorld, 11.5}, {kDog, 12.5}, {kFox, 20.0}},
       30.0},
      {"default, a word in the first window's right context",
       Config::defaultConfig(),
       {{kHello, 3.0}, {kWorld, 16.0}, {kFox, 25.0}},
       36.0},
      // Words said again: the second time is not a repeat of what a window heard before.
      {"short left context, a phrase again at the next centre's start",
       Config::shortLeftContext(),
       {{kHello, 9.0}, {kWorld, 10.0}, {kHello, 11.5}, {kWorld, 12.5}, {kFox, 20.0}},
       30.0},
      {"short left context, a phrase again after the first window",
       Config::shortLeftContext(),
       {{kHello, 9.0}, {kWorld, 10.0}, {kHello, 13.5}, {kWorld, 14.5}},
       30.0},
      {"default, a phrase again in the next centre",
       Config::defaultConfig(),
       {{kQuick, 13.0}, {kFox, 14.0}, {kQuick, 15.5}, {kFox, 16.5}},
       36.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto manager = started(c.config);
    auto updates = manager->transcriptionUpdates();
    Scene scene(c.seconds);
    for (const auto& [word, at] : c.words) scene.word(word, at);
    feed(*manager, scene.samples(), 1600);
    EXPECT_EQ(manager->finish(), scene.text());
    std::string joined;
    for (const auto& u : drain(updates)) {
      if (!u.text.empty()) joined += (joined.empty() ? "" : " ") + u.text;
    }
    EXPECT_EQ(joined, scene.text());
  }
}

TEST(SlidingWindowAsrManagerTest, SpeechAcrossEveryJoinComesOutOnce) {
  // A word every 0.48 s for 45 s, so words sit on every window's edges; the
  // speech is moved off the frame grid by part of a frame, which the windows
  // that start between frames see at other frames than those that do not.
  const asrfx::Utterance speech = asrfx::speak(asrfx::words(92), 2);
  AsrManager batch;
  batch.initialize(batchModels());
  ASSERT_EQ(batch.transcribe(speech.samples, AudioSource::microphone).text, speech.text);
  // Besides the presets, 4 s centres: a join every 4 s, each window in two pieces.
  for (const Config& config : {Config::defaultConfig(), Config::shortLeftContext(), Config::withChunk(4.0, 0.5)}) {
    for (const std::int64_t offset : {0, 320, 640, 960}) {
      SCOPED_TRACE(fmt::format("chunk {} s, speech {} samples late", config.chunkSeconds, offset));
      std::vector<float> audio(static_cast<std::size_t>(offset), 0.0f);
      audio.insert(audio.end(), speech.samples.begin(), speech.samples.end());
      auto manager = started(config);
      feed(*manager, audio, 1600);
      EXPECT_EQ(manager->finish(), speech.text);
      EXPECT_EQ(manager->accumulatedTokens(), speech.tokenIds);
    }
  }
}

TEST(SlidingWindowAsrManagerTest, NoWindowsTextIsLostFromTheTranscripts) {
  // Nothing is ever confirmed: each window replaces the volatile text.
  auto manager = started(Config::withChunk(6.0, 0.99));
  auto updates = manager->transcriptionUpdates();
  Scene scene(20.0);
  scene.word(kHello, 3.0).word(kWorld, 9.0).word(kFox, 15.0);
  feed(*manager, scene.samples(), 1600);
  EXPECT_EQ(manager->finish(), "hello world fox");
  const auto all = drain(updates);
  EXPECT_EQ(texts(all), (std::vector<std::string>{"hello", "world", "fox", ""}));
  for (const auto& u : all) EXPECT_FALSE(u.isConfirmed);
  EXPECT_EQ(manager->confirmedTranscript(), "hello world fox");
  EXPECT_EQ(manager->volatileTranscript(), "");
  // Each window adds only its own tokens.
  EXPECT_EQ(manager->accumulatedTokens(),
            (std::vector<std::int64_t>{asrfx::tokenId(kHello), asrfx::tokenId(kWorld), asrfx::tokenId(kFox)}));
}

TEST(SlidingWindowAsrManagerTest, AnEndedUpdateStreamCutsOffOnlyItself) {
  auto manager = started(Config::withChunk(4.0, 0.5));
  auto first = manager->transcriptionUpdates();
  auto second = manager->transcriptionUpdates();
  // The first stream was replaced: it has ended and receives nothing.
  EXPECT_TRUE(first.waitFor(0ms));
  EXPECT_EQ(first.next(), std::nullopt);
  first.cancel();

  Scene scene(24.0);
  scene.word(kHello, 1.0).word(kWorld, 5.0).word(kFox, 9.0).word(kDog, 13.0);
  feedRange(*manager, scene, 0, 96000);  // one window: [0, 6 s)
  EXPECT_EQ(nextUpdate(second).text, "hello");

  // The current stream's consumer stops: updates go nowhere until the next read.
  second.cancel();
  feedRange(*manager, scene, 96000, 160000);
  ASSERT_TRUE(eventually([&] { return manager->processedChunks() == 2; }));
  auto third = manager->transcriptionUpdates();
  feedRange(*manager, scene, 160000, 224000);
  EXPECT_EQ(nextUpdate(third).text, "fox");
  manager->cancel();
  // cancel() ends the current stream.
  EXPECT_EQ(third.next(), std::nullopt);
}

TEST(SlidingWindowAsrManagerTest, StartResetCancelAndCleanup) {
  testsupport::LogCapture log;
  auto manager = started(Config::withChunk(4.0, 0.5));
  try {
    manager->start(batchModels(), AudioSource::system);
    ADD_FAILURE() << "started twice";
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.description(), "A stream already exists for source: microphone");
  }
  auto updates = manager->transcriptionUpdates();
  Scene scene(12.0);
  scene.word(kHello, 1.0).word(kWorld, 7.0);
  feedRange(*manager, scene, 0, 96000);
  EXPECT_EQ(nextUpdate(updates).text, "hello");

  manager->reset();
  EXPECT_EQ(manager->receivedSamples(), 0);
  EXPECT_EQ(manager->nextWindowCenterStart(), 0);
  EXPECT_EQ(manager->volatileTranscript(), "");
  EXPECT_TRUE(manager->accumulatedTokens().empty());
  EXPECT_THAT(log.messages("SlidingWindowASR"), Contains("SlidingWindowAsrManager reset for source: microphone"));
  // A new utterance from position 0: "world" 1 s in.
  Scene next(4.0);
  next.word(kWorld, 1.0);
  feed(*manager, next.samples(), 1600);

  manager->cleanup();
  EXPECT_EQ(updates.next(), std::nullopt);
  EXPECT_EQ(manager->asrManager(), nullptr);
  feed(*manager, scene.samples(), 1600);  // dropped by the finished input
  EXPECT_THAT(log.messages("SlidingWindowASR"), Contains("SlidingWindowAsrManager cancelled"));
  EXPECT_THAT(log.messages("SlidingWindowASR"), Contains("SlidingWindowAsrManager resources cleaned up"));
  EXPECT_EQ(manager->finish(), manager->volatileTranscript());
}

TEST(SlidingWindowAsrManagerTest, StreamAudioIsSafeFromManyThreads) {
  auto manager = started(Config::withChunk(4.0, 0.5));
  std::vector<std::thread> feeders;
  const std::vector<float> quiet(1600, 0.0f);
  for (int t = 0; t < 4; ++t) {
    feeders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) manager->streamAudio(makeBuffer(quiet));
    });
  }
  for (auto& f : feeders) f.join();
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(manager->receivedSamples(), 4 * 50 * 1600);
}
