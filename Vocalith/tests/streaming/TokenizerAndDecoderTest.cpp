// The id-to-text table and the greedy transducer decoder of the
// end-of-utterance recognizer.
#include <gtest/gtest.h>

#include "StreamingTestSupport.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/ModelFileError.hpp"
#include "vocalith/streaming/RnntDecoder.hpp"
#include "vocalith/streaming/Tokenizer.hpp"

namespace vocalith {
namespace {

using namespace streamingtest;
using streaming::Tokenizer;

TEST(TokenizerTest, DecodesPiecesWithWordMarksAndSkipsUnknownIds) {
  TempFolder dir;
  writeText(dir / "vocab.json",
            R"({"5": "\u2581hel", "6": "lo\u2581world", "7": "\n", "8": "\u2581", "+9": "x", "009": "y",)"
            R"( " 10": "no", "11a": "no", "-3": "neg", "99999999999999999999": "big"})");
  const Tokenizer tokenizer(dir / "vocab.json");
  const struct {
    std::vector<std::int64_t> ids;
    std::string text;
  } cases[] = {
      {{5, 42, 5}, "hel hel"},  // 42 has no entry
      {{9}, "x"},               // the first key's piece ("+9" before "009")
      {{5, 6}, "hello world"},  // leading mark dropped, inner mark a space
      {{5, 7}, "hel\n"},        // a trailing line break survives trimming
      {{8, 8, 5, 8}, "hel"},    // marks at both ends trimmed
      {{-3}, "neg"},
      {{10, 11, 1234}, ""},  // " 10" and "11a" are not ids
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
  EXPECT_EQ(tokenizer.idToToken().at(9), "x");
  EXPECT_EQ(tokenizer.vocab().size(), 10u);
  EXPECT_FALSE(tokenizer.idToToken().contains(10));
}

TEST(TokenizerTest, TrimsSpaceSeparatorsAndTabsOnly) {
  TempFolder dir;
  writeText(dir / "vocab.json", "{\"1\": \"\\t\\u00a0word\\u3000 \", \"2\": \"\\r\\n\"}");
  const Tokenizer tokenizer(dir / "vocab.json");
  EXPECT_EQ(tokenizer.decode({1}), "word");
  EXPECT_EQ(tokenizer.decode({2, 1, 2}), "\r\n\t\u00a0word\u3000 \r\n");
}

TEST(TokenizerTest, RefusesFilesThatAreNotAnObjectOfTexts) {
  TempFolder dir;
  EXPECT_THROW(Tokenizer(dir / "missing.json"), ModelFileError);
  const struct {
    const char* text;
    std::string path;  // the key the error names
  } cases[] = {
      {"not json", ""},       {"[\"a\", \"b\"]", ""}, {"{\"1\": \"a\", \"2\": 3}", "2"},
      {"{\"1\": null}", "1"}, {"\"text\"", ""},
  };
  for (const auto& c : cases) {
    writeText(dir / "vocab.json", c.text);
    try {
      Tokenizer tokenizer(dir / "vocab.json");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path) << c.text;
    }
  }
}

// The decoder over the fixture's prediction and joint networks: a frame
// emits the token it wants unless that was the last token fed (or always,
// with the repeat flag); 1024 ends the utterance, 1026 is the blank.
class RnntDecoderTest : public ::testing::Test {
 protected:
  static std::unique_ptr<RnntDecoder> decoder(const fx::EouOptions& options = {}) {
    const auto& folder = FixtureCache::folder(
        "rnnt-" + std::to_string(options.decoderSteps) + std::to_string(options.withDecoderOutput) +
            std::to_string(options.withHOut) + std::to_string(options.withCOut) + std::to_string(options.withTokenId),
        [&](const std::filesystem::path& f) {
          fx::writeEouDecoder(f / "decoder.mlmodelc", options);
          fx::writeEouJoint(f / "joint_decision.mlmodelc", options);
        });
    return std::make_unique<RnntDecoder>(mlrt::Model::load(folder / "decoder.mlmodelc"),
                                         mlrt::Model::load(folder / "joint_decision.mlmodelc"));
  }
  // The prediction network's runs, as its state counts them.
  static float runs(const RnntDecoder& d) { return static_cast<float>(d.hState()->value(0)); }
};

TEST_F(RnntDecoderTest, FrameLimitAndStartFrame) {
  auto d = decoder();
  const auto frames = fx::eouEncoderFrames({5, 6, 7});
  EXPECT_EQ(d->decode(*frames, 0, 2).tokenIds, (std::vector<std::int64_t>{5, 6}));
  d->reset();
  const DecodeResult all = d->decode(*frames, 0, std::nullopt);
  EXPECT_EQ(all.tokenIds, (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_FALSE(all.eouDetected);
  EXPECT_EQ(d->lastToken(), 7);
  EXPECT_EQ(d->decode(*frames, 0, 9).tokenIds, (std::vector<std::int64_t>{5, 6, 7}));  // a limit past T is T

  // A start at or past the end decodes nothing and changes nothing.
  const RnntDecoder::State before = d->state();
  for (const auto& [start, limit] :
       {std::pair<std::int64_t, std::optional<std::int64_t>>{2, 2}, {3, std::nullopt}, {5, 4}}) {
    const DecodeResult r = d->decode(*frames, start, limit);
    EXPECT_TRUE(r.tokenIds.empty());
    EXPECT_FALSE(r.eouDetected);
  }
  EXPECT_EQ(d->state().hState, before.hState);
  EXPECT_EQ(d->state().cState, before.cState);
  EXPECT_EQ(d->lastToken(), 7);
}

TEST_F(RnntDecoderTest, AtMostTwoSymbolsPerFrameAndTheBlankEndsAFrame) {
  auto d = decoder();
  // Always answering a token: exactly two per frame.
  EXPECT_EQ(d->decode(*fx::eouEncoderFrames({5, 6}, /*repeat=*/true), 0, std::nullopt).tokenIds,
            (std::vector<std::int64_t>{5, 5, 6, 6}));
  d->reset();
  // One token, then the blank (the token is the one fed): one prediction run
  // per symbol step, also the one that ended in the blank.
  EXPECT_EQ(d->decode(*fx::eouEncoderFrames({5, 5, 1026}), 0, std::nullopt).tokenIds, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(runs(*d), 1.0f);  // h is replaced only after a token
  EXPECT_EQ(d->lastToken(), 5);
}

TEST_F(RnntDecoderTest, EndOfUtteranceStopsTheChunkWithoutChangingTheState) {
  auto d = decoder();
  const DecodeResult first = d->decode(*fx::eouEncoderFrames({1024, 5}), 0, std::nullopt);
  EXPECT_TRUE(first.tokenIds.empty());
  EXPECT_TRUE(first.eouDetected);
  EXPECT_EQ(d->lastToken(), RnntDecoder::blankId);
  EXPECT_EQ(runs(*d), 0.0f);
  // The next call starts from the same token history.
  const DecodeResult second = d->decode(*fx::eouEncoderFrames({5, 6, 1024, 7}), 0, std::nullopt);
  EXPECT_EQ(second.tokenIds, (std::vector<std::int64_t>{5, 6}));
  EXPECT_TRUE(second.eouDetected);
  EXPECT_EQ(d->lastToken(), 6);
}

TEST_F(RnntDecoderTest, DecoderOutputWithSeveralStepsIsCutToItsLast) {
  fx::EouOptions options;
  options.decoderSteps = 3;  // earlier steps hold 999, which would never match the fed token
  auto d = decoder(options);
  EXPECT_EQ(d->decode(*fx::eouEncoderFrames({5, 5, 6}), 0, std::nullopt).tokenIds, (std::vector<std::int64_t>{5, 6}));
}

TEST_F(RnntDecoderTest, MissingOutputsAreNamed) {
  const auto frames = fx::eouEncoderFrames({5});
  const struct {
    fx::EouOptions options;
    std::string missing;
  } cases[] = {
      {{.withDecoderOutput = false}, "decoder"},
      {{.withHOut = false}, "h_out"},
      {{.withCOut = false}, "c_out"},
      {{.withTokenId = false}, "token_id"},
  };
  for (const auto& c : cases) {
    auto d = decoder(c.options);
    try {
      d->decode(*frames, 0, std::nullopt);
      ADD_FAILURE() << c.missing;
    } catch (const RnntDecoderError& e) {
      EXPECT_EQ(e.name(), c.missing);
      EXPECT_EQ(e.description(), "RNNT decoder missing expected output: " + c.missing);
    }
  }
}

// A joint network whose token_id is no token id is a damaged model: an error
// naming the output, not a token fed back to the prediction network.
TEST_F(RnntDecoderTest, ATokenIdThatIsNoIdIsAnError) {
  TempFolder dir;
  for (const auto& [value, text] : {std::pair{-3.0f, "-3"}, std::pair{3e9f, "3000000000"}}) {
    SCOPED_TRACE(text);
    mlrt::BundleWriter w;
    auto encoder = w.input("encoder_step", mlrt::ScalarType::fp32, {1, fx::kEouEncoderWidth, 1});
    w.input("decoder_step", mlrt::ScalarType::fp32, {1, 640, 1});
    auto picked = w.op("reduce_sum", {{"x", encoder}, {"axes", {1}}, {"keep_dims", true}}, "picked");
    auto zero = w.op("mul", {{"x", picked}, {"y", 0.0f}}, "zero");
    w.output(w.op("add", {{"x", zero}, {"y", value}}, "token_id"));
    w.write(dir / "joint.mlmodelc");
    const auto& folder = FixtureCache::folder(
        "rnnt-decoder-only", [](const std::filesystem::path& f) { fx::writeEouDecoder(f / "decoder.mlmodelc", {}); });
    RnntDecoder d(mlrt::Model::load(folder / "decoder.mlmodelc"), mlrt::Model::load(dir / "joint.mlmodelc"));
    try {
      d.decode(*fx::eouEncoderFrames({5}), 0, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.message(), std::string("Joint decision output token_id is ") + text + ", not a token id");
    }
  }
}

}  // namespace
}  // namespace vocalith
