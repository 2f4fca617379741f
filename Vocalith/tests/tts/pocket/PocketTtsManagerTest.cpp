/*
 * Takes the manager through its life cycle: refused before initialization, working after it,
 * refused again after cleanup, and usable once more when initialized anew. The models come from a
 * fixture repository written straight into the cache, so initialization finds its files locally.
 * Whole-file synthesis, streams and sessions are compared through their samples: one seed must
 * give equal audio by different routes, and no seed must give different audio. The other tests
 * cover an unknown default voice and an initialization that fails until its missing file is
 * restored.
 */
#include <gtest/gtest.h>

#include "PocketFixture.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsManager.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

class PocketTtsManagerTest : public kokorotest::KokoroTest {
 protected:
  // The base set-up goes first because repository() is built on the base's root_. The repository
  // must be in place before a test calls initialize().
  void SetUp() override {
    KokoroTest::SetUp();
    pocketfixture::StepOptions options;
    options.eosOffset = 60.0f;  // end of speech a few steps after the prefill
    pocketfixture::writeRepository(repository(), options);
  }
  fs::path repository() const { return root_ / "cache" / "vocalith" / "Models" / "pocket-tts"; }
  // Returns the description of a PocketTTSError, or "no error" if the body returns. Exceptions of
  // other types pass through and fail the test, so comparing the text also checks the type.
  static std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (const PocketTTSError& e) {
      return e.description();
    }
    return "no error";
  }
};

TEST_F(PocketTtsManagerTest, GuardedUntilInitializedAndAfterCleanup) {
  PocketTtsManager manager;
  EXPECT_EQ(manager.defaultVoice(), "alba");
  const std::string notInitialized = "PocketTTS model not initialized";
  EXPECT_EQ(failure([&] { manager.synthesize("Hello there."); }), notInitialized);
  const fs::path out = root_ / "out.wav";
  // Earlier content in the target shows that a refused call leaves an existing file untouched.
  writeFile(out, "previous");
  EXPECT_EQ(failure([&] { manager.synthesizeToFile("Hello there.", out); }), notInitialized);
  EXPECT_EQ(readFile(out), "previous");
  EXPECT_FALSE(manager.isVoiceCloningAvailable());

  manager.initialize();
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_EQ(messages("PocketTtsManager"), std::vector<std::string>{"PocketTtsManager initialized"});
  const auto wav = manager.synthesize("Hello there.");
  // A plain WAV header takes 44 bytes, so anything longer carries samples.
  EXPECT_GT(wav.size(), 44u);
  manager.synthesizeToFile("Hello there.", out, std::nullopt, false, 0.7f, 7);
  EXPECT_EQ(readFile(out).substr(0, 4), "RIFF");
  // The log line names the file alone, without its folder.
  EXPECT_EQ(messages("PocketTtsManager").back(), "Saved synthesized audio to: out.wav");
  // The same seed gives the same file.
  const std::string first = readFile(out);
  manager.synthesizeToFile("Hello there.", out, std::nullopt, false, 0.7f, 7);
  EXPECT_EQ(readFile(out), first);

  manager.cleanup();
  EXPECT_EQ(failure([&] { manager.synthesize("Hello there."); }), notInitialized);
  // Drops the lines of the first initialization. The second one must then log no "Loaded " line,
  // which shows that cleanup() keeps the models in the store and just closes the manager for use.
  log_->reset();
  manager.initialize();
  for (const std::string& line : messages("PocketTtsModelStore")) EXPECT_FALSE(line.starts_with("Loaded ")) << line;
  // One row of 1024 floats is the shortest voice: the second member is the number of rows.
  EXPECT_GT(manager.synthesizeWithVoiceData("Hi.", PocketTtsVoiceData{std::vector<float>(1024, 0.5f), 1}).size(), 44u);
}

TEST_F(PocketTtsManagerTest, VoicesAndTheDefaultVoice) {
  startHub();  // the hub has no voice: a lookup of an unknown one fails there
  PocketTtsManager manager;
  manager.initialize();
  // An unknown name is accepted here; the failure comes when synthesis looks the voice up. A voice
  // passed with the call takes precedence, so "alba" still works below.
  manager.setDefaultVoice("nobody");
  EXPECT_ANY_THROW(manager.synthesize("Hello there."));
  EXPECT_GT(manager.synthesize("Hello there.", std::string("alba")).size(), 44u);
  EXPECT_NE(manager.synthesizeDetailed("Hi.", std::string("alba")).samples,
            manager.synthesizeDetailed("Hi.", std::string("alba")).samples);  // fresh noise each call
}

// Drains the stream until next() gives no frame and joins the samples in order. A stream is used
// up by this, so each comparison needs its own.
std::vector<float> samplesOf(const PocketTtsSynthesizer::FrameStream& stream) {
  std::vector<float> samples;
  while (const auto frame = stream.next()) samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
  return samples;
}

TEST_F(PocketTtsManagerTest, StreamsAndSessions) {
  PocketTtsManager manager;
  const std::string notInitialized = "PocketTTS model not initialized";
  const PocketTtsVoiceData voice{std::vector<float>(1024, 0.5f), 1};
  // The lambdas hold references to the manager and the voice, which lets the same four calls run
  // before initialize() and again after cleanup().
  const std::function<void()> guarded[] = {
      [&] { manager.synthesizeStreaming("Hi."); },
      [&] { manager.synthesizeStreamingWithVoiceData("Hi.", voice); },
      [&] { manager.makeSession(); },
      [&] { manager.makeSession(voice); },
  };
  for (const auto& operation : guarded) EXPECT_EQ(failure(operation), notInitialized);

  manager.initialize();
  // No seed: fresh noise for every stream; one seed: the same frames.
  EXPECT_NE(samplesOf(manager.synthesizeStreaming("Hi.")), samplesOf(manager.synthesizeStreaming("Hi.")));
  // The reference for the next two routes: passing alba's data directly, and a session with the
  // default voice, must both give these samples for seed 5.
  const auto seeded = samplesOf(manager.synthesizeStreaming("Hi.", std::nullopt, 0.7f, 5));
  EXPECT_EQ(samplesOf(manager.synthesizeStreamingWithVoiceData("Hi.", manager.modelStore().voiceData("alba"), 0.7f, 5)),
            seeded);
  // Sessions take the seed as given, and the default voice.
  const auto session = manager.makeSession(std::nullopt, 5);
  session->enqueue("Hi.");
  // Ends the session's input before the frames are drained, since samplesOf reads until the stream
  // ends.
  session->finish();
  EXPECT_EQ(samplesOf(session->frames()), seeded);
  manager.setDefaultVoice("nobody");
  // With no hub to ask, the unknown voice cannot be found. Both calls below throw themselves,
  // before a frame is requested.
  useUnreachableHub();
  EXPECT_ANY_THROW(manager.makeSession());
  EXPECT_ANY_THROW(manager.synthesizeStreaming("Hi."));
  manager.cleanup();
  // The default voice is still "nobody", yet the error is the one about initialization, so that
  // check comes before the voice lookup.
  for (const auto& operation : guarded) EXPECT_EQ(failure(operation), notInitialized);
}

TEST_F(PocketTtsManagerTest, AFailedInitializeLeavesTheFlagAndIsRetried) {
  // The models stay intact and just the constants fail to load.
  fs::remove(repository() / "constants_bin" / "tokenizer.model");
  PocketTtsManager manager;
  EXPECT_THROW(manager.initialize(), PocketTtsConstantsLoader::LoadError);
  EXPECT_FALSE(manager.isInitialized());
  // The second call must fail in the same way: a manager that took the first attempt as done would
  // return quietly without a tokenizer.
  EXPECT_THROW(manager.initialize(), PocketTtsConstantsLoader::LoadError);
  const auto tokenizer = pocketfixture::characterTokenizer();
  writeFile(repository() / "constants_bin" / "tokenizer.model", std::string(tokenizer.begin(), tokenizer.end()));
  // The same manager recovers once the file is back; no new object is needed.
  manager.initialize();
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_FALSE(manager.isVoiceCloningAvailable());
  // An empty folder is enough, so the answer rests on the folder's existence and is looked up
  // afresh, not remembered from initialize().
  fs::create_directories(repository() / "mimi_encoder.mlmodelc");
  EXPECT_TRUE(manager.isVoiceCloningAvailable());
}

}  // namespace
}  // namespace vocalith
