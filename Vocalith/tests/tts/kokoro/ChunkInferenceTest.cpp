/*
 * Runs single chunks through the synthesizer's inference on small generated models and checks the
 * samples, the log lines and the pooled arrays. A test describes a model with VariantOptions, and
 * use() writes it to disk, loads it and registers it in a new cache. run() then synthesizes with
 * that cache in force, so use() has to come first: until then there is no cache to dereference.
 * The fixture audio has 600 samples per token, which is where most expected lengths come from. The
 * noise test at the end needs no model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KokoroFixture.hpp"
#include "mlrt/Model.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/KokoroModelCache.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using Variant = KokoroSynthesizer::Variant;
using kokorofixture::VariantOptions;

class ChunkInferenceTest : public kokorotest::KokoroTest {
 protected:
  // A cache whose `variant` is the fixture model made with `options`.
  void use(Variant variant, const VariantOptions& options) {
    // The counter lives as long as the process, so repeated calls, even in one test, never write
    // to the same bundle path.
    static int serial = 0;
    const fs::path bundle = root_ / ("variant" + std::to_string(serial++) + ".mlmodelc");
    kokorofixture::writeVariant(bundle, options);
    TtsModels models;
    models.kokoroModels[variant] = mlrt::Model::load(bundle);
    // A new cache forgets the model of the previous call, so just the variant named last is
    // registered.
    cache_ = std::make_unique<KokoroModelCache>();
    cache_->registerPreloadedModels(models);
  }

  std::vector<float> run(Variant variant, std::vector<std::int32_t> ids, std::int64_t target) {
    TextChunk chunk;
    chunk.text = "some text";
    const std::vector<float> style(static_cast<std::size_t>(kokorofixture::kVoiceWidth), 0.1f);
    return KokoroSynthesizer::withModelCache(*cache_, [&] {
      return KokoroSynthesizer::synthesizeChunk(chunk, std::move(ids), variant, target, style).first;
    });
  }

  static std::vector<std::int32_t> idsOf(std::size_t count) {
    std::vector<std::int32_t> ids(count);
    // Ids run 0 to 6 and start again, so neighbours differ and audio shifted by one token would
    // show.
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(i % 7);
    return ids;
  }

  std::unique_ptr<KokoroModelCache> cache_;
};

TEST_F(ChunkInferenceTest, IdsArePaddedAndTheMaskCoversThemOnly) {
  VariantOptions options;
  options.tokens = 124;
  options.sourceNoise = true;
  // Equals noiseLength() for the five-second variant, so the model's noise input has the size the
  // synthesizer fills.
  options.noiseLength = 120000;
  use(Variant::fiveSecond, options);
  const std::vector<std::int32_t> ids = idsOf(30);
  const std::vector<float> samples = run(Variant::fiveSecond, ids, 124);
  // One frame per masked token, each token's own tone; the 5 s cut drops the last 2400.
  ASSERT_EQ(samples.size(), 30u * 600u - 2400u);
  // 30 x 600 - 2400 = 15600 samples, which is exactly 26 whole tokens; the tones of the last four
  // are cut off.
  for (std::size_t t = 0; t < 26; ++t) {
    const std::vector<float> tone = kokorofixture::tokenTone(ids[t]);
    for (std::size_t k = 0; k < tone.size(); k += 97) ASSERT_NEAR(samples[t * 600 + k], tone[k], 1e-4) << t;
  }
  const auto lines = messages("KokoroSynthesizer");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "input_ids length (30) below targetTokens=124 for chunk 'some text' \u2014 padding with zeros"),
            lines.end());
  log_->reset();
  // With as many ids as the target there is nothing to pad, so the padding line must be absent.
  EXPECT_EQ(run(Variant::fiveSecond, idsOf(124), 124).size(), 124u * 600u - 2400u);
  for (const std::string& line : messages("KokoroSynthesizer")) EXPECT_FALSE(line.starts_with("input_ids length"));
}

TEST_F(ChunkInferenceTest, PredictedLengthAndTheFiveSecondCut) {
  const float infinity = std::numeric_limits<float>::infinity();
  // The model yields tokens x 600 samples, and the sum of the durations x 600 is the length to
  // keep: 20.5 gives 12300 of 120000. A sum that is zero, infinite, not a number (-infinity plus
  // infinity) or longer than the audio leaves it whole. The five-second cut takes 2400 samples off
  // lengths above 2400 and below 108000: 2401 leaves 1, while 2400 and 108000 stay as they are.
  const struct {
    Variant variant;
    std::vector<float> durations;  // empty: no "pred_dur" output
    std::int64_t tokens;
    std::size_t expected;
  } cases[] = {
      {Variant::fifteenSecond, {20.5f}, 200, 12300},
      {Variant::fifteenSecond, {20.5f}, 10, 6000},  // shorter audio stays whole
      {Variant::fifteenSecond, {0.0f}, 10, 6000},
      {Variant::fifteenSecond, {}, 10, 6000},
      {Variant::fifteenSecond, {infinity}, 10, 6000},
      {Variant::fifteenSecond, {1e30f}, 10, 6000},
      {Variant::fifteenSecond, {1e30f, -infinity, infinity}, 10, 6000},
      {Variant::fifteenSecond, {50000.0f / 600}, 200, 50000},
      {Variant::fiveSecond, {4.0f}, 200, 2400},
      {Variant::fiveSecond, {2401.0f / 600}, 200, 1},
      {Variant::fiveSecond, {107999.0f / 600}, 200, 105599},
      {Variant::fiveSecond, {180.0f}, 200, 108000},
  };
  for (const auto& c : cases) {
    VariantOptions options;
    options.tokens = c.tokens;
    // An empty list removes the output altogether, which is a different case from a duration of
    // zero.
    options.predictedDurations = !c.durations.empty();
    options.fixedDurations = c.durations;
    use(c.variant, options);
    EXPECT_EQ(run(c.variant, idsOf(5), c.tokens).size(), c.expected)
        << (c.durations.empty() ? -1.0f : c.durations[0]) << " over " << c.tokens;
  }
}

TEST_F(ChunkInferenceTest, ConstantOutputIsAWarningAndMissingAudioAFailure) {
  VariantOptions silent;
  silent.tokens = 8;
  silent.amplitude = 0;
  use(Variant::fifteenSecond, silent);
  // Four of the eight tokens are masked in, hence 4 x 600 samples. Silence is still returned; it
  // just adds a warning.
  EXPECT_EQ(run(Variant::fifteenSecond, idsOf(4), 8), std::vector<float>(2400, 0.0f));
  EXPECT_EQ(messages("KokoroSynthesizer").back(), "Prediction produced constant signal (min=max=0.0).");

  VariantOptions misnamed;
  misnamed.tokens = 8;
  // The model runs, but its output has another name, so the failure comes after the input arrays
  // were taken from the pool.
  misnamed.audioName = "wave";
  use(Variant::fifteenSecond, misnamed);
  auto& pool = KokoroSynthesizer::sharedArrayPool();
  pool.preallocate({1, 8}, mlrt::DataType::int32, 2, false);
  pool.preallocate({1, 9}, mlrt::DataType::float32, 1, true);
  pool.preallocate({1, kokorofixture::kVoiceWidth}, mlrt::DataType::float32, 1, false);
  // Counted after preallocating, because the pool is shared and may already hold arrays from
  // earlier runs. The counts must be the same after the exception, which shows that borrowed
  // arrays go back on the failure path too.
  const std::size_t ids = pool.pooledCount({1, 8}, mlrt::DataType::int32);
  const std::size_t phases = pool.pooledCount({1, 9}, mlrt::DataType::float32);
  const std::size_t styles = pool.pooledCount({1, kokorofixture::kVoiceWidth}, mlrt::DataType::float32);
  try {
    run(Variant::fifteenSecond, idsOf(4), 8);
    ADD_FAILURE();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.message(), "Failed to extract 'audio' output. Features: [\"pred_dur\", \"wave\"]");
  }
  EXPECT_EQ(pool.pooledCount({1, 8}, mlrt::DataType::int32), ids);
  EXPECT_EQ(pool.pooledCount({1, 9}, mlrt::DataType::float32), phases);
  EXPECT_EQ(pool.pooledCount({1, kokorofixture::kVoiceWidth}, mlrt::DataType::float32), styles);
}

TEST_F(ChunkInferenceTest, RunChunkLogsItsLines) {
  VariantOptions options;
  options.tokens = 20;
  use(Variant::fiveSecond, options);
  TextChunk chunk;
  chunk.words = {"a", "b", "c"};
  KokoroSynthesizer::ChunkInfoTemplate info;
  info.text = "a b c";
  info.variant = Variant::fiveSecond;
  info.targetTokens = 20;
  const std::vector<float> style(static_cast<std::size_t>(kokorofixture::kVoiceWidth), 0.1f);
  // The index starts at 0 and the log counts from 1, so index 1 of 4 is reported as "2/4". The
  // word count comes from the chunk, the text and the variant from the template.
  const auto result = KokoroSynthesizer::withModelCache(
      *cache_, [&] { return KokoroSynthesizer::runChunk(1, 4, chunk, info, idsOf(6), style); });
  EXPECT_EQ(result.index, 1);
  EXPECT_EQ(result.samples.size(), 3600u - 2400u);  // the 5 s cut
  EXPECT_GE(result.predictionTime, 0.0);
  const auto lines = messages("KokoroSynthesizer");
  ASSERT_GE(lines.size(), 3u);
  // Compares the first three lines alone, since more may follow them, such as the one about
  // padding 6 ids to 20.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"Processing chunk 2/4: 3 words", "Chunk 2 text: 'a b c'",
                                      "Chunk 2 using Kokoro 5s model"}));
}

TEST(SourceNoiseTest, UniformInTheClosedRangeAndFreshEachTime) {
  auto first = mlrt::MultiArray::make({1, 1000, 9}, mlrt::DataType::float16);
  auto second = mlrt::MultiArray::make({1, 1000, 9}, mlrt::DataType::float16);
  KokoroSynthesizer::fillSourceNoise(*first);
  KokoroSynthesizer::fillSourceNoise(*second);
  const std::vector<float> a = first->toFloats(), b = second->toFloats();
  // With 9000 random values in each array, two equal fills would mean that the generator restarts.
  EXPECT_NE(a, b);
  double sum = 0;
  for (const float value : a) {
    ASSERT_GE(value, -1.0f);
    ASSERT_LE(value, 1.0f);
    sum += value;
  }
  // The mean of 9000 uniform values in [-1, 1] has a standard deviation of about 0.006, so 0.05 is
  // some eight times that and chance will not fail the test.
  EXPECT_LT(std::fabs(sum / static_cast<double>(a.size())), 0.05);
  EXPECT_EQ(KokoroSynthesizer::noiseLength(Variant::fiveSecond), 120000);
  EXPECT_EQ(KokoroSynthesizer::noiseLength(Variant::fifteenSecond), 360000);
}

}  // namespace
}  // namespace vocalith
