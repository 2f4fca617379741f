// The streaming wrapper over the Qwen3 recognizer's fixture: when updates
// come, trimming to the newest window, finishing, failures and the
// configuration checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "RecognizerFixtures.hpp"
#include "recognizers/RecognizerTestSupport.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/recognizers/Qwen3AsrError.hpp"
#include "vocalith/recognizers/Qwen3AsrManager.hpp"
#include "vocalith/recognizers/Qwen3StreamingManager.hpp"

using namespace vocalith;
using namespace vocalith::recognizertest;
namespace rf = vocalith::recognizerfixture;
using ::testing::Contains;

namespace {

// Built once, on first use, and shared by the tests, since writing and loading the model folder
// for each would be repeated work. The folder is declared before the models, so it is destroyed
// after them and stays on disk as long as they exist.
const Qwen3AsrModels& models() {
  static const struct Loaded {
    ScratchFolder folder;
    Qwen3AsrModels models;
    Loaded() {
      rf::writeQwen3ModelFolder(folder / "f32");
      models = Qwen3AsrModels::load(folder / "f32", mlrt::ComputeUnits::cpuOnly);
    }
  } loaded;
  return loaded.models;
}

// A quiet sine at 16000 samples per second, so 0.5 gives 8000 samples. Rounding, not truncating,
// keeps a product that falls just below a whole number from losing a sample.
std::vector<float> seconds(double s) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(s * 16000)));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return samples;
}

std::size_t transcriptions(const testsupport::LogCapture& log) {
  std::size_t n = 0;
  for (const std::string& m : log.messages("Qwen3AsrManager")) n += m.starts_with("Timing:");
  return n;
}

class Qwen3StreamingManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own recognizer over the shared models, so one test cannot change the
  // recognizer of another.
  Qwen3StreamingManagerTest() : asr_(std::make_shared<Qwen3AsrManager>()) { asr_->setModels(models()); }
  std::shared_ptr<Qwen3AsrManager> asr_;
  testsupport::LogCapture log_;
};

TEST_F(Qwen3StreamingManagerTest, UpdatesEveryTwoSecondsOfNewAudio) {
  Qwen3StreamingManager stream(asr_);
  std::vector<double> updates;
  // Pieces 1 to 3 bring nothing; the fourth reaches 2.0 s of new audio and gives an update, and so
  // do the eighth and the twelfth.
  for (int piece = 1; piece <= 12; ++piece) {
    const auto result = stream.appendAudio(seconds(0.5));
    if (!result) continue;
    updates.push_back(result->audioDuration);
    EXPECT_EQ(result->transcript, "Hello world.");
    EXPECT_FALSE(result->isFinal);
    // Exact comparison works because multiples of 0.5 have no rounding error in binary.
    EXPECT_EQ(piece * 0.5, result->audioDuration);
  }
  EXPECT_EQ(updates, (std::vector<double>{2.0, 4.0, 6.0}));
  EXPECT_EQ(stream.currentTranscript(), "Hello world.");
  EXPECT_GT(stream.lastTranscribeTime(), 1e9);
  EXPECT_THAT(log_.messages("Qwen3StreamingManager"), Contains("Streaming update: 6.0s audio -> \"Hello world....\""));

  // 1.5 s at once into an empty manager: more than a second, but not two new.
  Qwen3StreamingManager fresh(asr_);
  EXPECT_FALSE(fresh.appendAudio(seconds(1.5)));
  EXPECT_EQ(fresh.bufferedDuration(), 1.5);
}

TEST_F(Qwen3StreamingManagerTest, TrimsTheWindowToItsNewestThirtySeconds) {
  Qwen3StreamingManager stream(asr_);
  std::vector<double> durations;
  // Each piece is a whole chunk, so each append gives an update. The fifteenth reaches exactly 30
  // s, and the two after it go over the limit and are cut back by 2 s, or 32000 samples.
  for (int piece = 0; piece < 17; ++piece) {
    if (const auto result = stream.appendAudio(seconds(2.0))) durations.push_back(result->audioDuration);
  }
  ASSERT_EQ(durations.size(), 17u);
  EXPECT_EQ(durations[14], 30.0);
  EXPECT_EQ(durations[15], 30.0);  // 32 s appended, the oldest 2 s dropped
  EXPECT_EQ(durations[16], 30.0);
  EXPECT_EQ(stream.bufferedDuration(), 30.0);
  EXPECT_THAT(log_.messages("Qwen3StreamingManager"), Contains("Trimmed 32000 samples to stay under 30.000000s limit"));
}

TEST_F(Qwen3StreamingManagerTest, FinishCases) {
  Qwen3StreamingManager stream(asr_);
  ASSERT_TRUE(stream.appendAudio(seconds(2.0)));
  // Right after an update nothing new is transcribed.
  std::size_t before = transcriptions(log_);
  // Finishing hands back the kept transcript marked final, then empties the text and the window,
  // so the same stream can take a new utterance below.
  const Qwen3StreamingResult last = stream.finish();
  EXPECT_EQ(transcriptions(log_), before);
  EXPECT_EQ(last, (Qwen3StreamingResult{"Hello world.", 2.0, true}));
  EXPECT_EQ(stream.currentTranscript(), "");
  EXPECT_EQ(stream.bufferedDuration(), 0.0);
  EXPECT_THAT(log_.messages("Qwen3StreamingManager"), Contains("Streaming finished: 2.0s audio"));

  // A window shorter than minAudioSeconds is not transcribed.
  stream.appendAudio(seconds(0.5));
  before = transcriptions(log_);
  // The text is empty, not the earlier "Hello world.", because the first finish cleared it.
  EXPECT_EQ(stream.finish(), (Qwen3StreamingResult{"", 0.5, true}));
  EXPECT_EQ(transcriptions(log_), before);

  // New audio since the last update is transcribed once more.
  stream.appendAudio(seconds(1.5));
  // 1.5 s is under the 2 s chunk, so the append gave no update and this transcription is done by
  // finish itself.
  EXPECT_EQ(stream.finish(), (Qwen3StreamingResult{"Hello world.", 1.5, true}));

  // A long window is first cut to maxAudioSeconds, as an update would: 40 s
  // would not fit the decoder's cache.
  Qwen3StreamingConfig noUpdates;
  // With a chunk longer than all the audio below, no update comes, and without an update nothing
  // is trimmed: the window grows to 40 s, past its limit.
  noUpdates.chunkSeconds = 100;
  stream.updateConfig(noUpdates);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(stream.appendAudio(seconds(2.0)));
  EXPECT_EQ(stream.bufferedDuration(), 40.0);
  EXPECT_EQ(stream.finish(), (Qwen3StreamingResult{"Hello world.", 30.0, true}));
}

TEST_F(Qwen3StreamingManagerTest, FailuresKeepTheAudio) {
  // A recognizer without models makes every transcription throw.
  auto bare = std::make_shared<Qwen3AsrManager>();
  Qwen3StreamingManager stream(bare);
  EXPECT_THROW(stream.appendAudio(seconds(2.0)), Qwen3AsrError);
  EXPECT_EQ(stream.bufferedDuration(), 2.0);
  EXPECT_THROW(stream.appendAudio(seconds(0.1)), Qwen3AsrError);  // the counter was kept: it tries again
  EXPECT_THROW(stream.finish(), Qwen3AsrError);
  EXPECT_EQ(stream.bufferedDuration(), 2.1);
  // The stream shares this recognizer, so giving it models is enough; the stream need not be
  // rebuilt. The next append then transcribes all 2.2 s, including the audio of the failed
  // attempts.
  bare->setModels(models());
  const auto result = stream.appendAudio(seconds(0.1));
  ASSERT_TRUE(result);
  EXPECT_NEAR(result->audioDuration, 2.2, 1e-9);
  stream.reset();
  EXPECT_EQ(stream.bufferedDuration(), 0.0);
  EXPECT_EQ(stream.currentTranscript(), "");
  EXPECT_EQ(stream.lastTranscribeTime(), 0.0);
}

TEST_F(Qwen3StreamingManagerTest, TheLanguageGoesToTheRecognizer) {
  Qwen3StreamingConfig config;
  config.language = Qwen3AsrConfig::Language::japanese;
  Qwen3StreamingManager stream(asr_, config);
  ASSERT_TRUE(stream.appendAudio(seconds(2.0)));
  // 2 s give 26 audio features, and the prompt adds 15 fixed ids and 8 of the hint. Without the
  // language it would be 41. The space after 49 keeps a longer number from matching.
  EXPECT_THAT(log_.messages("Qwen3AsrManager"), Contains(::testing::HasSubstr("prompt=49 ")));  // 26 + 23
}

TEST_F(Qwen3StreamingManagerTest, RefusesConfigurationsOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double minimum, chunk, maximum;
  };
  // Besides values that are not finite and a zero maximum, this covers finite ones too large to
  // count in samples: 6e14 s times 16000 is 9.6e18, just past the signed 64-bit limit of about
  // 9.22e18.
  for (const Case c : {Case{nan, 2, 30}, Case{1, inf, 30}, Case{1, 2, -inf}, Case{1, 2, 0}, Case{1, 2, 1e300},
                       Case{-1e300, 2, 30}, Case{1, 2, 6e14}}) {
    Qwen3StreamingConfig config{c.minimum, c.chunk, c.maximum, std::nullopt};
    EXPECT_THROW(Qwen3StreamingManager(asr_, config), std::invalid_argument) << c.minimum << " " << c.maximum;
  }
  Qwen3StreamingManager stream(asr_);
  stream.appendAudio(seconds(0.5));
  EXPECT_THROW(stream.updateConfig({1, 2, nan, std::nullopt}), std::invalid_argument);
  stream.updateConfig({0.25, 0.5, 10, std::nullopt});
  EXPECT_EQ(stream.bufferedDuration(), 0.5);  // the window stays
  // The 0.5 s kept from before still counts as new, so 0.1 s more makes 0.6 s and passes the new
  // chunk of 0.5 s.
  EXPECT_TRUE(stream.appendAudio(seconds(0.1)));
}

}  // namespace
