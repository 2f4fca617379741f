// Streams and sessions on the fixture repository: their frames, their ends
// (normal, with an error, by the consumer, by cancel or release), and the
// same samples as a batch synthesis for one seed.
#include <gtest/gtest.h>

#include <thread>

#include "PocketFixture.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"
#include "vocalith/tts/pocket/PocketTtsSession.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using P = PocketTtsSynthesizer;
using Frame = P::AudioFrame;

class PocketStreamTest : public kokorotest::KokoroTest {
 protected:
  void SetUp() override {
    KokoroTest::SetUp();
    mlrt::profiling::setEnabled(true);
  }
  void TearDown() override {
    mlrt::profiling::setEnabled(false);
    KokoroTest::TearDown();
  }
  fs::path repository() const { return root_ / "cache" / "vocalith" / "Models" / "pocket-tts"; }

  // A loaded store whose end of speech comes at `eosStep` of every chunk
  // (never when none).
  std::unique_ptr<PocketTtsModelStore> storeFor(std::optional<int> eosStep, bool withoutEosLogit = false) {
    fs::remove_all(repository());
    pocketfixture::StepOptions options;
    options.eosStep = eosStep ? *eosStep : 100000;
    options.withoutEosLogit = withoutEosLogit;
    pocketfixture::writeRepository(repository(), options);
    auto store = std::make_unique<PocketTtsModelStore>();
    store->loadIfNeeded();
    return store;
  }

  static std::vector<Frame> drain(const P::FrameStream& stream) {
    std::vector<Frame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
  }
  static std::vector<float> joined(const std::vector<Frame>& frames) {
    std::vector<float> samples;
    for (const Frame& frame : frames) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    return samples;
  }
  static std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (const PocketTTSError& e) {
      return e.description();
    }
    return "no error";
  }
  // The predictions settle within two seconds (a step in flight may end):
  // nothing generates any more.
  static bool quiet() {
    for (int attempt = 0; attempt < 40; ++attempt) {
      const auto before = mlrt::profiling::predictionCalls();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (mlrt::profiling::predictionCalls() == before) return true;
    }
    return false;
  }
};

// Two chunks of the character tokenizer: eight words, then four.
const std::string kTwoChunks = "One two three four five six seven eight. Nine ten eleven twelve.";

// One seed: the same samples in batch, stream and session, for one chunk, two
// chunks and the empty text.
TEST_F(PocketStreamTest, BatchStreamAndSessionAgree) {
  auto store = storeFor(30);
  for (const std::string& text : {std::string("one two three four"), kTwoChunks, std::string()}) {
    const P::SynthesisResult batch =
        P::withModelStore(*store, [&] { return P::synthesize(text, "alba", 7, false, 0.7f); });
    const std::vector<Frame> streamed =
        drain(P::withModelStore(*store, [&] { return P::synthesizeStreaming(text, "alba", 7, 0.7f); }));
    EXPECT_EQ(joined(streamed), batch.samples) << text;
    EXPECT_EQ(static_cast<std::int64_t>(streamed.size()), batch.frameCount) << text;
    if (text.empty()) continue;  // a session speaks no blank text
    auto session = P::withModelStore(*store, [&] { return P::makeSession(store->voiceData("alba"), 7, 0.7f); });
    session->enqueue(text);
    session->finish();
    EXPECT_EQ(joined(drain(session->frames())), batch.samples) << text;
  }
}

// A long voice and a long chunk pass the cache's 512 positions: every path
// ends the chunk before that step, with a warning, after the same frames.
TEST_F(PocketStreamTest, AChunkEndsWhereTheCacheEnds) {
  auto store = storeFor(std::nullopt);
  const PocketTtsVoiceData voice{std::vector<float>(250 * 1024, 0.1f), 250};
  const std::string text = "a b c d e f g h i j k l m n o p q r s t";  // 20 words: 275 frames at most
  const auto tokens =
      static_cast<std::int64_t>(store->constants()->tokenizer->encode(P::prepareText(text).first).size());
  const std::int64_t frames = 512 - 250 - tokens;
  const auto warned = [&](const std::string& label) {
    const auto lines = messages("PocketTtsSynthesizer");
    return std::find(lines.begin(), lines.end(),
                     label + " reached the end of the key-value cache at step " + std::to_string(frames) +
                         "; ending the chunk") != lines.end();
  };
  log_->reset();
  const auto batch = P::withModelStore(*store, [&] { return P::synthesizeWithVoiceData(text, voice, 1, false, 0.7f); });
  EXPECT_EQ(batch.frameCount, frames);
  EXPECT_TRUE(warned("Chunk 1"));
  const auto stream =
      drain(P::withModelStore(*store, [&] { return P::synthesizeStreamingWithVoiceData(text, voice, 1, 0.7f); }));
  EXPECT_EQ(joined(stream), batch.samples);
  EXPECT_TRUE(warned("Stream chunk 1"));
  auto session = P::withModelStore(*store, [&] { return P::makeSession(voice, 1, 0.7f); });
  session->enqueue(text);
  session->finish();
  EXPECT_EQ(joined(drain(session->frames())), batch.samples);
  EXPECT_TRUE(warned("Session chunk 0"));
}

TEST_F(PocketStreamTest, FramesCountTheirStepsAndChunks) {
  auto store = storeFor(30);
  const auto chunks = P::splitIntoChunks(kTwoChunks, *store->constants()->tokenizer, 50);
  ASSERT_EQ(chunks.size(), 2u);
  log_->reset();
  const std::vector<Frame> frames =
      drain(P::withModelStore(*store, [&] { return P::synthesizeStreaming(kTwoChunks, "alba", 1, 0.7f); }));
  // Eight words: 1 frame after the EOS step, plus 2; four words: 3, plus 2.
  ASSERT_EQ(frames.size(), 33u + 35u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool second = i >= 33;
    EXPECT_EQ(frames[i].chunkIndex, second ? 1 : 0);
    EXPECT_EQ(frames[i].frameIndex, static_cast<std::int64_t>(second ? i - 33 : i));
    EXPECT_EQ(frames[i].chunkCount, 2);
    EXPECT_FALSE(frames[i].utteranceIndex);
    EXPECT_EQ(frames[i].samples.size(), 1920u);
  }
  const auto lines = messages("PocketTtsSynthesizer");
  EXPECT_EQ(lines[0], "PocketTTS streaming synthesis: '" + kTwoChunks + "'");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Streaming 2 chunk(s)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stream chunk 2 EOS at step 30"), lines.end());

  // A custom voice: its own line, no chunk count. The empty text is one chunk
  // of eight spaces with its frame limit of 25.
  log_->reset();
  auto never = storeFor(std::nullopt);
  const PocketTtsVoiceData voice{std::vector<float>(2048, 0.1f), 2};
  const std::vector<Frame> empty =
      drain(P::withModelStore(*never, [&] { return P::synthesizeStreamingWithVoiceData("", voice, 1, 0.7f); }));
  EXPECT_EQ(empty.size(), 25u);
  EXPECT_EQ(empty.back().frameIndex, 24);
  const auto custom = messages("PocketTtsSynthesizer");
  EXPECT_EQ(custom[0], "PocketTTS streaming synthesis with custom voice: ''");
  EXPECT_EQ(
      std::count_if(custom.begin(), custom.end(), [](const std::string& l) { return l.starts_with("Streaming "); }), 0);
  EXPECT_NE(std::find(custom.begin(), custom.end(), "Stream chunk 1/1: '        '"), custom.end());
}

TEST_F(PocketStreamTest, EndOfSpeechAtTheFirstStep) {
  auto store = storeFor(0);
  const auto prompt = store->voiceData("alba").promptLength;
  const auto tokens = static_cast<std::int64_t>(
      store->constants()->tokenizer->encode(P::prepareText("one two three four five").first).size());
  mlrt::profiling::reset();
  const std::vector<Frame> frames = drain(
      P::withModelStore(*store, [&] { return P::synthesizeStreaming("one two three four five", "alba", 1, 0.7f); }));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.back().frameIndex, 2);
  // The prefill, four flowlm_steps, and eight flow decoder steps and one Mimi
  // frame for each of the three frames.
  EXPECT_EQ(static_cast<std::int64_t>(mlrt::profiling::predictionCalls()), prompt + tokens + 4 + 3 * 9);
}

TEST_F(PocketStreamTest, ErrorsBeforeAndDuringTheStream) {
  EXPECT_EQ(failure([] { P::synthesizeStreaming("hi", "alba", 1, 0.7f); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  auto store = storeFor(30);
  // A voice the store cannot provide (no hub answers): the call fails, no stream.
  useUnreachableHub();
  EXPECT_ANY_THROW(P::withModelStore(*store, [&] { return P::synthesizeStreaming("hi", "nobody", 1, 0.7f); }));
  // A step that fails ends the stream with its error.
  auto mute = storeFor(30, true);
  const auto stream = P::withModelStore(*mute, [&] { return P::synthesizeStreaming("hi", "alba", 1, 0.7f); });
  EXPECT_EQ(failure([&] { stream.next(); }), "Processing failed: Missing flowlm_step EOS logit");
  EXPECT_FALSE(stream.next());
}

TEST_F(PocketStreamTest, AConsumerThatStopsStopsTheProducer) {
  auto store = storeFor(std::nullopt);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Word after word goes here. ";
  {
    const auto stream = P::withModelStore(*store, [&] { return P::synthesizeStreaming(text, "alba", 1, 0.7f); });
    ASSERT_TRUE(stream.next());
    stream.cancel();
    EXPECT_FALSE(stream.next());  // ends without an error
  }                               // dropping the stream waits for its producer
  EXPECT_TRUE(quiet());
  const auto written = mlrt::profiling::predictionCalls();
  EXPECT_LT(written, 40u * 62u * 10u);
}

// ---- Sessions ------------------------------------------------------------------

TEST_F(PocketStreamTest, ASessionSpeaksItsTextsInOrder) {
  auto store = storeFor(10);
  log_->reset();
  auto session = P::withModelStore(*store, [&] { return P::makeSession(store->voiceData("alba"), 3, 0.7f); });
  EXPECT_EQ(messages("PocketTtsSynthesizer").back(), "Session voice prefill at position 1");
  session->enqueue("one two three four five six");  // frames-after 1: steps 0 to 12
  session->enqueue(" \n\t ");                       // nothing, no index
  session->enqueue("one two three");                // frames-after 3: steps 0 to 14
  session->finish();
  session->enqueue("dropped after finish");
  const std::vector<Frame> frames = drain(session->frames());
  ASSERT_EQ(frames.size(), 13u + 15u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].utteranceIndex, std::optional<std::int64_t>(i < 13 ? 0 : 1));
    EXPECT_EQ(frames[i].frameIndex, static_cast<std::int64_t>(i < 13 ? i : i - 13));
    EXPECT_EQ(frames[i].chunkIndex, 0);
    EXPECT_EQ(frames[i].chunkCount, 1);
  }
  const auto lines = messages("PocketTtsSession");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Session enqueued 'one two three four five six', 1 chunk(s)",
                       "Session chunk 0: 'One two three four five six.'",
                       "Session chunk 0 EOS at step 10",
                       "Session enqueued 'one two three', 1 chunk(s)",
                       "Session chunk 0: '        One two three.'",
                       "Session chunk 0 EOS at step 10",
                   }));
  session->cancel();  // on an ended session: at once
}

TEST_F(PocketStreamTest, CancelEndsTheSessionWithinAStep) {
  auto store = storeFor(std::nullopt);
  auto session = P::withModelStore(*store, [&] { return P::makeSession(store->voiceData("alba"), 3, 0.7f); });
  for (int i = 0; i < 40; ++i) session->enqueue("Word after word goes here.");
  const auto frames = session->frames();
  ASSERT_TRUE(frames.next());
  session->cancel();
  EXPECT_TRUE(quiet());
  std::size_t rest = 0;
  while (frames.next()) ++rest;  // ends normally
  EXPECT_LT(rest, 40u * 87u);
  session->cancel();
}

TEST_F(PocketStreamTest, GivingUpTheFramesOrTheSessionStopsIt) {
  auto store = storeFor(std::nullopt);
  const long modelUsers = store->condStep().use_count();
  {
    auto session = P::withModelStore(*store, [&] { return P::makeSession(store->voiceData("alba"), 3, 0.7f); });
    for (int i = 0; i < 40; ++i) session->enqueue("Word after word goes here.");
    ASSERT_TRUE(session->frames().next());
    session->frames().cancel();  // the consumer gives up: the session stops and closes its queue
    EXPECT_TRUE(quiet());
    session->enqueue("never spoken");
    EXPECT_TRUE(quiet());
  }
  // Released without finish or cancel while speaking: it stops and lets go of
  // everything (the models it held are back to their other users).
  P::FrameStream kept = [&] {
    auto session = P::withModelStore(*store, [&] { return P::makeSession(store->voiceData("alba"), 3, 0.7f); });
    for (int i = 0; i < 40; ++i) session->enqueue("Word after word goes here.");
    EXPECT_TRUE(session->frames().next());
    return session->frames();
  }();
  EXPECT_TRUE(quiet());
  EXPECT_EQ(store->condStep().use_count(), modelUsers);
  std::size_t rest = 0;
  while (kept.next()) ++rest;
  EXPECT_LT(rest, 40u * 87u);
}

TEST_F(PocketStreamTest, SessionFailures) {
  const PocketTtsVoiceData voice{std::vector<float>(1024, 0.1f), 1};
  EXPECT_EQ(failure([&] { P::makeSession(voice, 1, 0.7f); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  PocketTtsModelStore empty;
  EXPECT_EQ(failure([&] { P::withModelStore(empty, [&] { return P::makeSession(voice, 1, 0.7f); }); }),
            "PocketTTS constants not loaded");
  // A chunk that fails ends the frames with its error; later text is dropped.
  auto mute = storeFor(30, true);
  auto session = P::withModelStore(*mute, [&] { return P::makeSession(voice, 1, 0.7f); });
  session->enqueue("first");
  session->enqueue("second");
  EXPECT_EQ(failure([&] { session->frames().next(); }), "Processing failed: Missing flowlm_step EOS logit");
  EXPECT_FALSE(session->frames().next());
}

}  // namespace
}  // namespace vocalith
