// The Qwen3 recognizer on its fixture: prompt lengths and the cache limit,
// language hints, the decoder state of each transcription, missing outputs
// and its log (the process log only, never standard error).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "RecognizerFixtures.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/RecognizerTestSupport.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/recognizers/Qwen3AsrError.hpp"
#include "vocalith/recognizers/Qwen3AsrManager.hpp"

using namespace vocalith;
using namespace vocalith::recognizertest;
namespace fs = std::filesystem;
namespace rf = vocalith::recognizerfixture;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Language = Qwen3AsrConfig::Language;

namespace {

// Runs the recognizer on small fixture models and checks its texts, its errors and the prompt and
// decoded counts in its log. One set of models is loaded on first use and shared by the whole
// process; a test that needs a defect copies the set, replaces one part and gives the copy to its
// own manager. The counts are read back from the timing line by a regular expression, which ties
// these tests to that line's exact format. The expected prompt lengths add up from 15 fixed
// tokens, the audio positions and an optional language hint.
struct Fixture {
  // Declared before the models, so it is built first and destroyed last: the files exist for as
  // long as the models do.
  ScratchFolder folder;
  Qwen3AsrModels models;
  Fixture() {
    rf::writeQwen3ModelFolder(folder / "f32");
    // Loading on the CPU alone keeps the tests off the machine's other compute units.
    models = Qwen3AsrModels::load(folder / "f32", mlrt::ComputeUnits::cpuOnly);
  }
  // The same models whose first generated id is <|im_end|>.
  Qwen3AsrModels endsAtOnce() const {
    Qwen3AsrModels variant = models;
    // The method is const because the shared models stay untouched; it does write another file
    // into the shared folder.
    rf::writeQwen3Embeddings(folder / "eos.bin", {rf::Qwen3Tokens::endOfTurn});
    // Only the embeddings differ from the shared set. They decide which id comes first, so the
    // models themselves need no change.
    variant.embeddingWeights = std::make_shared<const EmbeddingWeights>(folder / "eos.bin");
    return variant;
  }
};

const Fixture& fixture() {
  // Built once, at the first call, and safely so even from several threads. The embeddings file
  // alone is over 311 MB, too much to write again for each test.
  static const Fixture instance;
  return instance;
}

std::vector<float> audio(double seconds) {
  // The cast cuts off fractions of a sample: 160.0 / 16000 seconds give 160 samples, 1.0 gives
  // 16000.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(static_cast<float>(i) * 0.07f);
  return samples;
}

// Turns a thrown error into its text, so that tests can compare it directly. If nothing is thrown,
// the fixed text at the end fails the comparison and shows up in its output; exceptions of another
// type pass through and fail the test.
template <typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Qwen3AsrError& e) {
    return e.description();
  }
  return "no Qwen3AsrError";
}

// prompt and decoded of the last "Timing:" line.
std::pair<long, long> lastTiming(const testsupport::LogCapture& log) {
  const std::regex timing(
      R"(Timing: audio=\d+\.\d\ds embed=\d+\.\d\ds gen=\d+\.\d\ds total=\d+\.\d\ds prompt=(\d+) decoded=(\d+))");
  // Stays at -1 and -1 if no line matches, which no expected count equals.
  std::pair<long, long> found{-1, -1};
  for (const std::string& m : log.messages("Qwen3AsrManager")) {
    std::smatch match;
    // The whole line must match, and each match replaces the one before it, so the last
    // transcription wins and tests need not clear the log between calls.
    if (std::regex_match(m, match, timing)) found = {std::stol(match[1]), std::stol(match[2])};
  }
  return found;
}

class Qwen3AsrManagerTest : public ::testing::Test {
 protected:
  // The constructor body runs after both members are built, so the log capture is already active
  // when the models are set.
  Qwen3AsrManagerTest() { manager_.setModels(fixture().models); }
  Qwen3AsrManager manager_;
  testsupport::LogCapture log_;
};

TEST(Qwen3AsrManagerBareTest, TooShortAudioFailsBeforeTheModelsAreAsked) {
  Qwen3AsrManager manager;
  // One sample short of the 160 that make a frame: the audio is rejected although no models are
  // set. With 160 samples the next call gets further and fails on the models.
  EXPECT_EQ(failure([&] { manager.transcribe(audio(159.0 / 16000)); }),
            "Generation failed: Audio too short to extract mel spectrogram");
  EXPECT_EQ(failure([&] { manager.transcribe(audio(160.0 / 16000)); }), "Generation failed: Models not loaded");
  EXPECT_FALSE(manager.models());
  EXPECT_ANY_THROW(manager.loadModels("/nonexistent/qwen3"));
  // A failed load leaves the manager without models, as it was before.
  EXPECT_FALSE(manager.models());
  // Started after the failed load, so the success line must come from the load below.
  testsupport::LogCapture log;
  manager.loadModels(fixture().folder / "f32");
  EXPECT_TRUE(manager.models());
  EXPECT_THAT(log.messages("Qwen3AsrManager"), Contains("Qwen3-ASR models (2-model pipeline) loaded successfully"));
}

// The fixture gives 13 audio positions per full second on top of 15 fixed tokens: 1 s makes 28, 30
// s make 405, 38 s make 509. Generation stops at the token limit or when prompt and output fill
// the 512 places of the cache, so 509 leaves 3.
TEST_F(Qwen3AsrManagerTest, PromptLengthsAndTheCacheLimit) {
  struct Case {
    std::string label;
    double seconds;
    std::optional<Language> language;
    std::int64_t maxNewTokens;
    long prompt;
    long decoded;
    std::string text;
  };
  // The fixture's full answer has 6 ids, and its first three carry no text. That is why 3 decoded
  // tokens give an empty text, 4 give "Hello" and 6 the whole sentence. The English hint adds 8
  // tokens, 28 + 8 = 36.
  const std::vector<Case> cases = {
      {"one frame", 160.0 / 16000, std::nullopt, 512, 16, 6, "Hello world."},
      {"one second in English", 1.0, Language::english, 512, 36, 6, "Hello world."},
      {"thirty seconds", 30.0, std::nullopt, 512, 405, 6, "Hello world."},
      {"thirty-eight seconds leave room for 3", 38.0, std::nullopt, 512, 509, 3, ""},
      {"a smaller limit", 1.0, std::nullopt, 4, 28, 4, "Hello"},
  };
  for (const Case& c : cases) {
    const std::vector<float> samples = audio(c.seconds);
    const std::string text = c.language ? manager_.transcribe(samples, *c.language, c.maxNewTokens)
                                        : manager_.transcribe(samples, std::nullopt, c.maxNewTokens);
    EXPECT_EQ(text, c.text) << c.label;
    EXPECT_EQ(lastTiming(log_), std::make_pair(c.prompt, c.decoded)) << c.label;
  }
  // 40 s need 15 + 40 · 13 = 535 places, more than the cache holds, so the call fails instead of
  // cutting the audio.
  EXPECT_EQ(failure([&] { manager_.transcribe(audio(40.0)); }),
            "Generation failed: Prompt length 535 exceeds cache capacity 512");
  EXPECT_EQ(failure([&] { manager_.transcribe(audio(1.0), std::nullopt, 0); }),
            "Generation failed: Prompt length 28 exceeds cache capacity 512");
}

TEST_F(Qwen3AsrManagerTest, LanguageTexts) {
  struct Case {
    std::optional<std::string> language;
    long prompt;
    bool unknown;
  };
  // A hint works as a code in either case or as a name. An empty text counts as an unknown
  // language and is logged, whereas no text at all is silent; both leave the prompt at 28.
  for (const Case& c : {Case{"FR", 36, false}, Case{"fr", 36, false}, Case{"French", 36, false},
                        Case{"Klingon", 28, true}, Case{"", 28, true}, Case{std::nullopt, 28, false}}) {
    // Needed for the check that no "Unknown language" line exists, since an earlier case may have
    // logged one.
    log_.reset();
    // The view points into the case's own string, which outlives the call.
    const auto language = c.language ? std::optional<std::string_view>(*c.language) : std::nullopt;
    EXPECT_EQ(manager_.transcribe(audio(1.0), language), "Hello world.");
    EXPECT_EQ(lastTiming(log_).first, c.prompt) << c.language.value_or("(none)");
    const auto unknownLine = "Unknown language '" + c.language.value_or("") + "', using automatic detection";
    if (c.unknown) {
      EXPECT_THAT(log_.messages("Qwen3AsrManager"), Contains(unknownLine));
    } else {
      EXPECT_THAT(log_.messages("Qwen3AsrManager"), Not(Contains(HasSubstr("Unknown language"))));
    }
  }
  EXPECT_EQ(manager_.transcribe(audio(1.0), Language::macedonian), "Hello world.");
  // A hint's length depends on the language: 9 tokens here (28 + 9), 8 for French.
  EXPECT_EQ(lastTiming(log_).first, 37);
}

TEST_F(Qwen3AsrManagerTest, AFirstIdThatEndsGivesNoText) {
  manager_.setModels(fixture().endsAtOnce());
  EXPECT_EQ(manager_.transcribe(audio(1.0)), "");
  // The end token itself is not counted as decoded, hence 0 and no "Decode:" line below.
  EXPECT_EQ(lastTiming(log_), std::make_pair(28L, 0L));
  EXPECT_THAT(log_.messages("Qwen3AsrManager"), Contains(::testing::MatchesRegex("Prefill: [0-9.]+s for 28 tokens")));
  EXPECT_THAT(log_.messages("Qwen3AsrManager"), Not(Contains(StartsWith("Decode:"))));
}

// The fixture decoder answers a mismatch token whenever its cache does not
// hold exactly the positions before the call: the cache is carried through
// one transcription and empty at the next.
TEST_F(Qwen3AsrManagerTest, TheCacheIsCarriedWithinATranscriptionAndEmptyAtTheNext) {
  // All three calls use the same manager, so a cache left over from one would spoil the text of
  // the next.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(manager_.transcribe(audio(2.0)), "Hello world.") << call;
  EXPECT_THAT(log_.messages("Qwen3AsrManager"),
              Contains(::testing::MatchesRegex(R"(Decode: [0-9.]+s for 6 tokens \([0-9.]+ms/tok\))")));

  // The fixture does notice a cache that was not emptied.
  const mlrt::Model& decoder = *fixture().models.decoderStateful;
  // One state for both calls below, which is how the second comes to see a filled cache.
  const auto state = decoder.makeState();
  // Feeds three positions, 0 to 2, to the decoder and returns the index of the highest logit, the
  // id it would generate.
  const auto prefill = [&] {
    auto zeros = [](const mlrt::Shape& shape) { return mlrt::MultiArray::make(shape, mlrt::DataType::float32); };
    auto cos = zeros({1, 3, 128});
    cos->fill(1.0);  // position 0 … 2: column 64 is only right for the last row at cos(2)
    for (int k = 0; k < 128; ++k) cos->setValue({0, 2, k}, std::cos(2.0f));
    auto mask = zeros({1, 1, 3, 3});
    // The three entries above the diagonal are closed with a large negative value, so that no
    // position attends to a later one: row 0 sees itself, row 2 sees all three.
    mask->setValue({0, 0, 0, 1}, -1e9);
    mask->setValue({0, 0, 0, 2}, -1e9);
    mask->setValue({0, 0, 1, 2}, -1e9);
    const auto out = decoder.prediction(mlrt::DictionaryFeatureProvider({{"hidden_states", zeros({1, 3, 1024})},
                                                                         {"position_cos", cos},
                                                                         {"position_sin", zeros({1, 3, 128})},
                                                                         {"attention_mask", mask}}),
                                        *state);
    const auto logits = out->multiArray("logits")->toFloats();
    return std::max_element(logits.begin(), logits.end()) - logits.begin();
  };
  EXPECT_EQ(prefill(), 0);  // an empty cache: the last row's id, 0
  // The same input again claims to start at position 0 while the state already holds three
  // positions, and the fixture answers with its mismatch token. This proves that the texts above
  // would have gone wrong with a stale cache.
  EXPECT_EQ(prefill(), rf::qwen3MismatchToken);
}

TEST_F(Qwen3AsrManagerTest, MelMatrices) {
  // One row short of the 128 the encoder takes. Too few rows are an error, but a matrix without
  // rows is accepted as no audio.
  Qwen3AsrManager::MelSpectrogram short127(127, std::vector<float>(50, 0.0f));
  EXPECT_EQ(failure([&] { manager_.transcribe(short127, std::nullopt); }),
            "Generation failed: Mel spectrogram has 127 rows; the audio encoder needs 128");
  // No frames: no audio features, a prompt of 15.
  EXPECT_EQ(manager_.transcribe(Qwen3AsrManager::MelSpectrogram{}, std::nullopt), "Hello world.");
  EXPECT_EQ(lastTiming(log_).first, 15);
  // The first row gives the frame count; shorter rows read as zeros, extra rows are not read.
  Qwen3AsrManager::MelSpectrogram ragged(130, std::vector<float>(30, -1.5f));
  ragged[5].resize(3);
  EXPECT_EQ(manager_.transcribe(ragged, std::nullopt), "Hello world.");
  // 30 frames become 4 audio positions after the 15 fixed tokens.
  EXPECT_EQ(lastTiming(log_).first, 15 + 4);
}

TEST_F(Qwen3AsrManagerTest, MissingOutputs) {
  ScratchFolder folder;
  // A copy, so that replacing one model leaves the shared set intact for other tests.
  Qwen3AsrModels models = fixture().models;
  {
    mlrt::BundleWriter w;
    auto mel = w.input("mel_input", mlrt::ScalarType::fp32, {1, 128, 100});
    // An encoder that loads and runs but names its output "features"; the lookup of
    // "audio_features" must fail cleanly.
    w.output(w.op("identity", {{"x", mel}}, "features"));
    w.write(folder / "E.mlmodelc");
    models.audioEncoder = mlrt::Model::load(folder / "E.mlmodelc");
  }
  manager_.setModels(models);
  EXPECT_EQ(failure([&] { manager_.transcribe(audio(1.0)); }), "Audio encoder failed: No audio_features output");
  // Back to the full set: with the broken encoder still in place the decoder would not be reached.
  models = fixture().models;
  {
    mlrt::BundleWriter w;
    // The -1 marks a length that may vary per call, as the prompt length does; the second list is
    // one concrete shape for it.
    auto hidden = w.input("hidden_states", mlrt::ScalarType::fp32, {1, -1, 1024}, {1, 3, 1024});
    w.input("position_cos", mlrt::ScalarType::fp32, {1, -1, 128}, {1, 3, 128});
    w.input("position_sin", mlrt::ScalarType::fp32, {1, -1, 128}, {1, 3, 128});
    w.input("attention_mask", mlrt::ScalarType::fp32, {1, 1, -1, -1}, {1, 1, 3, 3});
    // Same approach as for the encoder: the output is called "scores", so no "logits" can be
    // found.
    w.output(w.op("identity", {{"x", hidden}}, "scores"));
    w.write(folder / "D.mlmodelc");
    models.decoderStateful = mlrt::Model::load(folder / "D.mlmodelc");
  }
  manager_.setModels(models);
  EXPECT_EQ(failure([&] { manager_.transcribe(audio(1.0)); }), "Decoder failed: Missing logits from stateful decoder");
}

// Text tokens past the vocabulary mean a decoder and a vocabulary that do not
// belong together: an error naming the output, not a text with words lost.
TEST_F(Qwen3AsrManagerTest, TextTokensPastTheVocabularyAreAnError) {
  Qwen3AsrModels models = fixture().models;
  std::int64_t limit = 0;
  // One past the highest id, used below to prove that the vocabulary really shrinks.
  for (const auto& [id, piece] : models.vocabulary) limit = std::max(limit, id + 1);
  for (auto it = models.vocabulary.begin(); it != models.vocabulary.end();) {
    // erase returns the entry after the removed one; advancing the erased iterator itself would be
    // undefined.
    it = it->first >= 100 ? models.vocabulary.erase(it) : std::next(it);
  }
  // Were no id above 99, nothing would have been removed and the test would prove nothing.
  ASSERT_GT(limit, 100) << "the fixture's text tokens lie past 100";
  manager_.setModels(models);
  EXPECT_THAT(failure([&] { manager_.transcribe(audio(1.0)); }),
              ::testing::MatchesRegex("Decoder failed: Stateful decoder output logits gives token [0-9]+, outside the "
                                      "vocabulary of [0-9]+ tokens"));
}

TEST_F(Qwen3AsrManagerTest, LogsGoToTheProcessLogOnly) {
  ::testing::internal::CaptureStderr();
  // An unknown language makes the recognizer log a notice as well, so the capture covers more than
  // the usual lines.
  manager_.transcribe(audio(1.0), std::optional<std::string_view>("Klingon"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto entries = log_.entries("Qwen3AsrManager");
  // Without entries the loop below would pass unseen.
  ASSERT_FALSE(entries.empty());
  for (const auto& entry : entries) EXPECT_EQ(entry.subsystem, "Vocalith");
}

}  // namespace
