// The token-and-duration decoder on scripted prediction and joint networks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>

#include "asr/ScriptedModels.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/TdtDecoderV2.hpp"
#include "vocalith/asr/TdtDecoderV3.hpp"
#include "vocalith/foundation/CancellationError.hpp"

using namespace vocalith;
using namespace vocalith::testsupport;
using ::testing::ElementsAre;

namespace {

constexpr std::int64_t kBlank = 8192;

// A decoding setup: scripted networks, a fresh state and the frames visited.
class Decoding {
 public:
  Decoding(const std::vector<JointRow>& rows, JointAnswer otherwise, ASRConfig config = ASRConfig::defaultConfig())
      : prediction_(scriptedPredictionNetwork(folder_.path())),
        joint_(scriptedJoint(folder_.path(), rows, otherwise)),
        decoder_(std::move(config)) {
    decoder_.jointStepObserver = [this](std::int64_t frame) { visited.push_back(frame); };
  }

  // `frames` encoder frames (all valid unless validLength says otherwise), of
  // which actualFrames (default: all) hold real audio.
  TdtHypothesis decode(std::int64_t frames, bool isLast, std::int64_t adjustment = 0, std::int64_t offset = 0,
                       std::optional<std::int64_t> actualFrames = std::nullopt,
                       std::optional<std::int64_t> validLength = std::nullopt) {
    visited.clear();
    return decoder_.decodeWithTimings(frameIndexEncoderOutput(frames), validLength.value_or(frames),
                                      actualFrames.value_or(frames), *prediction_, *joint_, state, adjustment, isLast,
                                      offset);
  }

  // Prediction-network runs since the state was zeroed.
  float predictionRuns() const { return static_cast<float>(state.hiddenState->value(0)); }

  TdtDecoderState state{2};
  std::vector<std::int64_t> visited;
  TdtDecoderV3& decoder() { return decoder_; }

 private:
  TempFolder folder_;
  std::shared_ptr<mlrt::Model> prediction_;
  std::shared_ptr<mlrt::Model> joint_;
  TdtDecoderV3 decoder_;
};

// The joint answers of the worked example: frame 0 token 7 (bin 1), frame 1
// blank (bin 0), frame 2 token 9 then token 11 (bin 0), frame 3 blank (bin 2),
// frame 5 blank (bin 4); anything else blank with bin 4.
std::vector<JointRow> workedExample() {
  return {{0, kBlank, 7, 0.9f, 1}, {1, 7, kBlank, 0.5f, 0},  {2, 7, 9, 0.8f, 0},
          {2, 9, 11, 0.7f, 0},     {3, 11, kBlank, 0.5f, 2}, {5, 11, kBlank, 0.5f, 4}};
}

std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(TdtDecoder, WorkedExampleAsAMiddleWindow) {
  Decoding d(workedExample(), {kBlank, 0.5f, 4});
  const TdtHypothesis h = d.decode(6, false);
  EXPECT_THAT(h.ySequence, ElementsAre(7, 9, 11));
  EXPECT_THAT(h.timestamps, ElementsAre(0, 2, 2));
  EXPECT_THAT(h.tokenDurations, ElementsAre(1, 0, 1));
  EXPECT_THAT(h.tokenConfidences, ElementsAre(0.9f, 0.8f, 0.7f));
  EXPECT_FLOAT_EQ(h.score, 2.4f);
  EXPECT_EQ(h.lastToken, 11);
  EXPECT_THAT(d.visited, ElementsAre(0, 1, 2, 2, 3, 5));
  EXPECT_EQ(d.state.timeJump, 3);
  EXPECT_EQ(d.state.lastToken, 11);
  ASSERT_TRUE(d.state.predictorOutput);
  EXPECT_EQ(d.state.predictorOutput->value(0), 11.0);  // the projection of the last token stays cached
  EXPECT_EQ(d.predictionRuns(), 4.0f);                 // priming and one run per token
}

TEST(TdtDecoder, WorkedExampleAsTheLastWindowFlushes) {
  Decoding d(workedExample(), {kBlank, 0.5f, 4});
  const TdtHypothesis h = d.decode(6, true);
  EXPECT_THAT(h.ySequence, ElementsAre(7, 9, 11));
  EXPECT_THAT(d.visited, ElementsAre(0, 1, 2, 2, 3, 5, /* flush */ 5, 5, 4, 5, 5));
  EXPECT_FALSE(d.state.timeJump);
  EXPECT_FALSE(d.state.predictorOutput);
  EXPECT_EQ(d.state.lastToken, 11);
}

TEST(TdtDecoder, NothingToDecodeLeavesTheStateAsPassed) {
  struct Case {
    std::int64_t validLength;
    std::optional<std::int64_t> timeJump;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{1, std::nullopt}, Case{6, 9}}) {
    Decoding d({}, {7, 1.0f, 1});
    d.state.timeJump = c.timeJump;
    const TdtHypothesis h = d.decode(6, false, 0, 0, std::nullopt, c.validLength);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(h.score, 0.0f);
    EXPECT_TRUE(d.visited.empty());
    EXPECT_EQ(d.predictionRuns(), 0.0f);
    EXPECT_EQ(d.state.timeJump, c.timeJump);
    EXPECT_FALSE(d.state.predictorOutput);
    EXPECT_FALSE(d.state.lastToken);
  }
}

TEST(TdtDecoder, StartFrameFromTimeJumpAndContext) {
  struct Case {
    std::optional<std::int64_t> timeJump;
    std::int64_t adjustment;
    std::int64_t firstFrame;
  };
  for (const Case& c : {Case{0, 0, 25}, Case{3, -5, 0}, Case{std::nullopt, 1, 1}, Case{2, 3, 5}}) {
    Decoding d({}, {kBlank, 0.5f, 4});
    d.state.timeJump = c.timeJump;
    d.decode(40, false, c.adjustment);
    ASSERT_FALSE(d.visited.empty());
    EXPECT_EQ(d.visited.front(), c.firstFrame)
        << "time jump " << c.timeJump.value_or(-1) << ", adjustment " << c.adjustment;
  }
}

TEST(TdtDecoder, FramesAreBoundedByTheRealAudio) {
  // 10 frames in the encoder output, 6 of them real audio: the main pass stays
  // below frame 6; the flush's first candidate may reach past it (up to the
  // view's last frame) but its tokens are stamped on the last real frame.
  Decoding d({{5, kBlank, 42, 1.0f, 0}, {6, 42, 43, 1.0f, 0}}, {kBlank, 0.5f, 1});
  const TdtHypothesis h = d.decode(10, true, 0, 100, /*actualFrames=*/6);
  EXPECT_THAT(h.ySequence, ElementsAre(42, 43));
  EXPECT_THAT(h.timestamps, ElementsAre(105, 105));
  EXPECT_THAT(d.visited, ElementsAre(0, 1, 2, 3, 4, 5, 5, /* flush */ 6, 5, 4, 6, 5, 4));
}

TEST(TdtDecoder, BlankOnlyWindowCarriesTheOvershoot) {
  Decoding d({}, {kBlank, 0.5f, 3});
  const TdtHypothesis h = d.decode(8, false);
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_THAT(d.visited, ElementsAre(0, 3, 6));
  EXPECT_EQ(d.state.timeJump, 1);  // 9 - 8
  EXPECT_FALSE(d.state.lastToken);
  ASSERT_TRUE(d.state.predictorOutput);  // the blank's projection from the priming run
  EXPECT_EQ(d.state.predictorOutput->value(0), static_cast<double>(kBlank));
}

TEST(TdtDecoder, TokenThatSkipsPastTheEndIsNotEmitted) {
  Decoding d({{4, kBlank, 55, 1.0f, 2}}, {kBlank, 0.5f, 1});
  const TdtHypothesis h = d.decode(6, false);
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_EQ(d.state.timeJump, 0);
}

TEST(TdtDecoder, OneSymbolPerStepMovesPastTheNextFrame) {
  ASRConfig config = ASRConfig::defaultConfig();
  config.tdtConfig.maxSymbolsPerStep = 1;
  Decoding d({{0, kBlank, 7, 1.0f, 1}, {2, 7, 8, 1.0f, 0}}, {kBlank, 0.5f, 1}, config);
  const TdtHypothesis h = d.decode(8, false);
  EXPECT_THAT(h.ySequence, ElementsAre(7, 8));
  // 7 at frame 0 (next 1) moves on to frame 2; 8 at frame 2 (next 2) to frame 3.
  EXPECT_THAT(d.visited, ElementsAre(0, 2, 3, 4, 5, 6, 7));
}

TEST(TdtDecoder, ZeroDurationTokenOnTheLastFrameIsEmittedOnce) {
  // A joint network that keeps answering the same token with duration 0 on
  // the last frame, whatever was fed before.
  for (const std::int64_t maxSymbols : {1, 10}) {
    ASRConfig config = ASRConfig::defaultConfig();
    config.tdtConfig.maxSymbolsPerStep = maxSymbols;
    Decoding d({{5, kBlank, 30, 1.0f, 0}, {5, 30, 30, 1.0f, 0}}, {kBlank, 0.5f, 1}, config);
    const TdtHypothesis h = d.decode(6, true);
    EXPECT_THAT(h.ySequence, ElementsAre(30)) << "maxSymbolsPerStep " << maxSymbols;
    EXPECT_THAT(h.timestamps, ElementsAre(5));
  }
}

TEST(TdtDecoder, TokenCapEndsTheMainPass) {
  // A token with duration 1 on every frame: the 151st ends the pass unemitted.
  std::vector<JointRow> rows;
  rows.push_back({0, kBlank, 100, 1.0f, 1});
  for (std::int64_t f = 1; f < 200; ++f) rows.push_back({f, 100, 100, 1.0f, 1});
  Decoding d(rows, {kBlank, 0.5f, 1});
  const TdtHypothesis h = d.decode(200, false);
  EXPECT_EQ(h.ySequence.size(), 150u);
  EXPECT_EQ(h.timestamps.back(), 149);
  EXPECT_EQ(d.state.timeJump, 151 - 200);
}

TEST(TdtDecoder, ConfidenceIsTheClampedProbability) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Decoding d({{0, kBlank, 1, nan, 1}, {1, 1, 2, 1.25f, 1}, {2, 2, 3, -0.5f, 1}, {3, 3, 4, 0.25f, 1}},
             {kBlank, 0.5f, 1});
  const TdtHypothesis h = d.decode(6, false);
  EXPECT_THAT(h.ySequence, ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(h.tokenConfidences, ElementsAre(0.0f, 1.0f, 0.0f, 0.25f));
  EXPECT_FLOAT_EQ(h.score, 1.25f);
}

TEST(TdtDecoder, FlushRunsAtMostMaxSymbolsPerStepSteps) {
  // Every answer is the next token with duration 1, so the flush never sees
  // a blank and stops after maxSymbolsPerStep steps.
  ASRConfig config = ASRConfig::defaultConfig();
  config.tdtConfig.maxSymbolsPerStep = 4;
  std::vector<JointRow> rows = {{0, kBlank, 200, 1.0f, 1}};
  for (std::int64_t f = 0; f < 4; ++f) {
    for (std::int64_t token = 200; token < 210; ++token) rows.push_back({f, token, token + 1, 1.0f, 1});
  }
  Decoding d(rows, {kBlank, 0.5f, 4}, config);
  const TdtHypothesis h = d.decode(4, true);
  // Main pass: 200, 201, 202 on frames 0 to 2; 203 on frame 3 would reach the
  // end. Flush: frames 3, 3, 2, 3, each token stamped on the last frame.
  EXPECT_THAT(h.ySequence, ElementsAre(200, 201, 202, 203, 204, 205, 206));
  EXPECT_THAT(h.timestamps, ElementsAre(0, 1, 2, 3, 3, 3, 3));
  EXPECT_THAT(h.tokenDurations, ElementsAre(1, 1, 1, 1, 1, 1, 1));
  EXPECT_THAT(d.visited, ElementsAre(0, 1, 2, 3, 3, 3, 2, 3));
}

TEST(TdtDecoder, BoundaryTokenDropsTheCachedProjection) {
  Decoding d({{0, kBlank, 7952, 1.0f, 1}, {2, 7952, 5, 1.0f, 1}}, {kBlank, 0.5f, 1});
  d.decode(2, false);
  EXPECT_EQ(d.state.lastToken, 7952);
  EXPECT_FALSE(d.state.predictorOutput);
  const float runs = d.predictionRuns();  // priming and 7952
  EXPECT_EQ(runs, 2.0f);
  // The next window feeds 7952 once more before its first joint step.
  d.state.timeJump = 2;  // start at frame 2
  const TdtHypothesis h = d.decode(4, false, 0);
  EXPECT_THAT(h.ySequence, ElementsAre(5));
  EXPECT_EQ(d.predictionRuns(), runs + 2.0f);  // 7952 again, then 5
}

TEST(TdtDecoder, LastWindowThenNextWindowFeedsTheLastToken) {
  Decoding d({{0, kBlank, 7, 1.0f, 1}, {1, 7, 8, 1.0f, 1}, {4, 8, 9, 1.0f, 1}}, {kBlank, 0.5f, 4});
  EXPECT_THAT(d.decode(3, true).ySequence, ElementsAre(7, 8));
  EXPECT_FALSE(d.state.predictorOutput);
  const float runs = d.predictionRuns();
  const TdtHypothesis h = d.decode(6, false, 4);
  EXPECT_THAT(h.ySequence, ElementsAre(9));
  EXPECT_EQ(d.predictionRuns(), runs + 2.0f);  // 8 fed again, then 9
}

TEST(TdtDecoder, UncachedLastTokenIsFedOncePerCall) {
  // A window after a boundary token: the token is fed again before the first
  // joint step, and the blank flush steps reuse that projection.
  Decoding d({}, {kBlank, 0.5f, 4});
  d.state.lastToken = 7952;
  d.decode(3, true);
  EXPECT_EQ(d.predictionRuns(), 1.0f);
  EXPECT_EQ(d.visited.size(), 1u + 5u);  // one main-pass step, five blank flush steps
}

TEST(TdtDecoder, RejectsBadJointOutputs) {
  TempFolder folder;
  auto prediction = scriptedPredictionNetwork(folder.path());
  const ConstantOutput id{"token_id", true, {1, 1, 1}, 5}, prob{"token_prob", false, {1, 1, 1}, 0.5f},
      duration{"duration", true, {1, 1, 1}, 1};
  struct Case {
    std::vector<ConstantOutput> outputs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{prob, duration}, "ASR processing failed: Joint decision output missing token_id"},
      {{id, duration}, "ASR processing failed: Joint decision output missing token_prob"},
      {{id, prob}, "ASR processing failed: Joint decision output missing duration"},
      {{{"token_id", true, {2}, 5}, prob, duration},
       "ASR processing failed: Joint decision returned unexpected tensor shapes"},
      {{id, prob, {"duration", true, {1}, 5}}, "ASR processing failed: Duration bin index out of range: 5"},
      // Token ids run from 0 to the blank (8192 here); others mean a damaged joint network.
      {{{"token_id", true, {1, 1, 1}, -1}, prob, duration},
       "ASR processing failed: Joint decision output token_id is -1, outside the token ids 0 to 8192"},
      {{{"token_id", true, {1, 1, 1}, 9000}, prob, duration},
       "ASR processing failed: Joint decision output token_id is 9000, outside the token ids 0 to 8192"},
  };
  for (const Case& c : cases) {
    auto joint = constantJoint(folder.path(), c.outputs);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    TdtDecoderState state(2);
    EXPECT_EQ(errorText([&] {
                decoder.decodeWithTimings(frameIndexEncoderOutput(4), 4, 4, *prediction, *joint, state, 0, false, 0);
              }),
              c.message);
  }
}

TEST(TdtDecoder, AcceptsEitherProjectionLayoutAndEncoderLayout) {
  TempFolder folder;
  for (const bool timeFirst : {false, true}) {
    auto prediction = scriptedPredictionNetwork(folder.path(), 2, {1, 1, 640});
    auto joint = scriptedJoint(folder.path(), {{1, kBlank, 9, 1.0f, 1}}, {kBlank, 0.5f, 1});
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    TdtDecoderState state(2);
    const auto h = decoder.decodeWithTimings(frameIndexEncoderOutput(4, 1024, timeFirst), 4, 4, *prediction, *joint,
                                             state, 0, false, 10);
    EXPECT_THAT(h.ySequence, ElementsAre(9));
    EXPECT_THAT(h.timestamps, ElementsAre(11));
  }
}

TEST(TdtDecoder, StopRequestEndsTheCall) {
  TempFolder folder;
  auto prediction = scriptedPredictionNetwork(folder.path());
  auto joint = scriptedJoint(folder.path(), {}, {kBlank, 0.5f, 1});
  TdtDecoderV3 decoder(ASRConfig::defaultConfig());
  TdtDecoderState state(2);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(decoder.decodeWithTimings(frameIndexEncoderOutput(4), 4, 4, *prediction, *joint, state, 0, false, 0,
                                         stop.get_token()),
               CancellationError);
}

TEST(TdtDecoderState, ResetAndUpdate) {
  TdtDecoderState state(1);
  EXPECT_EQ(state.hiddenState->shape(), (mlrt::Shape{1, 1, 640}));
  state.hiddenState->fill(3.0);
  state.lastToken = 4;
  state.timeJump = 2;
  state.predictorOutput = mlrt::MultiArray::make({1, 640, 1}, mlrt::DataType::float32);
  TdtDecoderState copy = state;  // shares the arrays
  copy.reset();
  EXPECT_EQ(state.hiddenState->value(0), 0.0);
  EXPECT_EQ(state.lastToken, 4);
  EXPECT_FALSE(copy.lastToken || copy.timeJump || copy.predictorOutput);

  auto h = mlrt::MultiArray::make({1, 1, 640}, mlrt::DataType::float32);
  const auto oldCell = state.cellState;
  state.update(
      mlrt::DictionaryFeatureProvider({{"h_out", mlrt::FeatureValue(h)}, {"c_out", mlrt::FeatureValue::int64(3)}}));
  EXPECT_EQ(state.hiddenState, h);
  EXPECT_EQ(state.cellState, oldCell);
}

TEST(TdtDecoderV2, AdaptsTheBlankId) {
  ASRConfig config = ASRConfig::defaultConfig();
  config.streamingEnabled = false;
  config.streamingThreshold = 5;
  const TdtDecoderV2 adapted(config);
  EXPECT_EQ(adapted.config.tdtConfig.blankId, 1024);
  EXPECT_TRUE(adapted.config.streamingEnabled);
  EXPECT_EQ(adapted.config.streamingThreshold, 480000);
  EXPECT_EQ(adapted.config.tdtConfig.maxSymbolsPerStep, 10);

  config.tdtConfig.blankId = 1024;
  EXPECT_EQ(TdtDecoderV2(config).config, config);
}
