// The end-of-utterance streaming recognizer on the fixture bundles: tones
// are words, the end-of-utterance tone gives token 1024, and the probe tones
// show how many chunks the encoder's caches have counted.
#include "vocalith/streaming/StreamingEouAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "StreamingTestSupport.hpp"
#include "download/HubFixture.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/asr/ASRError.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using fx::Tone;
using ::testing::Contains;
using ::testing::HasSubstr;
using testsupport::LogCapture;

std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size, const std::filesystem::path& folder = {},
                                               bool debugFeatures = false) {
  auto manager = std::make_unique<StreamingEouAsrManager>(mlrt::ModelConfiguration{}, size, 1280, debugFeatures);
  manager->loadModels(folder.empty() ? FixtureCache::eou(size) : folder);
  return manager;
}

// Windows of one tone (or silence), one per chunk, for a size without overlap.
std::vector<float> chunksOf(const std::vector<std::optional<Tone>>& tones, StreamingChunkSize size) {
  std::vector<fx::Piece> pieces;
  for (const auto& t : tones) pieces.push_back({t, size.chunkSamples()});
  return fx::render(pieces);
}

TEST(EouAsrManagerTest, DisplayNameAndGeometryPerSize) {
  const struct {
    StreamingChunkSize size;
    const char* name;
    std::int64_t melFrames;  // what the front end makes of one window
  } cases[] = {
      {StreamingChunkSize::ms160, "Parakeet EOU 120M (160ms)", 17},
      {StreamingChunkSize::ms320, "Parakeet EOU 120M (630ms)", 64},
      {StreamingChunkSize::ms1280, "Parakeet EOU 120M (1280ms)", 129},
  };
  for (const auto& c : cases) {
    StreamingEouAsrManager manager({}, c.size);
    EXPECT_EQ(manager.displayName(), c.name);
    EXPECT_EQ((c.size.chunkSamples() + 112) / 160 + 1, c.melFrames);
    EXPECT_EQ(c.size.chunkMelFrames(), c.melFrames);
    EXPECT_EQ(manager.eouDebounceMs(), 1280);
  }
}

TEST(EouAsrManagerTest, ChunksRunWhenCompleteAndLeaveTheirOverlapPending) {
  const struct {
    StreamingChunkSize size;
    std::vector<std::int64_t> feeds;
    std::vector<std::int64_t> chunksAfter;
    std::vector<std::size_t> pendingAfter;
  } cases[] = {
      {StreamingChunkSize::ms320, {10079, 1}, {0, 1}, {10079, 4960}},
      {StreamingChunkSize::ms160, {2560, 1280}, {1, 2}, {1280, 1280}},
      {StreamingChunkSize::ms1280, {40960}, {2}, {0}},
  };
  for (const auto& c : cases) {
    auto manager = loaded(c.size);
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
      EXPECT_EQ(manager->process(silence(c.feeds[i])), "");
      EXPECT_EQ(manager->processedChunks(), c.chunksAfter[i]) << c.size.subPath() << " feed " << i;
      EXPECT_EQ(manager->pendingSampleCount(), c.pendingAfter[i]) << c.size.subPath() << " feed " << i;
      EXPECT_EQ(manager->totalSamplesProcessed(), c.chunksAfter[i] * c.size.shiftSamples());
    }
  }
}

TEST(EouAsrManagerTest, EndOfUtteranceIsConfirmedAfterTheDebounce) {
  const struct {
    StreamingChunkSize size;
    std::int64_t further;  // end-of-utterance chunks after the candidate
  } cases[] = {{StreamingChunkSize::ms160, 16}, {StreamingChunkSize::ms320, 4}, {StreamingChunkSize::ms1280, 1}};
  for (const auto& c : cases) {
    LogCapture log;
    auto manager = loaded(c.size);
    std::vector<std::string> confirmed;
    manager->setEouCallback([&](const std::string& text) { confirmed.push_back(text); });
    // A word first, so that the confirmation carries a transcript.
    manager->process(buffer(tone(Tone::alpha, c.size.chunkSamples())));
    ASSERT_EQ(manager->getPartialTranscript(), "alpha") << c.size.subPath();
    // Then the end-of-utterance tone, one shift at a time; the window that is
    // all end-of-utterance starts the candidate.
    const std::int64_t shift = c.size.shiftSamples();
    std::optional<std::int64_t> candidate, confirmation;
    for (int step = 0; step < 60 && !confirmation; ++step) {
      const std::int64_t before = manager->processedChunks();
      manager->process(buffer(fx::render({{Tone::endOfUtterance, shift}})));
      if (manager->processedChunks() == before) continue;
      // The window of this chunk is all end-of-utterance once a whole window has gone by.
      if (!candidate && manager->totalSamplesProcessed() - shift >= c.size.chunkSamples()) candidate = before;
      if (manager->eouDetected()) confirmation = before;
    }
    ASSERT_TRUE(confirmation) << c.size.subPath();
    ASSERT_TRUE(candidate);
    EXPECT_EQ(*confirmation - *candidate, c.further) << c.size.subPath();
    EXPECT_EQ(confirmed, std::vector<std::string>{"alpha"});
    EXPECT_THAT(log.messages("StreamingEOU"),
                Contains("EOU confirmed at chunk " + std::to_string(*confirmation) + " after 1280ms silence"));
    // Confirmed once until reset: more end-of-utterance chunks stay quiet.
    manager->process(buffer(fx::render({{Tone::endOfUtterance, 4 * c.size.chunkSamples()}})));
    EXPECT_EQ(confirmed.size(), 1u);
    // The token list is not emptied by the confirmation.
    EXPECT_EQ(manager->finish(), "alpha");
    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
  }
}

TEST(EouAsrManagerTest, AWordBetweenEndOfUtteranceChunksRestartsTheWait) {
  auto manager = loaded(StreamingChunkSize::ms160);
  int confirmations = 0;
  manager->setEouCallback([&](const std::string&) { ++confirmations; });
  // 1280-sample blocks: ten of end of utterance, two of a word, then end of utterance.
  std::vector<fx::Piece> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back({Tone::endOfUtterance, 1280});
  blocks.push_back({Tone::bravo, 1280});
  blocks.push_back({Tone::bravo, 1280});
  manager->process(buffer(fx::render(blocks)));
  EXPECT_EQ(confirmations, 0);
  EXPECT_EQ(manager->getPartialTranscript(), "bravo");
  // The word's chunk is 10 (blocks 10 and 11); chunk 11 mixes word and end
  // of utterance and is heard as neither; chunk 12 is the new candidate.
  int fed = 0;
  while (!manager->eouDetected() && fed < 40) {
    manager->process(buffer(fx::render({{Tone::endOfUtterance, 1280}})));
    ++fed;
  }
  EXPECT_EQ(manager->processedChunks() - 1, 12 + 16);
  EXPECT_EQ(confirmations, 1);
}

TEST(EouAsrManagerTest, CachesCarryFromChunkToChunkAndResetClearsThem) {
  const auto size = StreamingChunkSize::ms1280;
  auto manager = loaded(size);
  manager->process(
      buffer(chunksOf({std::nullopt, Tone::alpha, std::nullopt, Tone::chunkProbe, Tone::timeProbe}, size)));
  EXPECT_EQ(manager->getPartialTranscript(), "alpha c4 t5");
  manager->reset();
  EXPECT_EQ(manager->getPartialTranscript(), "");
  manager->process(buffer(chunksOf({Tone::chunkProbe}, size)));
  EXPECT_EQ(manager->getPartialTranscript(), "c1");

  // An encoder without "new_cache_last_time": that cache keeps its value
  // while the others go on.
  TempFolder dir;
  fx::writeEouBundle(dir.path(), {.chunkSize = size, .withNewCacheLastTime = false});
  auto partial = loaded(size, dir.path());
  partial->process(
      buffer(chunksOf({std::nullopt, std::nullopt, std::nullopt, Tone::chunkProbe, Tone::timeProbe}, size)));
  EXPECT_EQ(partial->getPartialTranscript(), "c4 t1");
}

TEST(EouAsrManagerTest, FinishRunsEveryCompleteChunkThenThePaddedRest) {
  const auto size = StreamingChunkSize::ms1280;
  auto manager = loaded(size);
  std::vector<std::string> partials;
  manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  // One and three quarter chunks, appended without running anything.
  manager->appendAudio(buffer(fx::render({{Tone::alpha, 20480}, {Tone::bravo, 15360}})));
  EXPECT_EQ(manager->processedChunks(), 0);
  EXPECT_EQ(manager->finish(), "alpha bravo");
  EXPECT_EQ(manager->processedChunks(), 2);
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  EXPECT_EQ(partials, (std::vector<std::string>{"alpha", "alpha bravo"}));
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_EQ(manager->finish(), "");

  // 100 pending samples: one padded window runs.
  manager->appendAudio(silence(100));
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(manager->processedChunks(), 3);
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  // An empty buffer runs nothing.
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(manager->processedChunks(), 3);

  // Without models: nothing to run, no tokenizer, empty text.
  StreamingEouAsrManager bare({}, size);
  EXPECT_EQ(bare.finish(), "");
}

TEST(EouAsrManagerTest, AFailedChunkRunAgainGivesTheTokensOfACleanRun) {
  const auto size = StreamingChunkSize::ms1280;
  const std::vector<float> audio =
      chunksOf({Tone::alpha, Tone::bravo, Tone::chunkProbe, Tone::charlie, Tone::timeProbe}, size);
  auto clean = loaded(size);
  clean->process(buffer(audio));
  const std::string expected = clean->finish();
  ASSERT_EQ(expected, "alpha bravo c3 charlie t5");

  // The partial callback fails once, on the chunk that found "bravo": that
  // chunk's tokens, caches and decoder state must not be kept.
  auto manager = loaded(size);
  bool failOnce = true;
  manager->setPartialCallback([&](const std::string& text) {
    if (failOnce && text.ends_with("bravo")) {
      failOnce = false;
      throw std::runtime_error("listener failed");
    }
  });
  EXPECT_THROW(manager->process(buffer(audio)), std::runtime_error);
  EXPECT_EQ(manager->processedChunks(), 1);
  EXPECT_EQ(manager->pendingSampleCount(), audio.size() - 20480);
  EXPECT_EQ(manager->getPartialTranscript(), "alpha");
  manager->processBufferedAudio();
  EXPECT_EQ(manager->finish(), expected);
}

TEST(EouAsrManagerTest, AMissingEncoderOutputFailsAndChangesNothing) {
  TempFolder dir;
  fx::writeEouBundle(dir.path(), {.chunkSize = StreamingChunkSize::ms160, .withEncodedOutput = false});
  auto manager = loaded(StreamingChunkSize::ms160, dir.path());
  try {
    manager->process(silence(3000));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(), "ASR processing failed: Missing encoder output");
  }
  EXPECT_EQ(manager->pendingSampleCount(), 3000u);
  EXPECT_EQ(manager->processedChunks(), 0);
}

// A token table without the tokens the models give belongs to other models:
// an error naming the output, not a transcript without those words.
TEST(EouAsrManagerTest, TokensPastTheVocabularyAreAnError) {
  const auto size = StreamingChunkSize::ms1280;
  TempFolder dir;
  copyFolder(FixtureCache::eou(size), dir.path());
  writeText(dir / "vocab.json", R"({"0": "x"})");
  auto manager = loaded(size, dir.path());
  try {
    manager->process(buffer(chunksOf({Tone::alpha}, size)));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Joint decision output token_id gives token 10, outside the vocabulary of 1 tokens");
  }
  EXPECT_EQ(manager->processedChunks(), 0);
}

TEST(EouAsrManagerTest, WithoutModelsAudioIsOnlyBuffered) {
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
  manager.appendAudio(silence(5000));
  EXPECT_EQ(manager.pendingSampleCount(), 5000u);
  EXPECT_EQ(manager.getPartialTranscript(), "");
  try {
    manager.processBufferedAudio();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  EXPECT_EQ(manager.pendingSampleCount(), 5000u);

  // appendSilence counts whole samples; other durations append nothing.
  const struct {
    double seconds;
    std::size_t added;
  } cases[] = {{0.5, 8000},
               {0.00001, 0},
               {0.0, 0},
               {-1.0, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 0},
               {-std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) {
    const std::size_t before = manager.pendingSampleCount();
    manager.appendSilence(c.seconds);
    EXPECT_EQ(manager.pendingSampleCount() - before, c.added) << c.seconds;
  }
}

TEST(EouAsrManagerTest, CleanupNeedsANewLoadAndKeepsTheCallbacks) {
  auto manager = loaded(StreamingChunkSize::ms1280);
  int partials = 0;
  manager->setPartialCallback([&](const std::string&) { ++partials; });
  manager->process(buffer(tone(Tone::alpha, 20480)));
  manager->cleanup();
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_THROW(manager->processChunk(std::vector<float>(20480)), ASRError);
  manager->loadModels(FixtureCache::eou(StreamingChunkSize::ms1280));
  manager->process(buffer(tone(Tone::bravo, 20480)));
  EXPECT_EQ(partials, 2);
  EXPECT_EQ(manager->finish(), "bravo");
}

TEST(EouAsrManagerTest, ACallbackThatCallsBackIsRefusedInsteadOfDeadlocking) {
  auto manager = loaded(StreamingChunkSize::ms1280);
  manager->setPartialCallback([&](const std::string&) { (void)manager->getPartialTranscript(); });
  EXPECT_THROW(manager->process(buffer(tone(Tone::alpha, 20480))), std::logic_error);
  manager->setPartialCallback(nullptr);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->finish(), "alpha");
}

TEST(EouAsrManagerTest, DebugFeaturesAreKeptAndDumped) {
  TempFolder dir;
  auto manager = loaded(StreamingChunkSize::ms160, {}, /*debugFeatures=*/true);
  manager->process(silence(2560 + 1280));
  manager->dumpDebugFeatures(dir / "features.json");
  const auto document = nlohmann::json::parse(std::ifstream(dir / "features.json"));
  EXPECT_EQ(document["count"], 2 * 128 * 17);
  EXPECT_EQ(document["mel_features"].size(), 2u * 128 * 17);
  manager->reset();
  manager->dumpDebugFeatures(dir / "empty.json");
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(dir / "empty.json"))["count"], 0);
}

class EouDownloadTest : public testsupport::HubFixture {};

TEST_F(EouDownloadTest, AnIncompleteFolderIsFetchedIntoTheFamilyFolderTwice) {
  const Repo repo = Repo::parakeetEou160;
  copyFolder(FixtureCache::eou(StreamingChunkSize::ms160), hubRepo(repo) / "160ms");
  testsupport::ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  const std::filesystem::path bundle =
      root_ / "data" / "Vocalith" / "Models" / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "160ms";
  EXPECT_EQ(StreamingEouAsrManager::defaultModelsDirectory() / "parakeet-eou-streaming" / "160ms", bundle);
  // Only the vocabulary is there: the rest comes from the hub.
  writeFile(bundle / "vocab.json", readFile(FixtureCache::eou(StreamingChunkSize::ms160) / "vocab.json"));

  StreamingEouAsrManager manager({}, StreamingChunkSize::ms160);
  manager.loadModels();
  EXPECT_TRUE(std::filesystem::exists(bundle / "streaming_encoder.mlmodelc" / "model.mil"));
  EXPECT_THAT(log_->messages("StreamingEOU"),
              Contains("Downloading Parakeet EOU models to " +
                       StreamingEouAsrManager::defaultModelsDirectory().string() + "..."));
  manager.process(buffer(tone(Tone::charlie, 2560)));
  EXPECT_EQ(manager.finish(), "charlie");

  // Complete now: a second engine uses it as it is.
  hub_->clearRequests();
  StreamingEouAsrManager again({}, StreamingChunkSize::ms160);
  again.loadModels();
  EXPECT_EQ(hub_->requests().size(), 0u);
  EXPECT_THAT(log_->messages("StreamingEOU"), Contains("Using cached Parakeet EOU models at " + bundle.string()));
}

}  // namespace
}  // namespace vocalith
