// The CTC recognizers on fixture model sets of the real sizes (tones as
// words), and greedy CTC decoding on logits made by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "AsrFixture.hpp"
#include "RecognizerFixtures.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/RecognizerTestSupport.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/recognizers/CtcJaManager.hpp"
#include "vocalith/recognizers/CtcZhCnManager.hpp"

using namespace vocalith;
using namespace vocalith::recognizertest;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
namespace rf = vocalith::recognizerfixture;

namespace {

// Every comparison with NaN is false, so a best-token search that simply keeps the largest value
// can go wrong on it. The decoding cases use it to pin down what happens then.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One fixture set per language, loaded once for the whole program.
struct LoadedSets {
  // Declared before the models, so it is constructed before them and destroyed after them. The
  // constructor body needs it to exist before it writes and loads the sets.
  ScratchFolder folder;
  CtcJaModels japanese;
  CtcZhCnModels mandarin;
  LoadedSets() {
    rf::writeCtcModelSet(folder / "parakeet-ctc-ja", rf::CtcLanguage::japanese);
    rf::writeCtcModelSet(folder / "parakeet-ctc-zh-cn", rf::CtcLanguage::mandarin);
    japanese = CtcJaModels::load(folder / "parakeet-ctc-ja");
    // The default options write both Mandarin encoders, so this flag alone decides that the fp32
    // one is loaded.
    mandarin = CtcZhCnModels::load(folder / "parakeet-ctc-zh-cn", /*useInt8Encoder=*/false);
  }
};

const LoadedSets& sets() {
  // A function-local static is built on the first call, even when several threads arrive at once,
  // and later calls return the same object. It is const and shared by all tests, so a test that
  // needs a changed model copies the set first.
  static const LoadedSets instance;
  return instance;
}

// Speaks each word at the default amplitude. minimumSamples asks for a longer recording, which the
// tests use to go past the 240000-sample window or to give each caller a different length.
std::vector<float> tones(const std::vector<std::size_t>& words, std::int64_t minimumSamples = 0) {
  std::vector<fx::Word> spoken;
  for (const std::size_t w : words) spoken.push_back({w, fx::kDefaultAmplitude});
  return fx::speak(spoken, 2, minimumSamples).samples;
}

// Logits [1, T, V] of the given rows.
mlrt::MultiArrayPtr logits(const std::vector<std::vector<float>>& rows, std::int64_t tokens) {
  // Each row must hold at least `tokens` values, since the copy below indexes without a check. The
  // frame count comes from the number of rows.
  auto array = mlrt::MultiArray::make({1, static_cast<std::int64_t>(rows.size()), tokens}, mlrt::DataType::float32);
  for (std::size_t t = 0; t < rows.size(); ++t)
    for (std::int64_t v = 0; v < tokens; ++v)
      array->setValue({0, static_cast<std::int64_t>(t), v}, rows[t][static_cast<std::size_t>(v)]);
  return array;
}

// One frame whose best token is `id` among `tokens`.
std::vector<float> frame(std::int64_t id, std::int64_t tokens) {
  // With 5 against -5 everywhere else the maximum is unique, so neither ties nor NaN handling play
  // a part. `id` must lie in [0, tokens), as the write is unchecked.
  std::vector<float> row(static_cast<std::size_t>(tokens), -5.0f);
  row[static_cast<std::size_t>(id)] = 5.0f;
  return row;
}

// A recognizer over the Japanese set with a small vocabulary for the decoding rules.
class SmallVocabulary : public CtcJaManager {
 public:
  // The default blank 3 is the first id after a vocabulary of three pieces, 0 to 2. The models
  // behind it remain the full-size Japanese ones, so this class suits calls to the decoding step
  // with handmade logits, not whole transcriptions.
  explicit SmallVocabulary(AsrVocabulary vocabulary, std::int64_t blank = 3)
      : CtcJaManager(withVocabulary(std::move(vocabulary), blank)) {}

 private:
  // Static because it runs while the base class is still being constructed, when no member of this
  // object may be used yet.
  static CtcJaModels withVocabulary(AsrVocabulary vocabulary, std::int64_t blank) {
    // Works on a copy, so the new vocabulary and blank do not reach the set the other tests share.
    CtcJaModels models = sets().japanese;
    models.vocabulary = std::move(vocabulary);
    models.blankId = blank;
    return models;
  }
};

TEST(CtcRecognizerTest, TranscribesTheFixtureWordsInBothLanguages) {
  CtcJaManager japanese(sets().japanese);
  CtcZhCnManager mandarin(sets().mandarin);
  const std::vector<std::size_t> words = {0, 1, 2, 3};
  EXPECT_EQ(japanese.transcribe(tones(words)), rf::ctcText(rf::CtcLanguage::japanese, words));
  EXPECT_EQ(mandarin.transcribe(tones(words)), rf::ctcText(rf::CtcLanguage::mandarin, words));
  EXPECT_EQ(japanese.blankId(), 3072);
  EXPECT_EQ(mandarin.blankId(), 7000);
}

// The window and the length input: padding, cuts and caps.
TEST(CtcRecognizerTest, FitsTheAudioToOneWindow) {
  CtcJaManager recognizer(sets().japanese);
  struct Case {
    std::string label;
    std::int64_t samples;
    // When absent, the number of samples is passed as the length. A value lets the stated length
    // differ from the audio given.
    std::optional<std::int64_t> actualLength;
    std::int64_t melLength;  // ⌈length / 160⌉ of the length input
  };
  // The lengths follow from the cap at 240000 samples: 16000 / 160 = 100, while both 320000 and
  // the stated 500000 become 240000 / 160 = 1500. The third case has only 10000 real samples,
  // which shows that the stated length counts, not the size of the audio.
  const std::vector<Case> cases = {
      {"1 s is padded", 16000, std::nullopt, 100},
      {"20 s is cut to the window", 320000, std::nullopt, 1500},
      {"a length past the window is capped", 10000, 500000, 1500},
      {"no samples", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::vector<float> samples(static_cast<std::size_t>(c.samples), 0.25f);
    const auto [mel, melLength] =
        recognizer.runPreprocessor(samples, c.actualLength.value_or(static_cast<std::int64_t>(samples.size())));
    EXPECT_EQ(melLength->value(0), static_cast<double>(c.melLength)) << c.label;
    EXPECT_EQ(mel->shape(), (mlrt::Shape{1, 80, 1501})) << c.label;
  }
  EXPECT_EQ(recognizer.transcribe(std::vector<float>{}), "");

  // A word that starts after 15 s is not heard; the first ones are.
  std::vector<float> long20 = tones({4, 5}, 320000);
  const std::vector<float> late = tones({6});
  // Sample 250000 is about 15.6 s in, past the cut at 240000, so word 6 must be missing from the
  // text. long20 has at least 320000 samples, which leaves room for 70000 from here; the late
  // tones must fit in that.
  std::copy(late.begin(), late.end(), long20.begin() + 250000);
  EXPECT_EQ(recognizer.transcribe(long20), rf::ctcText(rf::CtcLanguage::japanese, {4, 5}));
  EXPECT_EQ(CtcRecognizer::padOrTruncate(long20, 240000).size(), 240000u);
  EXPECT_EQ(CtcRecognizer::padOrTruncate(std::vector<float>{1, 2}, 4), (std::vector<float>{1, 2, 0, 0}));
}

TEST(CtcRecognizerTest, GreedyDecodingRules) {
  // Pieces of ids 0, 1, 2; 3 is the blank.
  SmallVocabulary recognizer({{0, "\u2581a"}, {1, "b"}, {2, "\u2581\u2581c"}});
  const std::int64_t V = 4;
  struct Case {
    std::string label;
    std::vector<std::vector<float>> rows;
    std::string text;
  };
  // In the first case the best ids 0 0 3 0 1 1 collapse to 0, 0, 1. Their pieces join to "▁a▁ab",
  // each mark becomes a space and the leading one is trimmed, giving "a ab". In the tie case ids 1
  // and 2 both score 2.0, and id 1 gives "b".
  const std::vector<Case> cases = {
      {"repeats over adjacent frames count once, across a blank twice",
       {frame(0, V), frame(0, V), frame(3, V), frame(0, V), frame(1, V), frame(1, V)},
       "a ab"},
      {"no blank between", {frame(0, V), frame(0, V), frame(1, V), frame(1, V)}, "ab"},
      {"a tie goes to the lower id", {{1.0f, 2.0f, 2.0f, 0.0f}}, "b"},
      {"a NaN never wins", {{kNaN, 1.0f, kNaN, 0.5f}}, "b"},
      {"a frame of NaNs gives id 0", {{kNaN, kNaN, kNaN, kNaN}}, "a"},
      {"neighbouring word marks stay two spaces; the leading one is trimmed", {frame(0, V), frame(2, V)}, "a  c"},
      {"blanks only", {frame(3, V), frame(3, V)}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(recognizer.greedyCtcDecode(*logits(c.rows, V)), c.text) << c.label;

  // An id past the vocabulary means logits and vocabulary that do not belong
  // together: an error, not a text without that word. No frames, or no
  // tokens, give nothing.
  try {
    // Best ids are 1, 5, 0. Token 5 is neither the blank 3 nor one of the three pieces, so the
    // whole call throws although the ids around it are valid.
    recognizer.greedyCtcDecode(*logits({frame(1, 6), frame(5, 6), frame(0, 6)}, 6));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Decoder output ctc_logits gives token 5, outside the vocabulary of 3 tokens");
  }
  EXPECT_EQ(recognizer.greedyCtcDecode(*mlrt::MultiArray::make({1, 0, 4}, mlrt::DataType::float32)), "");
  // With zero tokens there is nothing to compare, yet each of the two frames still gets an id, 0,
  // as a frame of NaNs does.
  EXPECT_EQ(CtcRecognizer::bestIds(*mlrt::MultiArray::make({1, 2, 0}, mlrt::DataType::float32)),
            (std::vector<std::int64_t>{0, 0}));

  // Half-precision logits and logits laid out token-major are read through their strides.
  auto half = mlrt::MultiArray::make({1, 2, V}, mlrt::DataType::float16);
  // Row by row these are {0, 0, 9, 0} and {0, 9, 0, 0}, so the best ids are 2 and 1.
  half->assign(std::vector<float>{0, 0, 9, 0, 0, 9, 0, 0});
  EXPECT_EQ(CtcRecognizer::bestIds(*half), (std::vector<std::int64_t>{2, 1}));
  std::vector<float> tokenMajor = {0, 9, 0, 0, 0, 0, 9, 0};  // (t, v) at t + 2v: token 3 at t=0, token 0 at t=1
  // Strides {8, 1, 2} put neighbouring frames one element apart and neighbouring tokens two apart.
  // Code that ignored them and read the buffer as two rows of four would find 1 and 2 instead of 3
  // and 0.
  auto strided = mlrt::MultiArray::wrap(tokenMajor.data(), {1, 2, V}, mlrt::DataType::float32, {8, 1, 2});
  EXPECT_EQ(CtcRecognizer::bestIds(*strided), (std::vector<std::int64_t>{3, 0}));
}

TEST(CtcRecognizerTest, RefusesAWindowOrRateThatIsNotPositive) {
  // Each pair has exactly one bad value, so the window and the rate are shown to be checked
  // separately. The models are valid, and the constructor itself must throw, before any audio is
  // given.
  for (const auto& [window, rate] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 16000}, {-1, 16000}, {240000, 0}}) {
    EXPECT_THROW(CtcJaManager(sets().japanese, window, rate), std::invalid_argument) << window << " " << rate;
    EXPECT_THROW(CtcZhCnManager(sets().mandarin, window, rate), std::invalid_argument) << window << " " << rate;
  }
}

// Models that answer without the outputs the recognizer reads.
TEST(CtcRecognizerTest, MissingOutputsAreProcessingFailures) {
  ScratchFolder folder;
  // Writes and loads a model that accepts the stage's usual inputs but returns its first input
  // under the name "something_else". Its prediction can therefore run, and the failure comes from
  // looking up the expected output. `inputs` must not be empty, because `first` is dereferenced.
  const auto renamed = [&](const std::string& name, const std::vector<std::pair<std::string, mlrt::Shape>>& inputs) {
    mlrt::BundleWriter w;
    std::optional<mlrt::Var> first;
    for (const auto& [input, shape] : inputs) {
      auto v = w.input(
          input, input.find("length") != std::string::npos ? mlrt::ScalarType::int32 : mlrt::ScalarType::fp32, shape);
      if (!first) first = v;
    }
    w.output(w.op("identity", {{"x", *first}}, "something_else"));
    w.write(folder / (name + ".mlmodelc"));
    return mlrt::Model::load(folder / (name + ".mlmodelc"));
  };
  struct Case {
    std::string label;
    bool japanese;
    int broken;  // 0 preprocessor, 1 encoder, 2 decoder
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ja preprocessor", true, 0, "Failed to extract mel_features or mel_length from preprocessor output"},
      {"zh preprocessor", false, 0, "Failed to extract mel or mel_length from preprocessor output"},
      {"encoder", true, 1, "Failed to extract encoder_output from encoder"},
      {"decoder", false, 2, "Failed to extract ctc_logits from decoder"},
  };
  for (const Case& c : cases) {
    const std::string lengthName = c.japanese ? "length" : "audio_length";
    // Indexed by `broken`. Mandarin calls the length "audio_length" at the preprocessor but
    // "length" at the encoder, so lengthName serves only the first entry.
    const std::vector<std::pair<std::string, mlrt::Shape>> inputs[] = {
        {{"audio_signal", {1, 240000}}, {lengthName, {1}}},
        {{c.japanese ? "mel_features" : "audio_signal", {1, 80, 1501}}, {c.japanese ? "mel_length" : "length", {1}}},
        {{"encoder_output", {1, 1024, 188}}},
    };
    // The label becomes the bundle's file name, so labels must stay distinct within the shared
    // folder.
    auto model = renamed(c.label, inputs[c.broken]);
    try {
      if (c.japanese) {
        // Only the one stage is replaced in this copy. The stages before it still work, so the run
        // reaches the broken one and the error text belongs to it.
        CtcJaModels models = sets().japanese;
        (c.broken == 0 ? models.preprocessor : c.broken == 1 ? models.encoder : models.decoder) = model;
        CtcJaManager(models).transcribe(tones({0}));
      } else {
        CtcZhCnModels models = sets().mandarin;
        (c.broken == 0 ? models.preprocessor : c.broken == 1 ? models.encoder : models.decoder) = model;
        CtcZhCnManager(models).transcribe(tones({0}));
      }
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << c.label;
      EXPECT_EQ(e.description(), "ASR processing failed: " + c.text) << c.label;
    }
  }
}

// A preprocessor that gives a negative mel length is a damaged model: an
// error naming the output, not a transcript of nothing.
TEST(CtcRecognizerTest, ANegativeMelLengthIsAnErrorNamingIt) {
  ScratchFolder folder;
  for (const bool japanese : {true, false}) {
    SCOPED_TRACE(japanese ? "ja" : "zh");
    auto preprocessor =
        negativeLengthModel(folder / (japanese ? "ja.mlmodelc" : "zh.mlmodelc"),
                            {{"audio_signal", {1, 240000}}, {japanese ? "length" : "audio_length", {1}}},
                            japanese ? "mel_features" : "mel", {1, 80, 1501}, "mel_length");
    try {
      if (japanese) {
        CtcJaModels models = sets().japanese;
        models.preprocessor = preprocessor;
        CtcJaManager(models).transcribe(tones({0}));
      } else {
        CtcZhCnModels models = sets().mandarin;
        models.preprocessor = preprocessor;
        CtcZhCnManager(models).transcribe(tones({0}));
      }
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      // MatchesRegex must match the whole message. The number is left open because only its sign
      // matters here.
      EXPECT_THAT(e.message(), ::testing::MatchesRegex("Preprocessor output mel_length is -[0-9]+, not a length"));
    }
  }
}

// Calls from several threads wait for each other; the reused window array
// never mixes two callers' audio.
TEST(CtcRecognizerTest, CallsFromSeveralThreadsAreSerialised) {
  CtcJaManager recognizer(sets().japanese);
  const std::vector<std::vector<std::size_t>> scripts = {{0, 1}, {2, 3, 4}, {5}, {6, 7, 8, 9}};
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> texts(scripts.size());
  {
    // std::jthread joins in its destructor, so the end of this block waits for all callers before
    // the texts are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      // `i` is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them.
      threads.emplace_back([&, i] {
        // The minimum lengths differ per thread, from 16000 to 64000 samples, so audio left in the
        // window by a longer call could show up in a shorter one. Each round overwrites the text,
        // and the last one is checked.
        for (int round = 0; round < 3; ++round) texts[i] = recognizer.transcribe(tones(scripts[i], 16000 * (1 + i)));
      });
    }
  }
  for (std::size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(texts[i], rf::ctcText(rf::CtcLanguage::japanese, scripts[i]));
}

// A 44.1 kHz stereo file made by sox is converted to 16 kHz mono first.
TEST(CtcRecognizerTest, TranscribesAFileOfAnotherRateAndLayout) {
  const auto sox = findProgram("sox");
  // GTEST_SKIP returns from the test, so `sox` is dereferenced below only when it was found.
  if (!sox) GTEST_SKIP() << "sox is not installed (scripts/setup installs it)";
  ScratchFolder folder;
  const std::vector<std::size_t> words = {7, 8, 9};
  fx::writeWav(folder / "speech16k.wav", tones(words));
  runProgram({sox->string(), (folder / "speech16k.wav").string(), "-r", "44100", "-c", "2", "-b", "16",
              (folder / "speech44k.wav").string()});
  CtcZhCnManager mandarin(sets().mandarin);
  // This overload takes a path, so reading and converting the file is part of what is tested. The
  // expected text is the same as for the 16 kHz samples.
  EXPECT_EQ(mandarin.transcribe(folder / "speech44k.wav"), rf::ctcText(rf::CtcLanguage::mandarin, words));
  CtcJaManager japanese(sets().japanese);
  EXPECT_EQ(japanese.transcribe(folder / "speech44k.wav"), rf::ctcText(rf::CtcLanguage::japanese, words));
}

}  // namespace
