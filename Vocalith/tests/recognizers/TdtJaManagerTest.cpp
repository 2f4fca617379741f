// The Japanese TDT recognizer on its fixture set: the batch recognizer's
// decoder over tone words, the window and length inputs, the text rules, the
// fresh state of every call and the two log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "AsrFixture.hpp"
#include "RecognizerFixtures.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/RecognizerTestSupport.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/recognizers/TdtJaManager.hpp"

using namespace vocalith;
using namespace vocalith::recognizertest;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
namespace rf = vocalith::recognizerfixture;
using ::testing::Contains;

namespace {

struct LoadedSet {
  ScratchFolder folder;
  TdtJaModels models;
  LoadedSet() {
    rf::writeTdtJaModelSet(folder / "parakeet-tdt-ja");
    models = TdtJaModels::load(folder / "parakeet-tdt-ja");
  }
};

const TdtJaModels& fixture() {
  static const LoadedSet instance;
  return instance.models;
}

std::vector<std::size_t> wordList(std::size_t count) {
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(i % fx::kTones);
  return list;
}

fx::Utterance spoken(const std::vector<std::size_t>& words, std::int64_t minimumSamples = 0) {
  std::vector<fx::Word> list;
  for (const std::size_t w : words) list.push_back({w, fx::kDefaultAmplitude});
  return fx::speak(list, 2, minimumSamples);
}

std::string japanese(const std::vector<std::size_t>& words) { return rf::ctcText(rf::CtcLanguage::japanese, words); }

// A model of the given inputs whose only output is named something else.
std::shared_ptr<mlrt::Model> answersElsewhere(const fs::path& bundle,
                                              const std::vector<std::pair<std::string, mlrt::Shape>>& inputs) {
  mlrt::BundleWriter w;
  std::vector<mlrt::Var> vars;
  for (const auto& [name, shape] : inputs) {
    vars.push_back(w.input(
        name, name.find("length") != std::string::npos ? mlrt::ScalarType::int32 : mlrt::ScalarType::fp32, shape));
  }
  w.output(w.op("identity", {{"x", vars.front()}}, "something_else"));
  w.write(bundle);
  return mlrt::Model::load(bundle);
}

TEST(TdtJaManagerTest, TranscribesWithTheBatchDecoder) {
  TdtJaManager recognizer(fixture());
  const auto words = wordList(6);
  EXPECT_EQ(recognizer.transcribe(spoken(words).samples), japanese(words));
  EXPECT_EQ(recognizer.config().tdtConfig.blankId, 3072);
  EXPECT_EQ(recognizer.config().tdtConfig.maxTokensPerChunk, 150);
  EXPECT_EQ(recognizer.config().streamingThreshold, 480000);
}

TEST(TdtJaManagerTest, FitsTheAudioToOneWindowAndHonoursTheLength) {
  TdtJaManager recognizer(fixture());
  // 1 s of speech is padded; 20 s are cut to their first 15 s.
  EXPECT_EQ(recognizer.transcribe(spoken({1, 2}, 16000).samples), japanese({1, 2}));
  std::vector<float> twenty = spoken({3, 4}, 320000).samples;
  const std::vector<float> late = spoken({5}).samples;
  std::copy(late.begin(), late.end(), twenty.begin() + 250000);
  EXPECT_EQ(recognizer.transcribe(twenty), japanese({3, 4}));
  // The length input bounds the frames decoded: words 0 and 1 start at frames 2 and 8.
  const std::vector<float> four = spoken({0, 1, 2, 3}).samples;
  EXPECT_EQ(recognizer.transcribe(four, 1280 * 8), japanese({0}));
  EXPECT_EQ(recognizer.transcribe(four, 500000), japanese({0, 1, 2, 3}));
  EXPECT_EQ(recognizer.transcribe(std::vector<float>{}), "");
}

TEST(TdtJaManagerTest, TextRules) {
  TdtJaModels models = fixture();
  models.vocabulary = {{1, "\u2581\u2581a"}, {2, "b\n"}, {3, " \t"}, {3072, "blank piece"}};
  TdtJaManager recognizer(models);
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, 3072, 9, 2}, "ab\n"},  // the blank and an id without a piece are skipped; the line break stays
      {{3, 1, 3}, "a"},           // spaces and tabs trimmed at both ends
      {{1, 1}, "a  a"},           // inner word marks stay, not merged
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(recognizer.convertTokensToText(c.ids), c.text);
}

// Each call decodes from a copy of the stored state and leaves a fresh one;
// a failed call leaves the state as it was.
TEST(TdtJaManagerTest, EveryTranscriptionStartsFromAFreshState) {
  TdtJaManager recognizer(fixture());
  const fx::Utterance u = spoken(wordList(4));
  TdtDecoderState jumped(2);
  jumped.timeJump = 10;  // decoding starts at frame 10: words 0 and 1 are not heard
  recognizer.setDecoderState(jumped);
  EXPECT_EQ(recognizer.transcribe(u.samples), japanese({2, 3}));
  EXPECT_FALSE(recognizer.decoderState().timeJump);
  EXPECT_EQ(recognizer.transcribe(u.samples), japanese(wordList(4)));
  EXPECT_EQ(recognizer.transcribe(u.samples), japanese(wordList(4)));

  ScratchFolder folder;
  TdtJaModels broken = fixture();
  broken.joint =
      answersElsewhere(folder / "Joint.mlmodelc", {{"encoder_step", {1, 1024, 1}}, {"decoder_step", {1, 640, 1}}});
  TdtJaManager failing(broken);
  failing.setDecoderState(jumped);
  EXPECT_ANY_THROW(failing.transcribe(u.samples));
  EXPECT_EQ(failing.decoderState().timeJump, 10);
  failing.resetDecoderState();
  EXPECT_FALSE(failing.decoderState().timeJump);
  // The state handed out is a copy of its own.
  TdtDecoderState copy = recognizer.decoderState();
  copy.hiddenState->fill(3.0);
  EXPECT_EQ(recognizer.decoderState().hiddenState->value(0), 0.0);
}

TEST(TdtJaManagerTest, LogsTheFirstTwentyTokensAndTheText) {
  testsupport::LogCapture log;
  TdtJaManager recognizer(fixture());
  const auto words = wordList(25);
  const fx::Utterance u = spoken(words);
  EXPECT_EQ(recognizer.transcribe(u.samples), japanese(words));
  std::string first20 = "[";
  for (std::size_t i = 0; i < 20; ++i) first20 += (i ? ", " : "") + std::to_string(u.tokenIds[i]);
  first20 += "]";
  EXPECT_THAT(log.messages("TdtJaManager"), Contains("Decoded tokens: " + first20));
  EXPECT_THAT(log.messages("TdtJaManager"), Contains("Final text: '" + japanese(words) + "'"));
  log.reset();
  EXPECT_EQ(recognizer.transcribe(std::vector<float>(16000, 0.0f)), "");
  EXPECT_EQ(log.messages("TdtJaManager"), (std::vector<std::string>{"Decoded tokens: []", "Final text: ''"}));
}

TEST(TdtJaManagerTest, MissingOutputsAndBadWindows) {
  ScratchFolder folder;
  struct Case {
    bool preprocessor;
    std::string text;
  };
  for (const Case& c : {Case{true, "Failed to get preprocessor output"}, Case{false, "Failed to get encoder output"}}) {
    TdtJaModels models = fixture();
    if (c.preprocessor) {
      models.preprocessor = answersElsewhere(folder / "P.mlmodelc", {{"audio_signal", {1, 240000}}, {"length", {1}}});
    } else {
      models.encoder = answersElsewhere(folder / "E.mlmodelc", {{"mel_features", {1, 80, 1501}}, {"mel_length", {1}}});
    }
    try {
      TdtJaManager(models).transcribe(spoken({0}).samples);
      ADD_FAILURE() << c.text << ": no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.description(), "ASR processing failed: " + c.text);
    }
  }
  EXPECT_THROW(TdtJaManager(fixture(), 0), std::invalid_argument);
  EXPECT_THROW(TdtJaManager(fixture(), 240000, -16000), std::invalid_argument);
}

// Outputs that make no sense are errors naming the output, not an empty text.
TEST(TdtJaManagerTest, OutputsThatMakeNoSenseAreErrorsNamingTheOutput) {
  ScratchFolder folder;
  TdtJaModels melLength = fixture();
  melLength.preprocessor = negativeLengthModel(folder / "P.mlmodelc", {{"audio_signal", {1, 240000}}, {"length", {1}}},
                                               "mel_features", {1, 80, 1501}, "mel_length");
  TdtJaModels encoderLength = fixture();
  encoderLength.encoder =
      negativeLengthModel(folder / "E.mlmodelc", {{"mel_features", {1, 80, 1501}}, {"mel_length", {1}}},
                          "encoder_output", {1, 1024, 188}, "encoder_length");
  TdtJaModels vocabulary = fixture();
  vocabulary.vocabulary = {{0, "\u3042"}};
  struct Case {
    const char* name;
    const TdtJaModels& models;
    std::string pattern;
  };
  const Case cases[] = {
      {"negative mel_length", melLength, "Preprocessor output mel_length is -[0-9]+, not a length"},
      {"negative encoder_length", encoderLength, "Encoder output encoder_length is -[0-9]+, not a length"},
      {"tokens past the vocabulary", vocabulary,
       "Joint decision output token_id gives token [0-9]+, outside the vocabulary of 1 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TdtJaManager(c.models).transcribe(spoken({1, 2}).samples);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_THAT(e.message(), ::testing::MatchesRegex(c.pattern));
    }
  }
}

}  // namespace
