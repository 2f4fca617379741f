/*
 * Runs the prefill, conditioning, flowlm and flow decoding steps of PocketTtsSynthesizer against
 * tiny generated models whose outputs can be worked out by hand. The transformer models copy their
 * input row into the key-value caches at the current position, so a test reads a cache back to see
 * which row landed where. A KVCacheState is carried from call to call, and its caches are compared
 * by pointer to tell writing in place from replacing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "PocketFixture.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "mlrt/Profiling.hpp"
#include "support/LogCapture.hpp"
#include "tts/PeerPrograms.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"
#include "vocalith/tts/pocket/SeededRNG.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using P = PocketTtsSynthesizer;

class ModelStepsTest : public ::testing::Test {
 protected:
  // A bundle already on disk is reused without looking at `options`, so a test that passes other
  // options has to pass another `name` too, as "cond_step_misnamed" does.
  static std::shared_ptr<mlrt::Model> model(const std::string& name,
                                            void (*write)(const fs::path&, const pocketfixture::StepOptions&),
                                            const pocketfixture::StepOptions& options = {}) {
    const fs::path bundle = ttstest::scratchDir() / "pocket" / (name + ".mlmodelc");
    if (!fs::exists(bundle)) write(bundle, options);
    return mlrt::Model::load(bundle);
  }
  static std::shared_ptr<mlrt::Model> condStep() { return model("cond_step", pocketfixture::writeCondStep); }
  static std::shared_ptr<mlrt::Model> flowlmStep() { return model("flowlm_step", pocketfixture::writeFlowlmStep); }
  static std::shared_ptr<mlrt::Model> flowDecoder() {
    const fs::path bundle = ttstest::scratchDir() / "pocket" / "flow_decoder.mlmodelc";
    if (!fs::exists(bundle)) pocketfixture::writeFlowDecoder(bundle);
    return mlrt::Model::load(bundle);
  }
  // Catches PocketTTSError alone; another exception type escapes and fails the test. "no error"
  // matches no expected message, so a call that wrongly succeeds fails the comparison.
  static std::string processing(const std::function<void()>& body) {
    try {
      body();
    } catch (const PocketTTSError& e) {
      return e.description();
    }
    return "no error";
  }
  static std::vector<float> row(float value) { return std::vector<float>(1024, value); }
  testsupport::LogCapture log_;
};

TEST_F(ModelStepsTest, PrefillWritesVoiceRowsThenTextRows) {
  const auto cond = condStep();
  EXPECT_EQ(P::cachePosition(P::prefillRows({}, P::makeEmptyKVCache(), *cond)), 0);
  EXPECT_EQ(P::cachePosition(P::prefillFlatRows({}, 0, P::makeEmptyKVCache(), *cond)), 0);

  // Voice rows hold 1 to 250 and text rows 1000 to 1009, so a value in the cache names the row it
  // came from.
  std::vector<float> voice(250 * 1024);
  for (std::size_t r = 0; r < 250; ++r)
    std::fill_n(voice.begin() + static_cast<std::ptrdiff_t>(r * 1024), 1024, float(r + 1));
  std::vector<std::vector<float>> text;
  for (int r = 0; r < 10; ++r) text.push_back(row(1000.0f + static_cast<float>(r)));
  const P::KVCacheState state = P::prefill(voice, 250, text, *cond);
  EXPECT_EQ(P::cachePosition(state), 260);
  EXPECT_EQ(log_.messages("PocketTtsSynthesizer").back(), "KV cache prefilled to position 260");
  // Each position of every layer holds its row: the voice first, then the text.
  const mlrt::MultiArray& layer5 = *state.caches[5];
  EXPECT_EQ(layer5.value({0, 0, 0, 0, 0}), 1.0);
  // Position 249 is the last voice row, with the value 249 + 1 = 250. The leading index 1 shows
  // that the second half of the cache was written too.
  EXPECT_EQ(layer5.value({1, 0, 249, 15, 62}), 250.0);
  EXPECT_EQ(layer5.value({0, 0, 250, 3, 7}), 1000.0);
  EXPECT_EQ(layer5.value({0, 0, 259, 0, 0}), 1009.0);
  EXPECT_EQ(layer5.value({0, 0, 260, 0, 0}), 0.0);

  // Past the cache's 512 positions: refused before any model call.
  std::vector<float> longVoice(250 * 1024, 1.0f);
  // 250 + 263 = 513 rows, one more than fits.
  std::vector<std::vector<float>> longText(263, row(2.0f));
  const std::string message = processing([&] { P::prefill(longVoice, 250, longText, *cond); });
  EXPECT_TRUE(message.starts_with("Processing failed: A prefill would pass the cache's 512 positions")) << message;
}

TEST_F(ModelStepsTest, MissingOutputsName) {
  pocketfixture::StepOptions misnamed;
  misnamed.misnamedPositionLayer = 3;
  const auto broken = model("cond_step_misnamed", pocketfixture::writeCondStep, misnamed);
  P::KVCacheState state = P::makeEmptyKVCache();
  // This copy shares the cache arrays, so the step cannot write them in place and has to put new
  // ones into `state`; the layers it reached then show as changed pointers.
  const P::KVCacheState before = state;
  EXPECT_EQ(processing([&] { P::condStep(P::makeConditioningRow(row(1.0f), 0), state, *broken); }),
            "Processing failed: Missing cond_step position output: var_1702");
  // Layers are taken over in order: 0 to 2 are already replaced when the lookup for layer 3
  // throws, and 3 to 5 keep their old arrays. A failed step thus leaves the state partly updated.
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(state.caches[static_cast<std::size_t>(i)], before.caches[static_cast<std::size_t>(i)]);
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(state.caches[static_cast<std::size_t>(i)], before.caches[static_cast<std::size_t>(i)]);

  pocketfixture::StepOptions noEos;
  noEos.withoutEosLogit = true;
  const auto mute = model("flowlm_step_no_eos", pocketfixture::writeFlowlmStep, noEos);
  P::KVCacheState fresh = P::makeEmptyKVCache();
  const std::vector<float> bos(32, 0.5f);
  EXPECT_EQ(processing([&] { P::flowlmStep(P::makeNaNLatent(), P::makeBosEmbeddingArray(bos), fresh, *mute); }),
            "Processing failed: Missing flowlm_step EOS logit");
}

TEST_F(ModelStepsTest, FlowlmStepGivesTheTransformerOutputAndTheLogit) {
  const auto flowlm = flowlmStep();
  P::KVCacheState state = P::makeEmptyKVCache();
  const std::vector<float> bos(32, 0.5f);
  const auto bosArray = P::makeBosEmbeddingArray(bos);
  auto step = P::flowlmStep(P::makeNaNLatent(), bosArray, state, *flowlm);
  // The fixture's logit is the position before the step minus 30: 0 - 30 here, 1 - 30 = -29 on the
  // next call.
  EXPECT_EQ(step.eosLogit, -30.0f);
  EXPECT_EQ(step.transformerOut->count(), 1024);
  EXPECT_EQ(step.transformerOut->value(1023), 0.5);
  std::vector<float> latent(32, 0.25f);
  step = P::flowlmStep(P::makeLatentArray(latent), bosArray, state, *flowlm);
  EXPECT_EQ(step.eosLogit, -29.0f);
  EXPECT_EQ(P::cachePosition(state), 2);
  EXPECT_EQ(state.caches[0]->value({0, 0, 1, 0, 0}), 0.25);
  // The NaN latent went into row 0 and the second step left it there. isnan is needed because NaN
  // compares unequal to itself.
  EXPECT_TRUE(std::isnan(state.caches[0]->value({0, 0, 0, 0, 0})));

  // A full cache takes no further step.
  state.positions[0]->setValue(0, 512);
  // Rows run from 0 to 511, so position 512 leaves none to write. Setting it for layer 0 alone is
  // enough to be refused.
  EXPECT_TRUE(processing([&] {
                P::flowlmStep(P::makeNaNLatent(), bosArray, state, *flowlm);
              }).starts_with("Processing failed: A flowlm_step would pass the cache's 512 positions"));
}

// The caches are written where they lie: a step takes no storage of a
// cache's size (4 MiB), and the state keeps its arrays. A cache shared with
// another state is left as it was.
TEST_F(ModelStepsTest, StepsWriteTheCacheInPlace) {
  const auto cond = condStep();
  const auto flowlm = flowlmStep();
  constexpr std::uint64_t cacheBytes = 2 * 512 * 16 * 64 * 4;
  P::KVCacheState state = P::prefill(row(1.0f), 1, {}, *cond);
  // A raw pointer, since a second shared_ptr would make the cache count as shared and the next
  // step could replace it.
  const mlrt::MultiArray* layer0 = state.caches[0].get();
  const auto bos = P::makeBosEmbeddingArray(std::vector<float>(32, 0.5f));
  for (int step = 0; step < 3; ++step) {
    mlrt::profiling::resetAllocations();
    if (step == 0) {
      P::condStep(P::makeConditioningRow(row(2.0f), 0), state, *cond);
    } else {
      P::flowlmStep(P::makeLatentArray(std::vector<float>(32, 0.25f)), bos, state, *flowlm);
    }
    // A quarter of a cache, 1 MiB, leaves room for the small arrays of a step but is passed by a
    // single 4 MiB copy.
    EXPECT_LT(mlrt::profiling::allocations().largest, cacheBytes / 4) << "step " << step << " copied a cache";
    EXPECT_EQ(state.caches[0].get(), layer0) << step;
  }
  EXPECT_EQ(P::cachePosition(state), 4);
  EXPECT_EQ(state.caches[3]->value({0, 0, 1, 0, 0}), 2.0);
  EXPECT_EQ(state.caches[3]->value({0, 0, 3, 0, 0}), 0.25);

  // A cache another state shares is not written: the step makes a new one.
  const P::KVCacheState sharing = state;
  P::flowlmStep(P::makeNaNLatent(), bos, state, *flowlm);
  EXPECT_NE(state.caches[0], sharing.caches[0]);
  // Row 4 tells the two apart: still zero in the shared cache, NaN from the latent in the new one.
  EXPECT_EQ(sharing.caches[0]->value({0, 0, 4, 0, 0}), 0.0);
  EXPECT_TRUE(std::isnan(state.caches[0]->value({0, 0, 4, 0, 0})));
}

TEST_F(ModelStepsTest, FlowDecodeFromSeededNoise) {
  const auto decoder = flowDecoder();
  auto transformer = mlrt::MultiArray::make({1, 1, 1024}, mlrt::DataType::float32);
  transformer->fill(1.0);
  // Drawing advances a generator, so the comparison needs two with equal seeds, each used once.
  SeededRNG a(7), b(7);
  // No steps: the noise itself, the same for the same seed.
  const std::vector<float> noise = P::flowDecode(*transformer, 0, *decoder, a, 0.7f);
  EXPECT_EQ(noise, P::flowDecode(*transformer, 0, *decoder, b, 0.7f));
  float spread = 0;
  for (const float v : noise) spread += v * v;
  // Equal vectors of zeros would pass the comparison above too; the sum of squares rules that out.
  EXPECT_GT(spread, 0.0f);
  // Temperature 0: zero noise, then eight Euler steps towards 1 (v = 1 - latent).
  SeededRNG c(1);
  const std::vector<float> latent = P::flowDecode(*transformer, 8, *decoder, c, 0.0f);
  // Each step of 1/8 closes an eighth of the gap to 1: 0, 0.125, 0.234375 and so on. After eight
  // steps the gap is 0.875^8, about 0.3436, so each value is near 0.6564.
  const float expected = 1.0f - std::pow(1.0f - 0.125f, 8.0f);
  for (const float v : latent) EXPECT_NEAR(v, expected, 1e-5);

  // A float16 transformer output is widened, not read as float32.
  auto half = mlrt::MultiArray::make({1, 1, 1024}, mlrt::DataType::float16);
  half->fill(1.5);
  const auto widened = P::makeFloatRowArray(*half, 1024);
  EXPECT_EQ(widened->shape(), (mlrt::Shape{1, 1024}));
  EXPECT_EQ(widened->dataAs<float>()[1023], 1.5f);
  // A shorter output is not read past its end.
  auto shorter = mlrt::MultiArray::make({1, 1, 512}, mlrt::DataType::float32);
  EXPECT_EQ(processing([&] { P::makeFloatRowArray(*shorter, 1024); }),
            "Processing failed: Missing flowlm_step transformer output");
}

TEST_F(ModelStepsTest, CopiedCachesAreIndependent) {
  P::KVCacheState state = P::makeEmptyKVCache();
  auto half = mlrt::MultiArray::make({2, 1, 512, 16, 64}, mlrt::DataType::float16);
  half->fill(2.0);
  state.caches[0] = half;
  const P::KVCacheState copy = P::copyKVCache(state);
  EXPECT_EQ(copy.caches[0]->dataType(), mlrt::DataType::float16);
  EXPECT_NE(copy.caches[0], state.caches[0]);
  // Writing to the source after the copy would show through if the two shared storage.
  half->fill(3.0);
  EXPECT_EQ(copy.caches[0]->value(100), 2.0);
  EXPECT_EQ(copy.positions[5]->value(0), 0.0);
}

}  // namespace
}  // namespace vocalith
