// The Nemotron streaming recognizer on the fixture bundles: the
// preprocessor measures each tone per 10 ms, the encoder hears the loudest
// tone per 80 ms frame, and probe tones show the chunks its caches counted.
#include "vocalith/streaming/StreamingNemotronAsrManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StreamingTestSupport.hpp"
#include "download/HubFixture.hpp"
#include "mlrt/Model.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/asr/ASRError.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using fx::Tone;
using ::testing::Contains;
using ::testing::HasSubstr;

using Config = NemotronStreamingConfig;
// One 1120 ms chunk: 112 mel frames of 160 samples, or 14 encoder frames of 1280 samples.
constexpr std::int64_t kChunk = 17920;

// The folder belongs to the cache and is shared between tests, so a test that changes a file
// copies the bundle first.
const std::filesystem::path& bundle1120() { return FixtureCache::nemotron("1120", {}); }

// No chunk size is given to the manager here, so its geometry comes from the folder's
// metadata.json, or from the built-in default without one.
std::unique_ptr<StreamingNemotronAsrManager> loaded(const std::filesystem::path& folder = bundle1120()) {
  auto manager = std::make_unique<StreamingNemotronAsrManager>();
  manager->loadModels(folder);
  return manager;
}

// One piece of `size` samples per entry, so each tone fills exactly one chunk when `size` matches
// the loaded geometry. The 560 ms tests pass 8960 for that reason.
std::vector<float> chunks(const std::vector<std::optional<Tone>>& tones, std::int64_t size = kChunk) {
  std::vector<fx::Piece> pieces;
  for (const auto& t : tones) pieces.push_back({t, size});
  return fx::render(pieces);
}

// False both when `f` returns normally and when the ASRError is of another kind. An exception of
// another type passes through and fails the test.
bool isNotInitialized(const std::function<void()>& f) {
  try {
    f();
  } catch (const ASRError& e) {
    return e.kind() == ASRError::Kind::notInitialized;
  }
  return false;
}

// Follows 44800 samples through the engine: process() runs the two whole chunks (35840 samples)
// and leaves 8960 pending. The callback gets the whole transcript so far after each chunk, not
// just the new word. finish() pads and runs the rest, returns the text and drops the tokens, so a
// second finish() has nothing to return.
TEST(NemotronAsrManagerTest, TwoAndAHalfChunksThenFinish) {
  auto manager = loaded();
  std::vector<std::string> partials;
  manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  std::vector<float> audio = chunks({Tone::alpha, Tone::bravo});
  const std::vector<float> half = fx::render({{Tone::charlie, kChunk / 2}});
  audio.insert(audio.end(), half.begin(), half.end());
  // process() returns an empty string even though it decoded two chunks; the text comes from the
  // callback, getPartialTranscript() and finish().
  EXPECT_EQ(manager->process(buffer(audio)), "");
  EXPECT_EQ(manager->pendingSampleCount(), static_cast<std::size_t>(kChunk / 2));
  EXPECT_EQ(partials, (std::vector<std::string>{"alpha", "alpha bravo"}));
  EXPECT_EQ(manager->finish(), "alpha bravo charlie");
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_EQ(manager->finish(), "");
}

// A token table without the tokens the models give belongs to other models:
// an error naming the output, not a transcript without those words.
TEST(NemotronAsrManagerTest, TokensPastTheVocabularyAreAnError) {
  TempFolder dir;
  copyFolder(bundle1120(), dir.path());
  // One entry makes a vocabulary of one token, while the alpha tone makes the joint network give
  // token 10.
  writeText(dir / "tokenizer.json", R"({"0": "x"})");
  auto manager = loaded(dir.path());
  try {
    manager->process(buffer(chunks({Tone::alpha})));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Joint output logits gives token 10, outside the vocabulary of 1 tokens");
  }
  // The refused token must not stay behind in the transcript.
  EXPECT_EQ(manager->getPartialTranscript(), "");
}

TEST(NemotronAsrManagerTest, FinishRunsTheCompleteChunksBeforeThePaddedRest) {
  auto manager = loaded();
  std::vector<float> audio = chunks({Tone::delta});
  const std::vector<float> rest = fx::render({{Tone::echo, kChunk / 2}});
  audio.insert(audio.end(), rest.begin(), rest.end());
  // appendAudio() only buffers, so finish() meets one and a half chunks at once: it has to run the
  // full delta chunk first and pad only the 8960 samples of echo.
  manager->appendAudio(buffer(audio));
  EXPECT_EQ(manager->finish(), "delta echo");
}

TEST(NemotronAsrManagerTest, CachesCarryAndResetClearsThem) {
  auto manager = loaded();
  // The probes report how many chunks the caches have seen, and silence counts too: the chunk
  // probe is third and gives c3, the time probe is fourth and gives t4.
  manager->process(buffer(chunks({std::nullopt, Tone::alpha, Tone::chunkProbe, Tone::timeProbe})));
  EXPECT_EQ(manager->getPartialTranscript(), "alpha c3 t4");
  manager->reset();
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  manager->process(buffer(chunks({Tone::chunkProbe})));
  // Nothing is pending here, so finish() runs no extra chunk. If it ran a padded empty one, the
  // next probe would give c3 instead of c2.
  EXPECT_EQ(manager->finish(), "c1");
  // finish() keeps the caches: the next utterance goes on counting.
  manager->process(buffer(chunks({Tone::chunkProbe})));
  EXPECT_EQ(manager->finish(), "c2");
}

// A chunk takes effect as a whole or not at all. When the listener throws on the third chunk, its
// tokens, its cache update and the removal of its samples are all undone, so running it again
// gives c3 and not c4, and the later time probe still gives t5.
TEST(NemotronAsrManagerTest, AFailedChunkRunAgainGivesTheTokensOfACleanRun) {
  const std::vector<float> audio = chunks({Tone::alpha, Tone::bravo, Tone::chunkProbe, Tone::charlie, Tone::timeProbe});
  auto clean = loaded();
  clean->process(buffer(audio));
  const std::string expected = clean->finish();
  ASSERT_EQ(expected, "alpha bravo c3 charlie t5");

  auto manager = loaded();
  bool failOnce = true;
  manager->setPartialCallback([&](const std::string& text) {
    // The flag is cleared before the throw, so the same chunk passes on its second run.
    if (failOnce && text.ends_with("c3")) {
      failOnce = false;
      throw std::runtime_error("listener failed");
    }
  });
  EXPECT_THROW(manager->process(buffer(audio)), std::runtime_error);
  EXPECT_EQ(manager->getPartialTranscript(), "alpha bravo");
  // Five chunks less the two finished ones: 89600 - 35840 = 53760 samples, with the failed chunk
  // still at the front.
  EXPECT_EQ(manager->pendingSampleCount(), audio.size() - 2 * kChunk);
  manager->processBufferedAudio();
  EXPECT_EQ(manager->finish(), expected);
}

// Calls the chunk step directly, without a manager, because the checks need the decoder state and
// caches that come out of it.
TEST(NemotronAsrManagerTest, ATenTokenFrameAndAnEncoderWithoutFrames) {
  TempFolder dir;
  fx::NemotronOptions always;
  always.alwaysEmit = true;
  fx::writeNemotronBundle(dir / "always", always);
  fx::NemotronOptions none;
  none.zeroEncoderFrames = true;
  fx::writeNemotronBundle(dir / "none", none);
  const auto load = [](const std::filesystem::path& folder) {
    return NemotronModels{mlrt::Model::load(folder / "preprocessor.mlmodelc"),
                          mlrt::Model::load(folder / "encoder" / "encoder_int8.mlmodelc"),
                          mlrt::Model::load(folder / "decoder.mlmodelc"), mlrt::Model::load(folder / "joint.mlmodelc")};
  };
  const Config config;
  // The state of a stream that has heard nothing: counters at zero, and a last token of 1024, one
  // past the ids 0 to 1023 of the default vocabulary.
  const auto fresh = [&] {
    NemotronInferenceState s;
    s.cacheChannel = mlrt::MultiArray::make(config.cacheChannelShape, mlrt::DataType::float32);
    s.cacheTime = mlrt::MultiArray::make(config.cacheTimeShape, mlrt::DataType::float32);
    s.cacheLen = mlrt::MultiArray::make({1}, mlrt::DataType::int32);
    s.hState = mlrt::MultiArray::make({2, 1, 640}, mlrt::DataType::float32);
    s.cState = mlrt::MultiArray::make({2, 1, 640}, mlrt::DataType::float32);
    s.lastToken = 1024;
    return s;
  };
  // The first three encoder frames (240 ms) hold a tone the joint network
  // never answers with the blank: ten tokens each, and each next frame
  // starts from the tenth token's state (the prediction network counts its
  // runs in h).
  const std::vector<float> audio = fx::render({{Tone::alpha, 3 * 1280}, {std::nullopt, kChunk - 3 * 1280}});
  const NemotronChunkOutcome ten = NemotronChunkInference::run(load(dir / "always"), config, audio, fresh());
  // Three frames at the limit of ten tokens give 30. Without that limit a frame that never answers
  // with the blank would never end.
  EXPECT_EQ(ten.tokenIds, std::vector<std::int64_t>(30, fx::wordToken(Tone::alpha)));
  // The 11 silent frames that follow leave h at 30: a step that ends in the blank does not advance
  // the decoder state.
  EXPECT_EQ(ten.state.hState->value(0), 30.0);
  EXPECT_EQ(ten.state.lastToken, fx::wordToken(Tone::alpha));

  // No encoder frames: nothing decoded and the decoder state untouched, but
  // the caches and the carried frames move on.
  const NemotronInferenceState before = fresh();
  const NemotronChunkOutcome empty = NemotronChunkInference::run(load(dir / "none"), config, audio, before);
  EXPECT_TRUE(empty.tokenIds.empty());
  // These compare pointers: the outcome holds the very arrays that went in, not equal copies.
  EXPECT_EQ(empty.state.hState, before.hState);
  EXPECT_EQ(empty.state.cState, before.cState);
  EXPECT_EQ(empty.state.lastToken, 1024);
  EXPECT_EQ(empty.state.cacheLen->value(0), 1.0);
  // An assertion that stops the test, since the next line dereferences the carry.
  ASSERT_TRUE(empty.state.melCache);
  // The carry is the last nine mel frames of the chunk, 128 features each.
  EXPECT_EQ(empty.state.melCache->shape(), (mlrt::Shape{1, 128, 9}));
  // And the engine makes no notification for it.
  auto manager = loaded(dir / "none");
  int partials = 0;
  manager->setPartialCallback([&](const std::string&) { ++partials; });
  manager->process(buffer(audio));
  EXPECT_EQ(partials, 0);
}

// process() checks for models before it buffers, so its 100 samples are not kept, while
// appendAudio() takes audio at any time. processBufferedAudio() throws although 100 samples are
// far less than a chunk, so the models are checked before the buffer's size.
TEST(NemotronAsrManagerTest, WithoutModelsNothingRunsAndProcessKeepsNothing) {
  StreamingNemotronAsrManager manager({}, NemotronChunkSize::ms560);
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_TRUE(isNotInitialized([&] { manager.process(silence(100)); }));
  EXPECT_EQ(manager.pendingSampleCount(), 0u);
  manager.appendAudio(silence(100));
  EXPECT_EQ(manager.pendingSampleCount(), 100u);
  EXPECT_TRUE(isNotInitialized([&] { manager.processBufferedAudio(); }));
  EXPECT_TRUE(isNotInitialized([&] { (void)manager.finish(); }));
  EXPECT_EQ(manager.getPartialTranscript(), "");

  auto ready = loaded();
  ready->process(buffer(chunks({Tone::alpha})));
  // cleanup() drops the tokens as well as the models, and every entry point tried afterwards
  // reports the missing models again.
  ready->cleanup();
  EXPECT_EQ(ready->getPartialTranscript(), "");
  EXPECT_TRUE(isNotInitialized([&] { (void)ready->finish(); }));
  EXPECT_TRUE(isNotInitialized([&] { ready->processChunk(std::vector<float>(kChunk)); }));
}

TEST(NemotronAsrManagerTest, FoldersWithAndWithoutMetadata) {
  // 560 ms geometry from metadata.json: half the chunk.
  auto small = loaded(FixtureCache::nemotron("560", fx::nemotron560()));
  EXPECT_EQ(small->displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(small->config().chunkSamples(), 8960);
  small->process(buffer(chunks({Tone::alpha, Tone::bravo}, 8960)));
  EXPECT_EQ(small->pendingSampleCount(), 0u);
  EXPECT_EQ(small->finish(), "alpha bravo");

  // Without metadata.json each chunk size runs with its own built-in
  // geometry: a 560 ms bundle's encoder takes 65 mel frames, not 121.
  fx::NemotronOptions bare560 = fx::nemotron560();
  bare560.withMetadata = false;
  StreamingNemotronAsrManager manager({}, NemotronChunkSize::ms560);
  EXPECT_EQ(manager.config(), Config::defaults(NemotronChunkSize::ms560));
  manager.loadModels(FixtureCache::nemotron("560-bare", bare560));
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");
  // 56 chunk frames plus the 9 carried ones.
  EXPECT_EQ(manager.config().totalMelFrames, 65);
  manager.process(buffer(chunks({Tone::alpha}, 8960)));
  EXPECT_EQ(manager.pendingSampleCount(), 0u);
  manager.process(buffer(chunks({Tone::bravo}, 8960)));
  EXPECT_EQ(manager.finish(), "alpha bravo");
  // A file that names only some keys keeps the size's values for the rest.
  TempFolder partial;
  copyFolder(FixtureCache::nemotron("560-bare", bare560), partial / "560ms");
  // With the 1120 ms values for the missing keys, the encoder would get 121 mel frames where this
  // bundle takes 65.
  writeText(partial / "560ms" / "metadata.json", R"({"chunk_ms": 560})");
  StreamingNemotronAsrManager named({}, NemotronChunkSize::ms560);
  named.loadModels(partial / "560ms");
  named.process(buffer(chunks({Tone::charlie}, 8960)));
  EXPECT_EQ(named.finish(), "charlie");

  fx::NemotronOptions bare1120;
  bare1120.withMetadata = false;
  for (const auto& size :
       {std::optional<NemotronChunkSize>(NemotronChunkSize::ms1120), std::optional<NemotronChunkSize>()}) {
    StreamingNemotronAsrManager large({}, size);
    large.loadModels(FixtureCache::nemotron("1120-bare", bare1120));
    EXPECT_EQ(large.config(), Config::defaultConfig());
    // One sample short of a chunk must stay pending; the single sample after it completes the
    // chunk and empties the buffer.
    large.process(silence(kChunk - 1));
    EXPECT_EQ(large.pendingSampleCount(), static_cast<std::size_t>(kChunk - 1));
    large.process(silence(1));
    EXPECT_EQ(large.pendingSampleCount(), 0u);
  }
}

// Loading other models replaces the geometry and the caches but keeps what the user already has:
// the unprocessed samples and the words decoded so far.
TEST(NemotronAsrManagerTest, LoadingAgainKeepsTheBufferAndTheTokens) {
  auto manager = loaded();
  manager->process(buffer(chunks({Tone::chunkProbe, Tone::alpha})));
  manager->appendAudio(silence(1000));
  manager->loadModels(FixtureCache::nemotron("560", fx::nemotron560()));
  EXPECT_EQ(manager->config().chunkMs, 560);
  EXPECT_EQ(manager->pendingSampleCount(), 1000u);
  EXPECT_EQ(manager->getPartialTranscript(), "c1 alpha");
  // Fresh state: the caches count from the start again.
  manager->process(buffer(chunks({Tone::chunkProbe}, 8960 - 1000)));
  EXPECT_EQ(manager->finish(), "c1 alpha c1");
}

TEST(NemotronAsrManagerTest, AResetWhoseStateCannotBeMadeIsLogged) {
  testsupport::LogCapture log;
  auto manager = loaded();
  Config impossible = manager->config();
  // 2^50 elements. setConfig() accepts the shape; the failure comes only when the state arrays are
  // made.
  impossible.cacheChannelShape = {1 << 25, 1 << 25};  // beyond any array
  manager->setConfig(impossible);
  manager->appendAudio(silence(10));
  // reset() logs the failure instead of throwing and still empties the buffer; resetStates() below
  // passes the same error to its caller.
  manager->reset();
  EXPECT_EQ(manager->pendingSampleCount(), 0u);
  EXPECT_THAT(log.messages("NemotronStreaming"), Contains(HasSubstr("Failed to reset states: ")));
  EXPECT_THROW(manager->resetStates(), std::exception);
  // A configuration no chunk could run with is refused when set.
  Config zero = manager->config();
  // A chunk of 0 x 160 = 0 samples would take nothing from the buffer. The huge shape is still set
  // in this copy but was accepted before, so the refusal is due to the zero.
  zero.chunkMelFrames = 0;
  EXPECT_THROW(manager->setConfig(zero), ASRError);
}

class NemotronDownloadTest : public testsupport::HubFixture {};

TEST_F(NemotronDownloadTest, EachChunkSizeUsesItsFolderAndRepository) {
  // Points the model folder into the test's own root, so nothing is read from or written to the
  // user's data directory.
  testsupport::ScopedEnvironment data("XDG_DATA_HOME", (root_ / "data").string());
  const std::filesystem::path models = root_ / "data" / "Vocalith" / "Models";
  // The repository's folder is nemotron_coreml_560ms, but the download is stored as
  // nemotron-streaming/560ms; the check below depends on that mapping.
  copyFolder(FixtureCache::nemotron("560", fx::nemotron560()),
             hubRepo(Repo::nemotronStreaming560) / "nemotron_coreml_560ms");
  StreamingNemotronAsrManager small({}, NemotronChunkSize::ms560);
  small.loadModels();
  EXPECT_TRUE(
      std::filesystem::is_directory(models / "nemotron-streaming" / "560ms" / "encoder" / "encoder_int8.mlmodelc"));
  EXPECT_EQ(small.displayName(), "Nemotron 0.6B (560ms)");
  small.process(buffer(chunks({Tone::foxtrot}, 8960)));
  EXPECT_EQ(small.finish(), "foxtrot");

  // 1120 ms and no size: the 1120 ms folder, used as it is when its encoder is there.
  copyFolder(bundle1120(), models / "nemotron-streaming" / "1120ms");
  // Forgets the requests of the 560 ms download, so the count at the end covers only the two loads
  // below.
  hub_->clearRequests();
  for (const auto& size :
       {std::optional<NemotronChunkSize>(NemotronChunkSize::ms1120), std::optional<NemotronChunkSize>()}) {
    StreamingNemotronAsrManager manager({}, size);
    manager.loadModels();
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (1120ms)");
  }
  EXPECT_EQ(hub_->requests().size(), 0u);
}

}  // namespace
}  // namespace vocalith
