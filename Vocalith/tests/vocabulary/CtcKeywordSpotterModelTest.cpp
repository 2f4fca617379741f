// The keyword spotter's model stage against the fixture CTC sets: input
// arrays that follow the model description, the output layouts, trimming,
// long audio in overlapping windows, and terms found where they were spoken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "mlrt/BundleWriter.hpp"
#include "support/LogCapture.hpp"
#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/vocabulary/CtcKeywordSpotter.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The vocabulary size doubles as the blank id, since the blank's column follows the last token:
// 1024 tokens make rows of 1025 values with the blank at 1024. Without a tuning the spotter runs
// on its defaults, which leave the debug lines off.
CtcKeywordSpotter spotterFor(const CtcModels& models, CtcKeywordSpotter::Tuning tuning = {}) {
  return CtcKeywordSpotter(models, static_cast<std::int64_t>(models.vocabulary.size()), tuning);
}

// Gives the column of the largest value in each row, so two matrices can be compared by what they
// decode to instead of by exact floats. On a tie max_element keeps the lowest id.
std::vector<std::int64_t> argmaxRows(const LogProbMatrix& rows) {
  std::vector<std::int64_t> best;
  for (const auto& row : rows) best.push_back(std::max_element(row.begin(), row.end()) - row.begin());
  return best;
}

}  // namespace

// The wanted term is the second word spoken, so a spotter that reported the start of speech
// instead of the term's own place would fail here. The vocabulary also holds a term that is not in
// the audio, which must give no detection.
TEST(CtcKeywordSpotterModel, FindsASpokenTermAtItsTime) {
  const CtcModels& models = defaultModels();
  const CtcKeywordSpotter spotter = spotterFor(models);
  const auto gradient = fx::defaultModel().encodeWord("gradient");
  const auto hello = fx::defaultModel().encodeWord("hello");
  const fx::Utterance u = fx::speak(fixtureOptions(), {hello, gradient}, 10);

  const auto result = spotter.spotKeywords(u.samples, vocabularyOf({fixtureTerm("gradient"), fixtureTerm("tensor")}));
  // 15 s of model input make 188 rows; only the rows that cover the audio are kept.
  EXPECT_EQ(result.totalFrames,
            spotter.validFrameCount(fx::kWindowFrames, static_cast<std::int64_t>(u.samples.size())));
  // The frame duration comes from the samples and rows actually kept, divided by the 16000 Hz
  // sample rate, not from a fixed constant. The detection times below are frame numbers multiplied
  // by this value.
  EXPECT_DOUBLE_EQ(result.frameDuration,
                   static_cast<double>(u.samples.size()) / static_cast<double>(result.totalFrames) / 16000.0);
  ASSERT_EQ(result.detections.size(), 1u) << "tensor was never said";
  const auto& d = result.detections[0];
  EXPECT_EQ(d.term.text(), "gradient");
  EXPECT_EQ(d.startFrame, u.startFrames[1]);
  // Log-probabilities are at most 0, so each token takes one frame: the first of its two.
  EXPECT_EQ(d.endFrame, u.endFrames[1] - 1);
  // Scores are in the log domain, where 0 is certainty; -0.1 corresponds to a probability of about
  // 0.90.
  EXPECT_GT(d.score, -0.1f);
  EXPECT_DOUBLE_EQ(d.startTime, result.frameDuration * static_cast<double>(d.startFrame));
  EXPECT_DOUBLE_EQ(d.endTime, result.frameDuration * static_cast<double>(d.endFrame));
}

TEST(CtcKeywordSpotterModel, InputsAndOutputsFollowTheModelDescription) {
  // Every variant gives the same rows: [1, V, 1, T] reads like [1, T, V], an
  // fp16 or one-dimensional "audio" input carries the same samples, and an
  // encoder that declares no "input_1" runs without it (the default set
  // declares it and fails without it).
  const auto gradient = fx::defaultModel().encodeWord("gradient");
  const fx::Utterance u = fx::speak(fixtureOptions(), {gradient}, 3);
  const auto reference = spotterFor(defaultModels()).computeWindowLogProbs(u.samples);
  // Each variant changes one option of the fixture set, so a failure under SCOPED_TRACE points to
  // a single difference in the model description.
  const std::vector<std::pair<std::string, std::function<void(fx::Options&)>>> variants = {
      {"rank4", [](fx::Options& o) { o.outputRank = 4; }},
      {"fp16-audio", [](fx::Options& o) { o.halfPrecisionAudio = true; }},
      {"rank1-audio", [](fx::Options& o) { o.audioRank = 1; }},
      {"no-input1", [](fx::Options& o) { o.declareInput1 = false; }},
  };
  for (const auto& [name, adjust] : variants) {
    SCOPED_TRACE(name);
    const CtcModels models = CtcModels::loadDirect(fixtureSet(name, adjust), CtcModelVariant::ctc110m);
    const auto result = spotterFor(models).computeWindowLogProbs(u.samples);
    // This has to be an ASSERT: the loop below indexes both matrices with the same t and would run
    // past the shorter one.
    ASSERT_EQ(result.logProbs.size(), reference.logProbs.size());
    EXPECT_EQ(argmaxRows(result.logProbs), argmaxRows(reference.logProbs));
    for (std::size_t t = 0; t < result.logProbs.size(); ++t) {
      const auto id = static_cast<std::size_t>(argmaxRows(reference.logProbs)[t]);
      // Only the winning column of each row is compared. The half-precision variant gets a wider
      // tolerance because its samples are rounded before the model sees them.
      EXPECT_NEAR(result.logProbs[t][id], reference.logProbs[t][id], name == "fp16-audio" ? 1e-2 : 1e-5) << t;
    }
  }
}

// With the raw output switched off, the spotter has to fall back to the other CTC head output.
// Only the winning ids are compared, so the test does not demand equal values from the two
// outputs.
TEST(CtcKeywordSpotterModel, PostSoftmaxOutputIsUsedWhenTheRawOneIsMissing) {
  const CtcModels models =
      CtcModels::loadDirect(fixtureSet("post", [](fx::Options& o) { o.rawOutput = false; }), CtcModelVariant::ctc110m);
  const auto gradient = fx::defaultModel().encodeWord("gradient");
  const fx::Utterance u = fx::speak(fixtureOptions(), {gradient}, 3);
  const auto rows = spotterFor(models).computeWindowLogProbs(u.samples).logProbs;
  const auto reference = spotterFor(defaultModels()).computeWindowLogProbs(u.samples).logProbs;
  EXPECT_EQ(argmaxRows(rows), argmaxRows(reference));
}

TEST(CtcKeywordSpotterModel, LongAudioRunsInOverlappingWindows) {
  const CtcKeywordSpotter spotter = spotterFor(defaultModels());
  using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // A window holds 240000 samples, 15 s at 16 kHz, and the next one starts 208000 later, which
  // leaves 32000 samples or 2 s shared. One sample over the limit already needs a second window,
  // and that one reaches back to 208000 instead of holding a single sample.
  EXPECT_EQ(spotter.windowRanges(240000), (Ranges{{0, 240000}}));
  EXPECT_EQ(spotter.windowRanges(240001), (Ranges{{0, 240000}, {208000, 240001}}));
  EXPECT_EQ(spotter.windowRanges(500000), (Ranges{{0, 240000}, {208000, 448000}, {416000, 500000}}));

  // A term said at 20 s lands on the matching row of the merged matrix.
  const auto tensor = fx::defaultModel().encodeWord("tensor");
  const std::int64_t lead = 250;  // frames: 20 s
  const fx::Utterance u = fx::speak(fixtureOptions(), {tensor}, lead, 2, 6, 500000);
  testsupport::LogCapture log;
  const auto result =
      spotterFor(defaultModels(), {.debugMode = true}).spotKeywords(u.samples, vocabularyOf({fixtureTerm("tensor")}));
  ASSERT_EQ(result.detections.size(), 1u);
  // One row lasts 15 / 188, about 0.08 s, so the tolerance of 0.1 s allows little more than one
  // row of drift across the merged windows.
  EXPECT_NEAR(result.detections[0].startTime, 20.0, 0.1);
  // Three windows: 188 rows, then each later window minus the 25 averaged rows.
  const std::int64_t overlap = static_cast<std::int64_t>(2.0 / (15.0 / 188.0));
  EXPECT_EQ(overlap, 25);
  // The last window has only 84000 samples, about 65.8 rows of 1276.6 samples, so 66 rows count.
  // The total is then 188 + 163 + 41 = 392.
  const std::int64_t lastRows = spotter.validFrameCount(188, 500000 - 416000);
  EXPECT_EQ(result.totalFrames, 188 + (188 - overlap) + (lastRows - overlap));
  const auto lines = log.messages("CtcKeywordSpotter");
  EXPECT_THAT(lines, ::testing::Contains("=== Chunked CTC Processing ==="));
  EXPECT_THAT(lines, ::testing::Contains("Total samples: 500000 (31.25s)"));
  EXPECT_THAT(lines, ::testing::Contains("  Chunk 2/3: samples [208000-448000] = [13.00-28.00s]"));
  EXPECT_THAT(lines, ::testing::Contains("Overlap frames averaged: 25 per boundary"));
}

TEST(CtcKeywordSpotterModel, TrimsRowsToTheAudioGiven) {
  const CtcKeywordSpotter spotter = spotterFor(defaultModels());
  // One row stands for 240000 / 188, about 1276.6 samples. 100000 samples fill 78.3 rows and the
  // partly filled one is kept, hence 79; for the same reason a single sample still yields one row.
  EXPECT_EQ(spotter.validFrameCount(188, 100000), 79);
  EXPECT_EQ(spotter.validFrameCount(188, 240000), 188);
  EXPECT_EQ(spotter.validFrameCount(188, 1), 1);
  const auto result = spotter.computeWindowLogProbs(std::vector<float>(100000, 0.0f));
  EXPECT_EQ(result.totalFrames, 79);
  EXPECT_EQ(result.audioSamplesUsed, 100000);
  // The duration is spread over the 79 kept rows, so rows times duration gives back exactly the
  // length of the audio, 6.25 s.
  EXPECT_DOUBLE_EQ(result.frameDuration, 100000.0 / 79.0 / 16000.0);
  // Empty audio is not an error: the result simply has no frames.
  EXPECT_EQ(spotter.spotKeywords(std::vector<float>{}, vocabularyOf({fixtureTerm("tensor")})).totalFrames, 0);
}

TEST(CtcKeywordSpotterModel, DebugLinesOfOneWindow) {
  std::vector<float> samples(16000, 0.0f);
  // Alternating -0.5 and 0.25 makes the logged figures easy to check by hand: the largest
  // magnitude is 0.5 and the mean is (-0.5 + 0.25) / 2 = -0.125.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 0.25f : -0.5f;
  testsupport::LogCapture log;
  spotterFor(defaultModels()).computeWindowLogProbs(samples);
  // This check must come before the debug run, because both spotters write to the same capture.
  EXPECT_TRUE(log.messages("CtcKeywordSpotter").empty());
  spotterFor(defaultModels(), {.debugMode = true}).computeWindowLogProbs(samples);
  EXPECT_THAT(
      log.messages("CtcKeywordSpotter"),
      ElementsAre(
          "  Audio input: count=16000/240000, abs_max=0.5000, mean=-0.125000",
          "  mid_5=[-0.5000, 0.2500, -0.5000, 0.2500, -0.5000]", "Mel features shape: [1, 16, 188], mel_length: 13",
          "CTC outputs available: ctc_head_raw_output=true, ctc_head_output=false",
          "CTC raw output shape: [1, 188, 1025]", "Using output: ctc_head_raw_output (raw logits)",
          "[DEBUG] Trimming CTC frames:", "[DEBUG]   totalFrames=188, sampleCount=16000, maxModelSamples=240000",
          "[DEBUG]   samplesPerFrame=1276.60, validFrames=13, clampedFrames=13",
          "Log-probs: 13 frames (total: 188), vocab size: 1025"));
  for (const auto& entry : log.entries("CtcKeywordSpotter")) EXPECT_EQ(entry.level, unilog::Level::Debug);
}

TEST(CtcKeywordSpotterModel, ModelsWithoutTheExpectedOutputsFail) {
  // A mel model without "melspectrogram_features", and encoders without a CTC
  // head output or with an output of rank 2.
  const auto writeMel = [](const std::filesystem::path& bundle, const std::string& output) {
    mlrt::BundleWriter w;
    auto audio = w.input("audio", mlrt::ScalarType::fp32, {1, 240000});
    w.input("audio_length", mlrt::ScalarType::int32, {1});
    auto first = w.op("slice_by_index", {{"x", audio}, {"begin", {0, 0}}, {"end", {1, 4}}}, "first");
    w.output(w.op("reshape", {{"x", first}, {"shape", {1, 1, 4}}}, output));
    w.write(bundle);
  };
  // Passes the features through under the given output name, or flattens them to [1, 4] when a
  // case asks for rank 2. The width of 4 matches the three tokens of the vocabulary written below
  // plus the blank.
  const auto writeEncoder = [](const std::filesystem::path& bundle, const std::string& output, int rank) {
    mlrt::BundleWriter w;
    auto features = w.input("melspectrogram_features", mlrt::ScalarType::fp32, {1, 1, 4});
    w.input("mel_length", mlrt::ScalarType::int32, {1});
    w.output(rank == 3 ? w.op("identity", {{"x", features}}, output)
                       : w.op("reshape", {{"x", features}, {"shape", {1, 4}}}, output));
    w.write(bundle);
  };
  struct Case {
    std::string name;
    std::string melOutput;
    std::string encoderOutput;
    int rank;
    std::string message;
  };
  // Each case breaks one thing and keeps the rest as expected, so the message can only come from
  // that stage. The first has a proper encoder and the other two a proper mel model.
  const std::vector<Case> cases = {
      {"no-features", "features", "ctc_head_raw_output", 3,
       "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model"},
      {"no-head", "melspectrogram_features", "logits", 3,
       "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
       "ctc_head_output)"},
      {"rank-2", "melspectrogram_features", "ctc_head_raw_output", 2,
       "ASR processing failed: Unexpected CTC output rank: [1, 4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = scratchRoot() / "broken" / c.name;
    writeMel(folder / "MelSpectrogram.mlmodelc", c.melOutput);
    writeEncoder(folder / "AudioEncoder.mlmodelc", c.encoderOutput, c.rank);
    writeFile(folder / "vocab.json", R"({"0":"a","1":"b","2":"c"})");
    // Loading stays outside expectThrown on purpose: these bundles load, and the mismatch shows
    // only once a window is computed.
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    const ASRError e =
        expectThrown<ASRError>([&] { spotterFor(models).computeWindowLogProbs(std::vector<float>(16000, 0.1f)); });
    EXPECT_EQ(e.kind(), ASRErrorKind::processingFailed);
    EXPECT_EQ(e.description(), c.message);
  }
}
