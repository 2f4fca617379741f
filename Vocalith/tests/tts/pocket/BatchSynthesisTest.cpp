/*
 * Runs whole-text synthesis against a small on-disk model repository and checks frame counts,
 * samples, log lines and error texts. SetUp writes the repository, storeFor swaps in a step model
 * with a chosen end-of-speech step and loads a store from the result, and speak runs synthesis
 * with that store as the current context. Expectations on log lines depend on log_ being reset
 * just before the run they describe.
 */
#include <gtest/gtest.h>

#include "PocketFixture.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using P = PocketTtsSynthesizer;

// The base fixture supplies root_, log_ and messages(). Its SetUp has to run first, because
// repository() is built from root_.
class BatchSynthesisTest : public kokorotest::KokoroTest {
 protected:
  void SetUp() override {
    KokoroTest::SetUp();
    pocketfixture::writeRepository(repository());
  }
  fs::path repository() const { return root_ / "cache" / "vocalith" / "Models" / "pocket-tts"; }

  // A store whose flowlm_step first gives a logit above -4.0 at `eosStep` of
  // every chunk (never when none).
  std::unique_ptr<PocketTtsModelStore> storeFor(std::optional<int> eosStep) {
    pocketfixture::StepOptions options;
    // 100000 lies far past the frame limits met here (62 and 25), so with none the run ends at its
    // limit instead.
    options.eosStep = eosStep ? *eosStep : 100000;
    // The bundle from SetUp or an earlier call is cleared first, and the new one must be in place
    // before loadIfNeeded reads it.
    fs::remove_all(repository() / "flowlm_step.mlmodelc");
    pocketfixture::writeFlowlmStep(repository() / "flowlm_step.mlmodelc", options);
    auto store = std::make_unique<PocketTtsModelStore>();
    store->loadIfNeeded();
    return store;
  }
  static P::SynthesisResult speak(PocketTtsModelStore& store, const std::string& text, std::uint64_t seed = 7,
                                  bool post = false) {
    // synthesize takes no store argument; it finds the one that withModelStore makes current while
    // the lambda runs.
    return P::withModelStore(store, [&] { return P::synthesize(text, "alba", seed, post, 0.7f); });
  }
  // Only PocketTTSError becomes text; another exception type escapes and fails the test. "no
  // error" makes a missing throw show up as a plain string mismatch.
  static std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (const PocketTTSError& e) {
      return e.description();
    }
    return "no error";
  }
};

TEST_F(BatchSynthesisTest, FramesAfterTheEndOfSpeech) {
  const struct {
    std::string text;
    std::optional<int> eos;
    // Four words count as short and five as long: EOS at 30 gives 30 + 3 + 2 = 35 frames, EOS at 0
    // gives 0 + 1 + 2 = 3.
    std::int64_t frames;
  } cases[] = {
      {"one two three four", 30, 35},           // short text: 3 frames after EOS, plus 2
      {"one two three four five six", 40, 43},  // long text: 1, plus 2
      {"one two three", std::nullopt, 62},      // its frame limit
      {"one two three four five", 0, 3},
  };
  for (const auto& c : cases) {
    auto store = storeFor(c.eos);
    log_->reset();
    const P::SynthesisResult result = speak(*store, c.text);
    EXPECT_EQ(result.frameCount, c.frames) << c.text;
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 1920u) << c.text;
    EXPECT_EQ(result.eosStep, c.eos ? std::optional<std::int64_t>(*c.eos) : std::nullopt) << c.text;
    // A 44-byte header, then two bytes per sample: 3 frames are 5760 samples and 11564 bytes.
    EXPECT_EQ(result.audio.size(), 44u + 2u * result.samples.size());
  }
  // The reset in the loop leaves only the last case's lines here. Its 5760 samples in 0.24 s mean
  // 24000 samples per second.
  const auto lines = messages("PocketTtsSynthesizer");
  EXPECT_EQ(lines.front(), "PocketTTS synthesizing: 'one two three four five'");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Chunk 1 EOS at step 0"), lines.end());
  EXPECT_EQ(lines.back(), "Audio duration: 0.24s");
}

TEST_F(BatchSynthesisTest, SeedsNoiseFilterAndTheDurationLine) {
  auto store = storeFor(30);
  log_->reset();
  const P::SynthesisResult first = speak(*store, "one two three four");
  // 35 frames * 1920 = 67200 samples, which is 2.80 s at 24000 per second.
  EXPECT_EQ(messages("PocketTtsSynthesizer").back(), "Audio duration: 2.80s");
  // The same seed must repeat exactly even on a store that has already been used, so a run may not
  // leave anything behind that alters the next.
  EXPECT_EQ(speak(*store, "one two three four").samples, first.samples);
  EXPECT_NE(speak(*store, "one two three four", 8).samples, first.samples);
  const P::SynthesisResult filtered = speak(*store, "one two three four", 7, true);
  EXPECT_EQ(filtered.samples.size(), first.samples.size());
  EXPECT_NE(filtered.samples, first.samples);
  // A custom voice: its own log line, the store's voices untouched.
  const PocketTtsVoiceData voice{std::vector<float>(2048, 0.1f), 2};
  // Without this reset, front() would still be the line of the first run above.
  log_->reset();
  P::withModelStore(*store, [&] { return P::synthesizeWithVoiceData("one two three four", voice, 7, false, 0.7f); });
  EXPECT_EQ(messages("PocketTtsSynthesizer").front(), "PocketTTS synthesizing with custom voice: 'one two three four'");
}

TEST_F(BatchSynthesisTest, TheEmptyTextIsOneChunkOfItsFrameLimit) {
  auto store = storeFor(std::nullopt);
  const P::SynthesisResult result = speak(*store, "");
  EXPECT_EQ(result.frameCount, 25);
  EXPECT_FALSE(result.eosStep);
}

TEST_F(BatchSynthesisTest, MissingStoreConstantsOrModels) {
  // No withModelStore surrounds this call, so it also relies on earlier contexts having ended with
  // their lambdas.
  EXPECT_EQ(failure([] { P::synthesize("hi", "alba", 1, false, 0.7f); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  // This store is current but was never loaded, so the failure is about its constants and not
  // about a missing context.
  PocketTtsModelStore empty;
  const PocketTtsVoiceData voice{std::vector<float>(1024, 0.1f), 1};
  EXPECT_EQ(failure([&] {
              P::withModelStore(empty, [&] { return P::synthesizeWithVoiceData("hi", voice, 1, false, 0.7f); });
            }),
            "PocketTTS constants not loaded");
}

}  // namespace
}  // namespace vocalith
