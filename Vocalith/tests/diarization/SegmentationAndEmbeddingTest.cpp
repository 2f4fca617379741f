// The segmentation processor, the audio checks and the embedding extractor,
// on the fixture models and on probes that show what reaches a model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "diarization/DiarizationFixtures.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/diarization/AudioValidation.hpp"
#include "vocalith/diarization/EmbeddingExtractor.hpp"
#include "vocalith/diarization/SegmentationProcessor.hpp"
#include "vocalith/foundation/DiarizerError.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

using Activity = SegmentationProcessor::FrameActivity;

// Counts the predictions `body` runs.
template <typename Body>
std::uint64_t predictionsOf(Body&& body) {
  mlrt::profiling::setEnabled(true);
  // The count is cleared after switching on, so predictions of earlier tests are not included. The
  // counter belongs to no single model: what is measured is the work done while body runs.
  mlrt::profiling::reset();
  body();
  const std::uint64_t calls = mlrt::profiling::predictionCalls();
  mlrt::profiling::setEnabled(false);
  return calls;
}

// A model with the segmentation input whose output has another name or shape.
std::shared_ptr<mlrt::Model> oddSegmentationModel(const std::string& name, bool flat) {
  // The shape is part of the file name because bundles are reused; otherwise the flat and the full
  // form of one name would share a file.
  const fs::path bundle = scratchRoot() / "odd" / (name + (flat ? "-flat" : "") + ".mlmodelc");
  if (!fs::exists(bundle)) {
    mlrt::BundleWriter w;
    auto audio = w.input("audio", mlrt::ScalarType::fp32, {1, 1, dfx::kWindowSamples});
    // The first 7 samples stand in for class scores. Their values do not matter, since the tests
    // look at the output's name and shape.
    auto head = w.op("slice_by_size", {{"x", audio}, {"begin", {0, 0, 0}}, {"size", {1, 1, 7}}}, "head");
    // The flat form drops one dimension, [1, 7] for [1, 1, 7], so a caller that expects batch,
    // frames and classes can tell it apart.
    w.output(w.op("reshape", {{"x", head}, {"shape", flat ? mlrt::Arg({1, 7}) : mlrt::Arg({1, 1, 7})}}, name));
    w.write(bundle);
  }
  return mlrt::Model::load(bundle);
}

// An embedding model that shows its inputs: row r of "embedding" holds
// waveform[r, w[i]] for i < 128 and mask[r, m[i]] after that.
std::shared_ptr<mlrt::Model> probeModel(const std::vector<std::int32_t>& w, const std::vector<std::int32_t>& m,
                                        std::int64_t frames, const std::string& output = "embedding") {
  // The index lists are built into the model but are not in its name, so a running number gives
  // each call its own bundle.
  static int written = 0;
  const fs::path bundle =
      scratchRoot() / "probe" / (output + std::to_string(frames) + "-" + std::to_string(written++) + ".mlmodelc");
  mlrt::BundleWriter writer;
  auto waveform = writer.input("waveform", mlrt::ScalarType::fp32, {3, dfx::kWindowSamples});
  auto mask = writer.input("mask", mlrt::ScalarType::fp32, {3, frames});
  std::vector<std::int32_t> wi(w), mi(m);
  // Both lists are filled up to 128 with index 0, so the two halves make the 256 values of an
  // embedding. Places after the listed ones just repeat the first sample or mask value.
  wi.resize(128, 0);
  mi.resize(128, 0);
  auto wIndex = writer.constant("w_index", mlrt::Tensor::ints(wi, {128}));
  auto mIndex = writer.constant("m_index", mlrt::Tensor::ints(mi, {128}));
  // Gathering along axis 1 picks the same positions from each of the 3 rows, giving 3 by 128. The
  // concat below sets the mask half after the waveform half.
  auto fromWave = writer.op("gather", {{"x", waveform}, {"indices", wIndex}, {"axis", 1}}, "from_wave");
  auto fromMask = writer.op("gather", {{"x", mask}, {"indices", mIndex}, {"axis", 1}}, "from_mask");
  writer.output(writer.op("concat", {{"values", std::vector<mlrt::Var>{fromWave, fromMask}}, {"axis", 1}}, output));
  writer.write(bundle);
  return mlrt::Model::load(bundle);
}

}  // namespace

TEST(SegmentationProcessor, PowersetDecoding) {
  struct Case {
    std::vector<float> scores;
    std::int64_t expected;
  };
  // The highest score wins and a tie goes to the lower class: seven equal scores give 0, and equal
  // scores at 1 and 2 give 1. In the last case all scores are negative and -0.5 is the largest, so
  // the search may not start from zero.
  for (const Case& c : {Case{{1, 1, 1, 1, 1, 1, 1}, 0}, Case{{0, 0, 0, 0, 0, 5, 0}, 5}, Case{{0, 3, 3, 0, 0, 0, 0}, 1},
                        Case{{-1, -2, -3, -4, -5, -6, -0.5f}, 6}}) {
    EXPECT_EQ(SegmentationProcessor::decodeFrame(c.scores), c.expected);
  }
  // The table turns a class into the speakers active in it: none for class 0, and the pairs 0 and
  // 1, 0 and 2, 1 and 2 for classes 4 to 6.
  const auto& table = SegmentationProcessor::powerset();
  EXPECT_EQ(table[0], (Activity{0, 0, 0}));
  EXPECT_EQ(table[4], (Activity{1, 1, 0}));
  EXPECT_EQ(table[5], (Activity{1, 0, 1}));
  EXPECT_EQ(table[6], (Activity{0, 1, 1}));
}

TEST(SegmentationProcessor, ToneVoicesBecomeLocalSpeakers) {
  const SegmentationProcessor processor;
  // Voices 0 and 2 overlap in frames 300 to 399, which needs a pair class; the other turns have a
  // single voice.
  const auto audio = dfx::speak(
      {framesTurn(0, 100, 200), framesTurn(0, 300, 400), framesTurn(2, 300, 400), framesTurn(1, 500, 589)}, 10);
  const auto result = processor.speakerActivity(audio, *fixtureModels().segmentationModel, dfx::kWindowSamples);
  ASSERT_EQ(result.activity.size(), 1u);
  const auto& frames = result.activity[0];
  ASSERT_EQ(frames.size(), 589u);
  EXPECT_EQ(frames[50], (Activity{0, 0, 0}));
  EXPECT_EQ(frames[100], (Activity{1, 0, 0}));
  // A turn's end is exclusive: 199 is the last frame of the first turn and 200 is silent again.
  EXPECT_EQ(frames[199], (Activity{1, 0, 0}));
  EXPECT_EQ(frames[200], (Activity{0, 0, 0}));
  EXPECT_EQ(frames[350], (Activity{1, 0, 1}));  // class 5
  EXPECT_EQ(frames[588], (Activity{0, 1, 0}));
  ASSERT_TRUE(result.output);
  // The raw model output is handed back next to the decoded activity, with 7 class scores for each
  // of the 589 frames.
  EXPECT_EQ(result.output->multiArray("segments")->shape(), (mlrt::Shape{1, 589, 7}));
}

TEST(SegmentationProcessor, ShortChunksArePaddedLongOnesCut) {
  const SegmentationProcessor processor;
  const auto model = fixtureModels().segmentationModel;
  // Five seconds of a voice: the rest of the window is silence.
  const auto shortChunk = dfx::speak({{1, 0, 5}}, 5);
  const auto padded = processor.speakerActivity(shortChunk, *model, dfx::kWindowSamples).activity[0];
  // Five seconds end at frame 294.5 of 589. Frame 295 still hears the voice and 297 no longer
  // does; 296, right at the edge, is not checked.
  EXPECT_EQ(padded[295], (Activity{0, 1, 0}));
  EXPECT_EQ(padded[297], (Activity{0, 0, 0}));
  // Twelve seconds: the first ten are used.
  const auto longChunk = dfx::speak({{1, 0, 12}}, 12);
  const auto cut = processor.speakerActivity(longChunk, *model, dfx::kWindowSamples).activity[0];
  // Twelve seconds still give one window's 589 frames: what lies past it adds no frames here.
  EXPECT_EQ(cut.size(), 589u);
  EXPECT_EQ(cut[588], (Activity{0, 1, 0}));
}

TEST(SegmentationProcessor, OutputsThatDoNotFit) {
  const SegmentationProcessor processor;
  const std::vector<float> audio(100, 0.1f);
  try {
    // The shape is of the right rank but the output is called scores. The look-up goes by name, so
    // the error speaks of a missing output.
    processor.speakerActivity(audio, *oddSegmentationModel("scores", false), dfx::kWindowSamples);
    FAIL() << "no error";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.description(), "Processing failed: Missing segments output from segmentation model");
  }
  try {
    // Here the name is right and the shape is not. The message prints the shape it found, which
    // tells the two failures apart.
    processor.speakerActivity(audio, *oddSegmentationModel("segments", true), dfx::kWindowSamples);
    FAIL() << "no error";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.description(), "Processing failed: Unexpected segments output shape [1, 7]");
  }
}

TEST(AudioValidation, Checks) {
  struct Case {
    std::vector<float> samples;
    std::vector<std::string> issues;
    float duration;
  };
  // Issues are compared as a list, so their order counts. Empty audio collects all three at once
  // instead of stopping at the first. One second is inclusive: 16000 samples pass and 15999 do
  // not. The quiet case is long enough, so loudness is its single issue.
  const std::vector<Case> cases = {
      {{}, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}, 0},
      {std::vector<float>(16000, 0.5f), {}, 1},
      {std::vector<float>(15999, 0.5f), {"Audio too short (minimum 1 second)"}, 15999.0f / 16000},
      {std::vector<float>(32000, 0.001f), {"Audio too quiet or silent"}, 2},
  };
  for (const Case& c : cases) {
    const AudioValidationResult r = AudioValidation::validateAudio(c.samples);
    EXPECT_EQ(r.issues, c.issues);
    EXPECT_EQ(r.isValid, c.issues.empty());
    EXPECT_FLOAT_EQ(r.durationSeconds, c.duration);
  }
  // The mean of the squares is (9 + 16) / 2 = 12.5. Empty input gives 0 and no division by zero.
  EXPECT_FLOAT_EQ(AudioValidation::calculateRMS(std::vector<float>{3, 4}), std::sqrt(12.5f));
  EXPECT_EQ(AudioValidation::calculateRMS(std::vector<float>{}), 0.0f);

  struct Embedding {
    std::vector<float> values;
    bool valid;
  };
  // The limit on the magnitude lies between 0.1, which is refused, and 0.2, which is accepted.
  // Empty vectors, zeros and values that are not finite are refused too.
  for (const Embedding& e : {Embedding{{0.1f, 0}, false}, Embedding{{0.2f}, true}, Embedding{{}, false},
                             Embedding{{NAN, 1}, false}, Embedding{{INFINITY}, false}, Embedding{{0, 0}, false}}) {
    EXPECT_EQ(AudioValidation::isValidEmbedding(e.values), e.valid);
  }
}

TEST(EmbeddingExtractor, MasksBelowTheThresholdRunNoModel) {
  LogCapture log;
  EmbeddingExtractor extractor(fixtureModels().embeddingModel);
  EXPECT_THAT(log.messages("EmbeddingExtractor"), ElementsAre("EmbeddingExtractor ready with ANE memory optimizer"));
  const auto audio = dfx::speak({framesTurn(0, 0, 100), framesTurn(2, 200, 300)}, 10);
  // Without masks there is nothing to embed: the result is empty and no prediction runs.
  EXPECT_EQ(predictionsOf([&] { EXPECT_THAT(extractor.getEmbeddings(audio, {}, 10), IsEmpty()); }), 0u);

  std::vector<float> nine(589, 0.0f), ten(589, 0.0f), quiet(589, 0.0f), voice2(589, 0.0f);
  // The last argument of getEmbeddings, 10 here, is the least activity a mask needs. Nine active
  // frames fall short and ten are just enough.
  std::fill_n(nine.begin(), 9, 1.0f);
  std::fill_n(ten.begin(), 10, 1.0f);
  std::fill(voice2.begin() + 200, voice2.begin() + 300, 1.0f);
  std::vector<std::vector<float>> embeddings;
  EXPECT_EQ(predictionsOf([&] { embeddings = extractor.getEmbeddings(audio, {nine}, 10); }), 0u);
  EXPECT_EQ(embeddings, (std::vector<std::vector<float>>{std::vector<float>(256, 0.0f)}));
  // Two of the three masks pass, and each costs one prediction. The quiet one gets zeros in its
  // own place, so result i still belongs to mask i.
  EXPECT_EQ(predictionsOf([&] { embeddings = extractor.getEmbeddings(audio, {ten, quiet, voice2}, 10); }), 2u);
  ASSERT_EQ(embeddings.size(), 3u);
  // The ten frames lie inside the turn of voice 0, so the embedding points in that voice's
  // direction. The cosine ignores length, which is checked separately below.
  EXPECT_GT(cosine(embeddings[0], dfx::toneDirection(0)), 0.999f);
  EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
  EXPECT_GT(cosine(embeddings[2], dfx::toneDirection(2)), 0.999f);
  // As the model gives it: not normalised.
  EXPECT_GT(std::sqrt(std::inner_product(embeddings[2].begin(), embeddings[2].end(), embeddings[2].begin(), 0.0f)), 5);
}

TEST(EmbeddingExtractor, ShortAudioAndItsMasksAreRepeated) {
  // Samples 1, 2, 3, …; mask values 1, 2, 3, …: the probe shows where each lands.
  struct Case {
    std::int64_t samples;
    std::vector<std::int32_t> waveIndex;
    std::vector<float> waveValues;
    std::vector<std::int32_t> maskIndex;
    std::vector<float> maskValues;
  };
  // A value less one is the position it was copied from. In the first case sample 80000 reads 1,
  // the start of the second copy, and mask frame 588 reads 294 because 588 - 295 = 293. With three
  // samples, 159999 divides by 3 and lands on the first one again.
  const std::vector<Case> cases = {
      // 80,000 samples: the audio twice; (589 · 80000 + 80000) ÷ 160000 = 295 mask frames, then repeated.
      {80000, {0, 79999, 80000, 159999}, {1, 80000, 1, 80000}, {0, 294, 295, 296, 588}, {1, 295, 1, 2, 294}},
      // A whole window: nothing repeated.
      {160000, {0, 80000, 159999}, {1, 80001, 160000}, {0, 295, 588}, {1, 296, 589}},
      // Three samples: repeated over the whole row; mask frames round to none, so no mask at all.
      {3, {0, 3, 4, 159999}, {1, 1, 2, 1}, {0, 588}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> audio(static_cast<std::size_t>(c.samples));
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
    std::vector<float> mask(589);
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<float>(i + 1);
    // A new probe is built for each case, because the positions it reads are fixed inside the
    // model.
    EmbeddingExtractor extractor(probeModel(c.waveIndex, c.maskIndex, 589));
    // Even with three samples the model runs and returns the waveform, although its mask arrives
    // as zeros: the threshold is applied to the mask as given, before it is shortened.
    const auto embedding = extractor.getEmbeddings(audio, {mask}, 10).at(0);
    for (std::size_t i = 0; i < c.waveIndex.size(); ++i)
      EXPECT_EQ(embedding[i], c.waveValues[i]) << "sample " << c.waveIndex[i];
    for (std::size_t i = 0; i < c.maskIndex.size(); ++i) {
      // The mask half of the probe's row starts at 128.
      EXPECT_EQ(embedding[128 + i], c.maskValues[i]) << "frame " << c.maskIndex[i];
    }
  }
}

TEST(EmbeddingExtractor, AMissingOutputGivesZeros) {
  // The probe works but names its output vector, so the extractor does not find embedding. It
  // answers with zeros, where the segmentation processor throws.
  EmbeddingExtractor extractor(probeModel({0}, {0}, 589, "vector"));
  // All 589 mask frames are active, so the zeros cannot come from the activity threshold.
  const auto embeddings = extractor.getEmbeddings(std::vector<float>(1000, 0.5f), {std::vector<float>(589, 1.0f)}, 10);
  EXPECT_EQ(embeddings, (std::vector<std::vector<float>>{std::vector<float>(256, 0.0f)}));
}
